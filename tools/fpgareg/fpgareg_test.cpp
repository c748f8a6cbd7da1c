#include "fpgareg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit/card_root.h"
#include "menu_script.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace fpgareg {
namespace {

namespace fpga = plat::fpga;

class FpgaregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
  }
  std::string script(const std::string& input) { return menucon::run_script(run, input); }

  kit::ScopedCardRoot root_{kit::Folders::kNone};
  fpga::Model* model_ = nullptr;
};

// Each command line, what it prints, and the requests it leaves with the driver: a refused or
// unreadable operand sends nothing.
TEST_F(FpgaregTest, CommandsPrintAndRequest) {
  struct Case {
    const char* input;
    const char* printed;
    std::uint32_t bar_selects;
    std::uint32_t offset_sets;
  };
  const Case cases[] = {
      {"b 3\n", "Invalid bar value 3\n> ", 0, 0},
      {"b -1\n", "Invalid bar value -1\n> ", 0, 0},
      {"b two\n", "> ", 0, 0},
      {"b 2\n", "-- print this list\n> > ", 1, 0},
      {"r 10\n", "R: 0x10: 0x11111111\n> ", 0, 1},
      {"r 0x10\n", "R: 0x10: 0x11111111\n> ", 0, 1},
      {"r zz\n", "R: failed\n> ", 0, 0},
      {"r 12\n", "R: failed\n", 0, 1},     // not on a word
      {"r 10000\n", "R: failed\n", 0, 1},  // past the window
      {"w 20 cafef00d\n", "W: 0x20: 0xCAFEF00D\n> ", 0, 1},
      {"w 20\n", "W: failed\n", 0, 0},  // the input ended before the value
      {"w 20 1ffffffff\n", "W: failed\n", 0, 0},
      {"R 80030\n", "R: 0x5A5A\n> ", 0, 0},
      {"R 3\n", "R: failed\n", 0, 0},
      {"W 10 abc\n", "W: ok\n> ", 0, 0},
      {"W 100000 1\n", "W: failed\n", 0, 0},
      {"q\n", "> > ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    model_->reset();
    model_->set_bar_word(0, 0x10, 0x11111111);
    model_->set_engine_word(0x80030, 0x5A5A);
    const std::string out = script(c.input);
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_EQ(model_->request_count(fpga::kSelectBar), c.bar_selects);
    EXPECT_EQ(model_->request_count(fpga::kSetOffset), c.offset_sets);
  }
  // What the writes left in the model.
  model_->reset();
  script("b 2\nw 20 cafef00d\nW 10 abc\nb 1\nw 0 7\n");
  EXPECT_EQ(model_->bar_word(2, 0x20), 0xCAFEF00Du);
  EXPECT_EQ(model_->bar_word(0, 0x20), 0u);
  EXPECT_EQ(model_->bar_word(1, 0), 7u);
  EXPECT_EQ(model_->engine_word(0x10), 0xABCu);
}

// A sequence on one descriptor: the selected bar holds for later reads and writes, a refused
// selection keeps it, and "r" before any "b" reads the window the driver had.
TEST_F(FpgaregTest, SequenceKeepsTheSelectedBar) {
  model_->set_bar_word(0, 0x40, 0xA0);
  model_->set_bar_word(1, 0x40, 0xB1);
  model_->set_bar_word(2, 0x40, 0xC2);
  const std::string out = script("r 40\nb 1\nr 40\nb 5\nr 40\nb 2\nw 44 99\nr 44\nR 40\nx\nr 40\n");
  EXPECT_NE(out.find("R: 0x40: 0x000000A0\n> > R: 0x40: 0x000000B1\n> Invalid bar value 5\n> R: 0x40: 0x000000B1\n"
                     "> > W: 0x44: 0x00000099\n> R: 0x44: 0x00000099\n> R: 0x0\n> "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("R: 0x40: 0x000000C2"), std::string::npos) << "read after x";
  EXPECT_EQ(model_->bar_word(2, 0x44), 0x99u);
}

TEST_F(FpgaregTest, DriverFailures) {
  model_->fail_request(fpga::kSelectBar, 1);
  EXPECT_NE(script("b 1\n").find("Failed select bar1\n"), std::string::npos);
  model_->fail_request(fpga::kSetOffset, 1);
  EXPECT_NE(script("r 0\n").find("R: failed\n"), std::string::npos);
  model_->fail_request(fpga::kWriteWord, 1);
  EXPECT_NE(script("W 0 1\n").find("W: failed\n"), std::string::npos);
}

TEST_F(FpgaregTest, MenuAndExit) {
  const std::string out = script("h\nX");
  EXPECT_EQ(out.rfind("Select from following:\n\tb <bar>          -- select bar (0:bar0, 1:bar1, 2:bar2)\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("\th                -- print this list\n> Select from following:\n"), std::string::npos);
}

// A card without the device: the tool says so and ends with -1.
TEST(FpgaregNoDevice, CannotOpen) {
  plat::set_card_root("");
  int status = 0;
  const std::string out = menucon::run_script(
      [&](std::FILE* in, std::FILE* o) {
        status = run(in, o);
        return status;
      },
      "x\n");
  EXPECT_EQ(out, "Cannot open pci device\n");
  EXPECT_EQ(status, -1);
}

}  // namespace
}  // namespace fpgareg
