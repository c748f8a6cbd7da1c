/*
 * Checks the daemon calls in both states: with no daemon installed they must return harmless
 * defaults, and with a fake installed for the scope of a test they must reach it and bring its
 * values back. Output variables start with values that differ from the expected ones, so a missing
 * write shows up.
 */
#include "ptpstack/daemon_api.h"

#include <gtest/gtest.h>

#include "ptpstack/testing/fake_daemon_api.h"

namespace {

TEST(DaemonApiTest, WithoutADaemonNothingRuns) {
  PTP2_EnvEvent_T ev;
  PTP2_EnvEvent_T_init(&ev, 42);
  EXPECT_EQ(PTP2_Api_isRunning(), 0);
  EXPECT_EQ(PTP2_Api_isTickEnabled(), 0);
  EXPECT_EQ(PTP2_Api_postEvent(&ev, 1), 0);
  EXPECT_EQ(PTP2_Api_refreshTimeProperties(0), 0);
  // The 7 must survive, since a failed priority read leaves its output alone; the interface count
  // below is written as 0 instead.
  std::uint8_t p = 7;
  EXPECT_EQ(PTP2_Api_getPriority1(&p), 0);
  EXPECT_EQ(p, 7);
  std::uint16_t n = 9;
  EXPECT_EQ(getIfaceCount(&n), 0);
  EXPECT_EQ(n, 0);
  char name[16];
  EXPECT_EQ(getIfaceName(0, name), -1);
  EXPECT_STREQ(ptpIfaceName(), "");
}

TEST(DaemonApiTest, CallsReachTheInstalledDaemon) {
  ptp2::testing::FakeDaemonApi fake;
  fake.priority2 = 99;
  fake.domain = 4;
  fake.syncCorrection = -12;
  // Only slot 3 is configured: the count is 1, yet the interface is still addressed by index 3,
  // not 0.
  fake.ifaces[3].configured = true;
  fake.ifaces[3].name = "eth2.100";
  fake.ifaces[3].ipv6[15] = 1;
  fake.ifaces[3].vlanId = 100;
  ptp2::ScopedDaemonApi use(fake);

  PTP2_EnvEvent_T ev;
  // Non-zero values first, so that the zeros checked below can only come from the init.
  ev.id = 5;
  ev.value = 6;
  ev.reserved = 7;
  ev.message.dataLength = 8;
  PTP2_EnvEvent_T_init(&ev, 42);
  EXPECT_EQ(ev.eventType, 42u);
  EXPECT_EQ(ev.id, 0u);
  EXPECT_EQ(ev.value, 0u);
  EXPECT_EQ(ev.reserved, 0u);
  EXPECT_EQ(ev.message.dataLength, 0u);
  ev.id = 3;
  EXPECT_EQ(PTP2_Api_postEvent(&ev, 1), 1);
  ASSERT_EQ(fake.events().size(), 1u);
  EXPECT_EQ(fake.events()[0].id, 3u);
  EXPECT_EQ(PTP2_Api_refreshTimeProperties(0), 1);
  EXPECT_EQ(fake.refreshes(), std::vector<std::int16_t>{0});

  std::uint8_t v = 0;
  EXPECT_EQ(PTP2_Api_getPriority2(&v), 1);
  EXPECT_EQ(v, 99);
  EXPECT_EQ(PTP2_Api_getDomain(&v), 1);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(PTP2_Api_getSyncCorrectionValue(), -12);
  std::uint16_t n = 0;
  getIfaceCount(&n);
  EXPECT_EQ(n, 1);
  char name[16];
  ASSERT_EQ(getIfaceName(3, name), 0);
  EXPECT_STREQ(name, "eth2.100");
  std::uint8_t addr[16] = {};
  ASSERT_EQ(getIfaceIpAddr(3, addr), 0);
  EXPECT_EQ(addr[15], 1);
  std::uint16_t vlan = 0, prio = 9;
  ASSERT_EQ(getIfaceVlan(3, &vlan, &prio), 0);
  EXPECT_EQ(vlan, 100);
  EXPECT_EQ(prio, 0);
  EXPECT_EQ(getIfaceVlan(18, &vlan, &prio), -1);

  // The fake stays installed but no longer runs, so the post is refused.
  fake.running = 0;
  EXPECT_EQ(PTP2_Api_postEvent(&ev, 0), 0);
}

}  // namespace
