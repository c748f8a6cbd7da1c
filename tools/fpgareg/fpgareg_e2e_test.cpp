// fpgareg as the operator runs it, on standard input, against the FPGA model of a card that
// fpgasim sets and reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"

namespace {

plat::CommandResult fpgasim(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), kit::program("fpgasim"));
  return kit::run_program(std::move(args), {{"CARD_ROOT", root}});
}

TEST(FpgaregProgram, ReadsAndWritesTheModel) {
  kit::TempCardRoot card(kit::Folders::kNone);
  ASSERT_TRUE(fpgasim(card.path(), {"set", "bar", "1", "0x8", "0x1234"}).ok());
  ASSERT_TRUE(fpgasim(card.path(), {"set", "word", "1", "0x30", "0x77"}).ok());
  const plat::CommandResult r = kit::run_program({kit::program("fpgareg")}, {{"CARD_ROOT", card.path()}},
                                                 "b 1\nr 8\nw c 5678\nR 80030\nW 80034 42\nx\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("> > R: 0x8: 0x00001234\n> W: 0xC: 0x00005678\n> R: 0x77\n> W: ok\n> "), std::string::npos)
      << r.output;
  EXPECT_EQ(fpgasim(card.path(), {"get", "bar", "1", "0xc"}).output, "0x00005678\n");
  EXPECT_EQ(fpgasim(card.path(), {"get", "word", "1", "0x34"}).output, "0x00000042\n");
  EXPECT_EQ(fpgasim(card.path(), {"get", "count", "1"}).output, "1\n");
}

// Without the device (no card root on a machine without the driver) the tool ends at once.
TEST(FpgaregProgram, NoDevice) {
  const plat::CommandResult r = kit::run_program({kit::program("fpgareg")}, {{"CARD_ROOT", ""}}, "r 0\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.output, "Cannot open pci device\n");
}

}  // namespace
