/*
 * Checks the helpers mostly with tables of inputs and expected results, chosen around the limits
 * where their behaviour changes. The text and tokenizer tests also cover ownership and ordering: a
 * copy must survive changes to its source, and hasMore and next must agree until the string is
 * used up.
 */
#include "ptpstack/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(UtilsTest, LogIntervalToMs) {
  struct Case {
    // An int prints as a number in SCOPED_TRACE, where an int8_t would print as a character.
    int n;
    std::uint32_t ms;
  };
  // 22 is the last interval whose product fits in 32 bits. At 31 the product 1000 * 2^31 is a
  // multiple of 2^32, so it wraps to 0. -9 is the last non-zero result, 1000 / 512 = 1.
  const Case cases[] = {
      {0, 1000}, {1, 2000}, {4, 16000}, {22, 4194304000u}, {23, 4093640704u},  // 8388608000 mod 2^32
      {31, 0},   {32, 0},   {40, 0},    {127, 0},          {-1, 500},         {-3, 125},
      {-4, 62},  {-7, 7},   {-9, 1},    {-10, 0},          {-40, 0},          {-128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(logIntervalToMs(static_cast<std::int8_t>(c.n)), c.ms);
  }
}

TEST(UtilsTest, LogIntervalToRate) {
  struct Case {
    int n;
    double rate;
  };
  // -7 and 7 are the last accepted values. Powers of two are exact in a double, so plain equality
  // works.
  const Case cases[] = {{-8, 0.0}, {-7, 128.0}, {-4, 16.0}, {0, 1.0}, {1, 0.5}, {7, 0.0078125}, {8, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(logIntervalToRate(static_cast<std::int8_t>(c.n)), c.rate);
  }
}

TEST(UtilsTest, Hton64GivesBigEndianBytesOnEveryHost) {
  std::uint64_t v = hton64(0x0102030405060708ull);
  std::uint8_t bytes[8];
  // Looks at the bytes in memory, since the integer value of v depends on the host.
  std::memcpy(bytes, &v, 8);
  const std::uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(bytes, want, 8), 0);
  EXPECT_EQ(ntoh64(v), 0x0102030405060708ull);
}

TEST(UtilsTest, IdentityAndAddressComparison) {
  std::uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(clockIdentityEqual(a, b), 1);
  b[7] = 9;
  EXPECT_EQ(clockIdentityEqual(a, b), 0);

  PortAddress x{2, 16, {0xFE, 0x80}};
  PortAddress y{1, 4, {0xFE, 0x80}};
  EXPECT_EQ(portAddressEqual(&x, &y), 1);  // protocol and length are not compared
  // Only byte 15 differs, so the comparison has to reach that far.
  y.address[15] = 1;
  EXPECT_EQ(portAddressEqual(&x, &y), 0);
}

TEST(UtilsTest, TextCopy) {
  EXPECT_EQ(PTP2_Text_T_new(nullptr), nullptr);
  char source[] = "IEEE 802.3";
  PTP2_Text_T* t = PTP2_Text_T_new(source);
  ASSERT_NE(t, nullptr);
  source[0] = 'X';  // the text is a copy
  EXPECT_STREQ(t->text, "IEEE 802.3");
  EXPECT_EQ(t->textLength, 10u);
  PTP2_Text_T_free(t);
  PTP2_Text_T_free(nullptr);
}

std::string long_token(std::size_t n) { return std::string(n, 'k'); }

TEST(UtilsTest, Tokenizer) {
  struct Case {
    std::string text;
    const char* delimiter;
    std::vector<std::string> tokens;
  };
  // A leading or doubled delimiter yields an empty token, but a trailing one does not: after "a;"
  // the cursor is already at the end.
  const Case cases[] = {
      {"a;b", ";", {"a", "b"}},
      {"a;;b", ";", {"a", "", "b"}},
      {"a;", ";", {"a"}},
      {";a", ";", {"", "a"}},
      {"", ";", {}},
      {"set prio 5", " ", {"set", "prio", "5"}},
      {"no delimiter", ";", {"no delimiter"}},
      // A token longer than the buffer is cut to it; the next token starts where it should.
      {long_token(80) + ";x", ";", {long_token(PTP2_TOKEN_MAX), "x"}},
      {long_token(51), ";", {long_token(PTP2_TOKEN_MAX)}},
      {long_token(50), ";", {long_token(50)}},
      {"a;b", "", {"a;b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    PTP2_Tokenizer_T tok;
    EXPECT_EQ(PTP2_Tokenizer_T_init(&tok, c.text.c_str(), c.delimiter), c.text.size());
    std::vector<std::string> got;
    // The limit of 10 ends the loop even if hasMore never turns 0.
    while (PTP2_Tokenizer_T_hasMore(&tok) != 0 && got.size() < 10) {
      const char* t = PTP2_Tokenizer_T_next(&tok);
      // hasMore promised a token, so null here is a failure; the assertion also keeps null out of
      // the string built below.
      ASSERT_NE(t, nullptr);
      got.emplace_back(t);
    }
    EXPECT_EQ(got, c.tokens);
    // Once used up, the tokenizer keeps answering null.
    EXPECT_EQ(PTP2_Tokenizer_T_next(&tok), nullptr);
  }
}

TEST(UtilsTest, SkipLeadingSpaces) {
  struct Case {
    const char* text;
    std::size_t offset;
  };
  // Only spaces are skipped, so a tab stops the scan: " \tgo" moves by 1.
  const Case cases[] = {{"   go", 3}, {"go", 0}, {"   ", 0}, {"", 0}, {"\tgo", 0}, {" \tgo", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // On const char* this compares addresses, not text, which is what checks the offset.
    EXPECT_EQ(skipLeadingSpaces(c.text), c.text + c.offset);
  }
}

}  // namespace
