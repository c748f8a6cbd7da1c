// A packet port's rebuild by the supervision loop (its IP restart) against SETs that reach the
// running server meanwhile: those that reconfigure the same port are applied after the rebuild,
// in the order they came; every other request is answered while the rebuild goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/log_capture.h"
#include "kit/wait.h"
#include "korv_istate.h"
#include "paramd_fixture.h"
#include "paramdb/port_locks.h"
#include "platform/cmd.h"

namespace paramd_test {
namespace {

std::string port_iface(std::uint16_t port) { return port == 0 ? "eth2" : "eth3"; }

// A SET through the client library from a thread of its own: the reply's status, or -1.
std::future<int> set_async(int id, int ind2, int ind3, const char* value) {
  return std::async(std::launch::async, [=] {
    std::uint8_t status = 0xEE;
    return istate_set_param(id, 0, ind2, ind3, value, &status) == 0 ? status : -1;
  });
}

std::string waits_line(int id, int ind2) {
  return "SET id= " + std::to_string(id) + " ind1= 0 ind2= " + std::to_string(ind2) + " waits for its port's rebuild";
}

TEST_F(ParamdTest, ASetOfAPortBeingRebuiltIsAppliedAfterTheRebuild) {
  plat::RecordingRunner runner;
  plat::ScopedRunner use_runner(runner);
  kit::LogCapture log;
  // Stand-ins of the port's actions, each leaving its commands in the recorded list. The rebuild
  // stops in its middle until the test lets it go on.
  std::promise<void> rebuilding;
  std::promise<void> go_on;
  std::shared_future<void> may_go_on = go_on.get_future().share();
  paramdb::register_param_action(db(), "istate_act_ip_restart",
                                 [&](std::uint16_t, std::uint16_t port, std::uint16_t, const void*) {
                                   (void)plat::run_command({"ip", "link", "set", port_iface(port), "down"});
                                   rebuilding.set_value();
                                   (void)may_go_on.wait_for(std::chrono::seconds(60));
                                   (void)plat::run_command({"ip", "link", "set", port_iface(port), "up"});
                                   return 0;
                                 });
  paramdb::register_param_action(db(), "istate_act_vlan_state",
                                 [](std::uint16_t, std::uint16_t port, std::uint16_t slot, const void*) {
                                   const std::string vlan = port_iface(port) + ".10" + std::to_string(slot);
                                   (void)plat::run_command({"ip", "link", "set", vlan, "up"});
                                   return 0;
                                 });

  // The supervision loop's rebuild of the first port; let go and waited for on every path.
  std::thread supervision([&] { (void)paramdb::restart_port_ip(db(), 0, false); });
  bool let_go = false;
  const auto finish_rebuild = [&] {
    if (!let_go) {
      let_go = true;
      go_on.set_value();
    }
    if (supervision.joinable()) {
      supervision.join();
    }
  };
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } at_exit{finish_rebuild};
  ASSERT_EQ(rebuilding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Two VLAN SETs of the port being rebuilt: both are set aside, in the order they came.
  const auto set_aside = [&log] {
    const std::vector<std::string> texts = log.texts();
    return std::count(texts.begin(), texts.end(), waits_line(1015, 0));
  };
  std::future<int> first = set_async(1015, 0, 3, "1");
  ASSERT_TRUE(kit::wait_until([&] { return set_aside() == 1; }, 20000));
  std::future<int> second = set_async(1015, 0, 4, "1");
  ASSERT_TRUE(kit::wait_until([&] { return set_aside() == 2; }, 20000));
  // The other port's VLAN and another row are not held.
  std::uint8_t status = 0xEE;
  ASSERT_EQ(istate_set_param(1015, 0, 1, 3, "1", &status), 0);
  EXPECT_EQ(status, paramdb::kParamStatusOk);
  ASSERT_EQ(istate_set_param(1026, 0, 0, 0, "7", &status), 0);
  EXPECT_EQ(status, paramdb::kParamStatusOk);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  finish_rebuild();
  EXPECT_EQ(first.get(), paramdb::kParamStatusOk);
  EXPECT_EQ(second.get(), paramdb::kParamStatusOk);
  const std::vector<std::string> expected = {
      "ip link set eth2 down",   "ip link set eth3.103 up",  // the other port during the rebuild
      "ip link set eth2 up",     "ip link set eth2.103 up",  // the port's SETs after it
      "ip link set eth2.104 up",
  };
  EXPECT_EQ(runner.lines(), expected);
}

}  // namespace
}  // namespace paramd_test
