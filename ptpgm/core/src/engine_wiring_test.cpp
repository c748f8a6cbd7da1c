/*
 * Runs the environment with the real wiring and the real unicast port over a fake engine and
 * stack. Events are posted and drained as in the daemon, and the results are read from the port's
 * own fields. The other direction, from the port's callbacks and the protocol link back to the
 * API, is called directly.
 */
#include "ptpgm/engine_wiring.h"

#include <gtest/gtest.h>

#include <memory>

#include "ptpgm/testing/fake_env.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptpgm::testing {
namespace {

struct WiringTest : ::testing::Test {
  // The clock interface and the debug mask are shared by the process. The first is reset before
  // the start, and the mask is saved before the start can change it.
  WiringTest() : api(std::make_unique<PTP2_ApiState>(fake.env, shell, wiring)) {
    ptp2::resetClockItf();
    mask = PTP2_Debug_getMask();
    PTP2_Api_start(api.get(), 1);
    PTP2_Api_enablePort(api.get(), 1);
  }
  // Stops first, while the clock interface is still as the environment knows it, and then restores
  // the shared state for the next test.
  ~WiringTest() override {
    PTP2_Api_stop(api.get());
    ptp2::resetClockItf();
    PTP2_Debug_setMask(mask);
  }
  PTP2_UnicastPort_T* port() { return api->env.unicastPort; }
  void post(std::uint32_t type, std::uint32_t value) {
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, type);
    e.value = value;
    ASSERT_EQ(PTP2_Api_postEvent(api.get(), &e, 0), 1);
    PTP2_Api_processEvents(api.get());
  }

  // The API state refers to the three members above it, so it has to be declared after them: it is
  // then built last and destroyed first.
  FakeEnv fake;
  GmShellState shell;
  EngineWiring wiring;
  std::unique_ptr<PTP2_ApiState> api;
  std::uint32_t mask = 0;
};

TEST_F(WiringTest, ThePortSeesTheEnvironmentsDataSetsAndSettings) {
  ASSERT_NE(port(), nullptr);
  EXPECT_EQ(port()->portNumber, 1);
  // Compares addresses: the port works on the environment's data set itself, so a change made
  // there needs no copying.
  EXPECT_EQ(port()->defaultDs, &api->env.defaultDs);
  EXPECT_EQ(wiring.protoLink()->portState(), port()->portState);
  PTP2_Api_setLeaseMargin(api.get(), 5);
  PTP2_Api_setDurationExtension(api.get(), 10);
  EXPECT_EQ(wiring.leaseMargin(), 5u);
  EXPECT_EQ(wiring.durationExtension(), 10u);
  shell.standby = 1;
  EXPECT_EQ(wiring.isStandby(), 1);
}

TEST_F(WiringTest, PortEventsChangeTheRealPort) {
  post(PTP2_EV_UNICAST_ENABLE, 2);
  EXPECT_EQ(port()->portState, 3u);
  post(PTP2_EV_UNICAST_ENABLE, 1);
  EXPECT_EQ(port()->portState, 6u);
  post(PTP2_EV_TRANSPORT_MODE, 2);
  EXPECT_EQ(port()->transportCompatMode, 2u);
  PTP2_ClockItf_T_setMcastAnnounceInterval(1);
  // Interval 1 is two seconds: 3 x 2000 / 1000 + 1 = 7.
  post(PTP2_EV_ANNOUNCE_TIMEOUT, 3);
  EXPECT_EQ(port()->announceReceiptTimer.timeout, 7u);
}

TEST_F(WiringTest, RemovingANodeGoesThroughTheCommandLanguage) {
  const std::uint8_t id[8] = {0, 0x1b, 0xc5, 0xff, 0xfe, 0, 0, 1};
  PortAddress address{};
  address.networkProtocol = 2;
  address.addressLength = 16;
  address.address[0] = 0xfd;
  address.address[15] = 1;
  ASSERT_NE(PTP2_UnicastPort_T_addNode(port(), id, &address, 1, 0, 0, 1), nullptr);
  ASSERT_NE(PTP2_UnicastPort_T_findNode(port(), id), nullptr);
  EXPECT_EQ(api->env.defaultDs.clientCount, 1u);
  wiring.removeNode(id);
  ::testing::internal::CaptureStdout();
  // The removal takes effect through this drain. What it prints is captured and dropped to keep
  // the test's output quiet.
  PTP2_Api_processEvents(api.get());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(PTP2_UnicastPort_T_findNode(port(), id), nullptr);
  EXPECT_EQ(api->env.defaultDs.clientCount, 0u);
}

TEST_F(WiringTest, TheNegotiationsLinkReachesTheControlInterface) {
  ProtoLink& link = *wiring.protoLink();
  EXPECT_EQ(link.reportedPortState(), PTP2_PORT_MASTER);
  link.injectCommandLine("h");
  // The command waits in the queue; injecting it has not run it.
  EXPECT_EQ(api->env.queue.count, 1);
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  std::uint8_t octets[44] = {0x0C, 0x02};
  msg.data = octets;
  msg.dataLength = sizeof octets;
  // The message borrows a local array, which is enough for a send that finishes within the call.
  // The record reads port 1, interface 3, 44 octets.
  link.send(msg, 3);
  EXPECT_EQ(fake.stack.calls().back(), "portSend 1 3 44");
}

}  // namespace
}  // namespace ptpgm::testing
