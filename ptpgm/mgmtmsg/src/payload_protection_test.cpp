// The private commands' payload protection: known answers of the check word and keystream with the
// factory key, the scrambling, and which key files the grandmaster accepts.
#include "ptpgm/payload_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"

namespace ptpgm {
namespace {

std::string factoryText() {
  std::ifstream in(PTPGM_FACTORY_KEY);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

PayloadTables factory() {
  std::optional<PayloadTables> t = parsePayloadTables(factoryText());
  EXPECT_TRUE(t.has_value());
  return t.value_or(PayloadTables{});
}

std::string hex(const PTP2_MM_Keystream& k) { return kit::hex_text(k.bytes); }

// Worked out by hand from the factory file: the row is picked by the low 4 bits of the selector,
// each byte gets the nanoseconds' nibble of its position added.
TEST(PayloadProtection, KnownAnswersWithTheFactoryKey) {
  const PayloadTables tables = factory();
  struct Case {
    std::uint32_t seconds;
    std::uint32_t nanoseconds;
    std::uint32_t checkWord;
    std::uint32_t selector;
    const char* keystream;
  };
  const Case cases[] = {
      {0x5F5E1000, 123456789, 0x03E5100C, 0x5F5E1000, "29 40 77 94 90 A8 0F D3"},
      {0, 0, 0x3C6EF372, 0, "24 3F 6A 88 85 A3 08 D3"},
      {0x6553F100, 999999999, 0xE033775B, 0x6553F100, "33 4E 73 94 8F AC 13 D6"},
  };
  for (const Case& c : cases) {
    const std::uint32_t check = PTP2_MM_deriveCheckWord(tables, c.seconds, c.nanoseconds);
    EXPECT_EQ(check, c.checkWord) << c.nanoseconds;
    PTP2_MM_Keystream k;
    EXPECT_EQ(PTP2_MM_buildKeystream(tables, &k, static_cast<std::uint16_t>(c.nanoseconds >> 16),
                                     static_cast<std::uint16_t>(c.nanoseconds & 0xFFFF), check),
              c.selector);
    EXPECT_EQ(hex(k), c.keystream) << c.nanoseconds;
  }
}

TEST(PayloadProtection, ScramblingTwiceGivesTheBytesBackAndRepeatsTheKeystreamAfterEight) {
  const PayloadTables tables = factory();
  PTP2_MM_Keystream k;
  (void)PTP2_MM_buildKeystream(tables, &k, 0x075B, 0xCD15, PTP2_MM_deriveCheckWord(tables, 0x5F5E1000, 123456789));
  const std::string text = "upgrade now";
  std::vector<std::uint8_t> in(text.begin(), text.end());
  std::vector<std::uint8_t> out(in.size());
  ASSERT_EQ(PTP2_MM_scramble(&k, in.data(), out.data(), static_cast<std::uint16_t>(in.size())), 0);
  // Byte 8 ('n') is scrambled with keystream byte 0, as byte 0 is.
  EXPECT_EQ(kit::hex_text(out), "5C 30 10 E6 F1 CC 6A F3 47 2F 00");
  EXPECT_EQ(out[8], in[8] ^ k.bytes[0]);
  ASSERT_EQ(PTP2_MM_scramble(&k, out.data(), out.data(), static_cast<std::uint16_t>(out.size())), 0);
  EXPECT_EQ(out, in);

  EXPECT_EQ(PTP2_MM_scramble(nullptr, in.data(), out.data(), 1), -1);
  EXPECT_EQ(PTP2_MM_scramble(&k, nullptr, out.data(), 1), -1);
  EXPECT_EQ(PTP2_MM_scramble(&k, in.data(), nullptr, 1), -1);
}

TEST(PayloadKeyText, OnlyTheExactLayoutParses) {
  const std::string good = factoryText();
  std::string words = good.substr(0, good.find("243F"));
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"the factory file", good, true},
      {"on one line, lower case",
       [&] {
         std::string t = good;
         for (char& c : t) {
           c = c == '\n' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }
         return t;
       }(),
       true},
      {"a row missing", good.substr(0, good.rfind("636920")), false},
      {"one word too many", good + "00\n", false},
      {"a word of 7 digits", "3C6EF37" + good.substr(8), false},
      {"not hexadecimal", "3C6EF37G" + good.substr(8), false},
      {"words only", words, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePayloadTables(c.text).has_value(), c.parses) << c.name;
  }
}

class PayloadKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    std::filesystem::create_directories(root_.path() + "/etc");
  }
  std::string path() const { return root_.path() + kPayloadKeyFile; }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path()) << text;
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
  }
  kit::ScopedCardRoot root_;
};

TEST_F(PayloadKeyFile, ARootOnlyFileIsLoaded) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the key file must belong to root";
  }
  write(factoryText(), 0600);
  std::optional<PayloadTables> t = loadPayloadTables();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->words, factory().words);
  EXPECT_EQ(t->rows, factory().rows);
}

TEST_F(PayloadKeyFile, AnythingElseIsRefused) {
  EXPECT_FALSE(loadPayloadTables().has_value()) << "missing";

  write(factoryText(), 0644);
  EXPECT_FALSE(loadPayloadTables().has_value()) << "readable by others";

  write("3C6EF372\n", 0600);
  EXPECT_FALSE(loadPayloadTables().has_value()) << "not a key file";

  const std::string real = root_.path() + "/etc/real.key";
  std::ofstream(real) << factoryText();
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::filesystem::remove(path());
  std::filesystem::create_symlink(real, path());
  EXPECT_FALSE(loadPayloadTables().has_value()) << "a link";
}

}  // namespace
}  // namespace ptpgm
