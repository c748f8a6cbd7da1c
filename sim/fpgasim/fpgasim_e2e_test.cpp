// fpgasim as a program: processes of one card root see one model.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

plat::CommandResult fpgasim(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), kit::program("fpgasim"));
  return kit::run_program(std::move(args), {{"CARD_ROOT", root}});
}

TEST(FpgasimProgram, ProcessesOfOneRootShareTheModel) {
  kit::TempCardRoot card_a(kit::Folders::kNone);
  kit::TempCardRoot card_b(kit::Folders::kNone);
  const std::string& a = card_a.path();
  const std::string& b = card_b.path();

  // One process writes, another one reads; this process sees it through the device.
  ASSERT_TRUE(fpgasim(a, {"set", "word", "0", "0x20000", "0xcafef00d"}).ok());
  ASSERT_TRUE(fpgasim(a, {"bit", "peer-present", "on"}).ok());
  EXPECT_EQ(fpgasim(a, {"get", "word", "0", "0x20000"}).output, "0xcafef00d\n");
  plat::set_card_root(a);
  int fd = plat::fpga::open_device();
  ASSERT_GE(fd, 0);
  std::uint32_t status = 0;
  ASSERT_EQ(plat::fpga::request(fd, plat::fpga::kStatusWord, &status), 0);
  EXPECT_EQ(status, plat::fpga::kStatusPeerPresent);
  plat::fpga::RegAccess w{0x80000 + 0x10000, 0x0BADCAFE};
  ASSERT_EQ(plat::fpga::request(fd, plat::fpga::kWriteWord, &w), 0);
  plat::fpga::close_device(fd);
  EXPECT_EQ(fpgasim(a, {"get", "word", "1", "0x10000"}).output, "0x0badcafe\n");

  // Another card root has a model of its own.
  EXPECT_EQ(fpgasim(b, {"get", "word", "0", "0x20000"}).output, "0x00000000\n");
  EXPECT_EQ(fpgasim(b, {"get", "status"}).output, "0x00000000\n");

  plat::set_card_root("");
}

}  // namespace
