// hsbd_ctrl as the operator runs it, against the redundancy daemon hsbd of a card alone in its
// chassis (the FPGA model commands it active) and the daemon's status block.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_hsbd_block.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

class HsbdCtrlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fpga_ = plat::fpga::Model::attach();
    ASSERT_NE(fpga_, nullptr);
    fpga_->set_status_word(plat::fpga::kStatusActive);
  }
  void TearDown() override {
    hsbd_.stop(5000);
    // The block outlives the daemon, as on the card: this card's goes with the test.
    const int id = ::shmget(plat::ipc_key(korv::hsbd::kBlockKey), 0, 0);
    if (id >= 0) {
      ::shmctl(id, IPC_RMID, nullptr);
    }
  }

  plat::CommandResult ctrl(std::vector<std::string> args) {
    args.insert(args.begin(), kit::program("hsbd_ctrl"));
    return kit::run_program(std::move(args), {{"CARD_ROOT", root_.path()}});
  }

  void start_hsbd() {
    ASSERT_TRUE(hsbd_.start(
        {kit::program("hsbd"), "-f"},
        {{"CARD_ROOT", root_.path()}, {"CARD_BIN_DIR", kit::build_dir() + "/bin"}, {"CARD_TIME_SCALE", "10"}},
        root_.path() + "/hsbd.out"));
  }

  kit::ScopedCardRoot root_;
  plat::fpga::Model* fpga_ = nullptr;
  kit::ChildProgram hsbd_;
};

TEST_F(HsbdCtrlProgram, CommandsReachTheDaemon) {
  // Before the daemon made its block a command cannot be given: the library's -1.
  plat::CommandResult r = ctrl({"switch"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.output, "Execute switch ...\n");

  start_hsbd();
  ASSERT_TRUE(kit::wait_until([&] { return ctrl({"status"}).output.find("HSBD status:") != std::string::npos; }, 20000))
      << hsbd_.log();
  r = ctrl({"status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.rfind("Execute status ...\nHSBD config:\n  redundancy:", 0), 0u) << r.output;

  // Active and healthy; disabled the card drops its healthy signal, enabled it raises it again.
  ASSERT_TRUE(kit::wait_until([&] { return fpga_->healthy_signal() == 1; }, 20000)) << hsbd_.log();
  r = ctrl({"disable"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Execute disable ...\n");
  EXPECT_TRUE(kit::wait_until([&] { return fpga_->healthy_signal() == 0; }, 20000)) << hsbd_.log();
  EXPECT_EQ(ctrl({"enable"}).exit_code, 0);
  EXPECT_TRUE(kit::wait_until([&] { return fpga_->healthy_signal() == 1; }, 20000)) << hsbd_.log();

  // No peer card is ready to take over: the library refuses with -3 and the daemon is not asked.
  const std::uint32_t handovers = fpga_->switchovers();  // the disabled card handed over by itself
  r = ctrl({"switch"});
  EXPECT_EQ(r.exit_code, 253);
  EXPECT_EQ(r.output, "Execute switch ...\n");
  EXPECT_NE(ctrl({"status"}).output.find("  manu sw count:  0\n"), std::string::npos);
  EXPECT_EQ(fpga_->switchovers(), handovers);

  r = ctrl({"arp", "eth5"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Execute failed. Try --help\n");
  r = ctrl({"arp", "eth2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Execute arp eth2 ...\n");
}

}  // namespace
