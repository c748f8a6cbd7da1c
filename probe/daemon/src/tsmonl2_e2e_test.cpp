// tsmonl2 as a program, in a network namespace of the test's own: it reads its configuration
// from the parameter daemon (a fake in this process), opens its layer-2 port on eth2, starts the
// packet engine of the FPGA model and runs until SIGTERM; then it clears the time-error alarm of
// its instance, stops the engine and ends with status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/alarm_store.h"
#include "platform/clock.h"

namespace probe::testing {
namespace {

// Instance 0 on eth2, profile 4, records and monitoring on, the grandmaster the PTP multicast group.
const std::vector<std::pair<int, std::string>> kConfiguration = {
    {1057, "0"},
    {1047, "2"},
    {1058, "0"},
    {1006, "0"},
    {1102, "4"},
    {1149, "1"},
    {1093, "1"},
    {1156, "1"},
    {1157, "50"},
    {1009, "0"},
    {1011, "1"},
    {1094, "10.0.0.5,255.255.255.0,10.0.0.1"},
    {1025, "FF:FF:FF:FF:FF:FF:FF:FF"},
    {1022, "1"},
    {1030, "1"},
    {1096, "46"},
    {1028, "0"},
    {1088, "0"},
    {1068, "224.0.1.129"},
    {1069, "00:01:02:FF:FE:03:04:05"},
    {1070, "-3"},
    {1071, "300"},
};

class Tsmonl2E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    netns_ = std::make_unique<kit::PrivateNetns>();
    if (!netns_->ok()) {
      GTEST_SKIP() << netns_->reason();
    }
    const std::string failed = kit::run_commands({
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "gm0"},
        {"ip", "link", "set", "eth2", "address", "00:a0:12:34:56:78"},
        {"ip", "addr", "add", "10.0.0.5/24", "dev", "eth2"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "link", "set", "gm0", "up"},
    });
    ASSERT_EQ(failed, "");
    const plat::CommandResult model =
        kit::run_program({kit::program("fpgasim"), "--root", root_.path(), "reset"}, {}, {}, 10000);
    ASSERT_TRUE(model.ok()) << model.wait_status << " " << model.output;
    for (const auto& [id, value] : kConfiguration) {
      paramd_.set(id, 0, 0, 0, value);
    }
    ASSERT_TRUE(paramd_.start());
  }
  void TearDown() override {
    probe_.stop();
    paramd_.stop();
    netns_.reset();
  }

  kit::ScopedCardRoot root_;
  std::unique_ptr<kit::PrivateNetns> netns_;
  fakes::FakeParamd paramd_;
  kit::ChildProgram probe_;
};

TEST_F(Tsmonl2E2e, RunsUntilSigtermThenClearsItsAlarmAndEnds) {
  ASSERT_TRUE(
      probe_.start({kit::program("tsmonl2"), "-f"}, {{"CARD_ROOT", root_.path()}}, root_.path() + "/tsmonl2.out"));
  // The dither setting is the last read of the start-up: the threads run and the engine started.
  ASSERT_TRUE(kit::wait_until([&] { return paramd_.reads(1088) > 0 || !probe_.running(); }, 20000)) << probe_.log();
  ASSERT_TRUE(probe_.running()) << probe_.exit_status() << "\n" << probe_.log();
  // Still up a second later, past its first per-second rounds.
  plat::sleep_ms(1500);
  ASSERT_TRUE(probe_.running()) << probe_.exit_status() << "\n" << probe_.log();

  const pid_t pid = probe_.pid();
  EXPECT_EQ(probe_.stop(), 0) << probe_.log();
  // The start-up cleared what a previous run left; the last alarm call is the stop's clear.
  std::vector<plat::alarm::Event> calls;
  for (const auto& e : plat::alarm::events()) {
    if (e.pid == pid) {
      calls.push_back(e);
    }
  }
  ASSERT_FALSE(calls.empty()) << probe_.log();
  EXPECT_EQ(calls.back().id, 82u);
  EXPECT_EQ(calls.back().instance, 0u);
  EXPECT_EQ(calls.back().state, 0u);
}

// The second instance of bonded ports reads the bonding mode only and waits for SIGTERM.
TEST_F(Tsmonl2E2e, SecondInstanceOfBondedPortsRunsQuietly) {
  paramd_.set(1047, 0, 0, 0, "255");
  ASSERT_TRUE(
      probe_.start({kit::program("tsmonl21"), "-f"}, {{"CARD_ROOT", root_.path()}}, root_.path() + "/tsmonl21.out"));
  ASSERT_TRUE(kit::wait_until([&] { return paramd_.reads(1047) > 0 || !probe_.running(); }, 20000)) << probe_.log();
  plat::sleep_ms(1000);
  ASSERT_TRUE(probe_.running()) << probe_.exit_status() << "\n" << probe_.log();
  EXPECT_EQ(paramd_.reads(1057), 0);
  EXPECT_EQ(probe_.stop(), 0) << probe_.log();
}

}  // namespace
}  // namespace probe::testing
