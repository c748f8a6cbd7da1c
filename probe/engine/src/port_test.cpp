/*
 * Tests the port around its state machine: start values, timers, the event ring, unicast leases,
 * the peer delay filter, grandmaster set-up and the printed reports. Tests that need a running
 * port use the engine fixture, call start() and then compare what the fakes recorded, clearing the
 * recorded calls first where earlier steps would add to them. The timer, filter and print tests
 * work on plain records without an engine.
 */
#include "probe/port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine_fixture.h"
#include "probe/report.h"
#include "ptpstack/debug.h"

namespace probe {
namespace {

using testing::EngineFixture;

// 946080000 s / 3 is 315360000; times 200 that is 63072000000, and taking off 14 x 4294967296
// leaves this value.
constexpr std::uint32_t kLongLeaseMs = 2942457856u;  // 315360000 x 200 in 32 bits

TEST_F(EngineFixture, ANewPortStartsWithTheProbeDefaults) {
  PTP2_Api_start(api.get(), 1);
  // This port is made by the test, not by the fixture, so the test frees it. Creating it queues
  // exactly one event, INITIALIZE, although the state already reads INITIALIZING.
  PTP2_Port_T* p = PTP2_Port_T_new(&env(), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->portDS.portState, PTP2_STATE_INITIALIZING);
  EXPECT_EQ(p->enabled, 1);
  EXPECT_EQ(p->portDS.announceReceiptTimeout, 20);
  EXPECT_EQ(p->portDS.delayMechanism, PTP2_DELAY_E2E);
  EXPECT_EQ(p->portDS.versionNumber, 2);
  EXPECT_EQ(p->portDS.logMinDelayReqInterval, 4);
  EXPECT_EQ(p->networkProtocol, 1u);
  EXPECT_EQ(p->v1HwCompatMode, 1u);
  for (const PTP2_Timer_T& t : p->timers) {
    EXPECT_EQ(t.running, 0);
  }
  EXPECT_EQ(p->timers[kTimerAnnounceLease].timeout, 1000u);
  EXPECT_EQ(p->gm.lostSyncEvents, -1);
  EXPECT_EQ(p->gm.duration[kGmSync], 0xFFFFFFFFu);
  PTP2_PortEvent_T e;
  ASSERT_EQ(PTP2_Port_T_getEvent(p, &e), 1);
  EXPECT_EQ(e.number, PTP2_PORTEV_INITIALIZE);
  EXPECT_EQ(PTP2_Port_T_getEvent(p, &e), 0);
  PTP2_Port_T_free(p);
}

TEST(ProbePortTimer, TimeoutsCountTwoMillisecondTicks) {
  PTP2_Debug_setMask(0x40000040);
  // 1000 ms is exactly 500 ticks. 1001 ms is 500.5, which is cut to 500, and only this loss brings
  // the warning.
  for (std::uint32_t ms : {1000u, 1001u}) {
    SCOPED_TRACE(ms);
    PTP2_Timer_T t{};
    ::testing::internal::CaptureStdout();
    timerSetTimeout(&t, ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.normalizedTimeout, 500u);
    EXPECT_EQ(out.find("too coarse") != std::string::npos, ms == 1001u);
  }
  PTP2_Debug_setMask(0);
}

TEST_F(EngineFixture, RandomIntervalsStayInRangeAndEven) {
  start();
  PTP2_Port_T* p = port();
  p->portDS.logMinDelayReqInterval = 0;
  p->portDS.logAnnounceInterval = 1;
  std::srand(1);
  // Log interval 0 is 1000 ms, and the draw lies between half and one and a half of it; even
  // values fit the 2 ms tick without loss. For the receipt timeout, 20 announce intervals of 2000
  // ms give 40000 ms, with or without one more interval on top.
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t d = PTP2_Port_T_randomDelayReqInterval(p);
    ASSERT_GE(d, 500u);
    ASSERT_LE(d, 1500u);
    ASSERT_EQ(d % 2, 0u);
    const std::uint32_t r = PTP2_Port_T_randomAnnounceReceiptTimeout(p);
    ASSERT_TRUE(r == 40000u || r == 42000u) << r;
  }
}

TEST_F(EngineFixture, PortEventRingRefusesWhenFull) {
  start();
  PTP2_Port_T* p = port();
  // The ring holds one event fewer than its size, and the count assumes that start() leaves it
  // empty. Rising values let the reads below prove the order, and that the refused 99999 replaced
  // nothing.
  for (std::uint32_t i = 0; i < kPortEventRingSize - 1; ++i) {
    ASSERT_EQ(PTP2_Port_T_post(p, PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES, i), 1) << i;
  }
  EXPECT_EQ(PTP2_Port_T_post(p, PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES, 99999), 0);
  PTP2_PortEvent_T e;
  for (std::uint32_t i = 0; i < kPortEventRingSize - 1; ++i) {
    ASSERT_EQ(PTP2_Port_T_getEvent(p, &e), 1);
    ASSERT_EQ(e.value, i);
  }
  EXPECT_EQ(PTP2_Port_T_getEvent(p, &e), 0);
}

TEST_F(EngineFixture, UnicastRequests) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint32_t duration;
    // With 1 the lease starts without a message to the grandmaster, except that peer delay still
    // asks; a renewal passes 0 and sends one.
    std::uint8_t confirm;
    int timer;
    // The expected values fit duration / 3 x 200 ms: 30 s gives 2000 and 300 s gives 20000.
    std::uint32_t leaseMs;
    std::vector<std::string> messages;
    std::vector<std::string> engine;
  };
  const Case cases[] = {
      {"duration 0 changes nothing", PTP2_MSG_DELAY_RESP, 0, 1, -1, 0, {}, {}},
      {"Delay_Resp for 30 s", PTP2_MSG_DELAY_RESP, 30, 1, kTimerDelayRespLease, 2000, {}, {"clientProgram 1 0"}},
      {"the probe's own request wraps", PTP2_MSG_SYNC, 946080000, 1, kTimerSyncLease, kLongLeaseMs, {}, {}},
      {"a renewal asks the grandmaster",
       PTP2_MSG_ANNOUNCE,
       300,
       0,
       kTimerAnnounceLease,
       20000,
       {"request 11 -4 300"},
       {}},
      {"peer delay always asks", PTP2_MSG_PDELAY_RESP, 60, 1, -1, 0, {"request 3 -4 60"}, {}},
      {"other types do nothing", 5, 60, 0, -1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, so a lease timer left running by the case before cannot affect
    // this one.
    api = std::make_unique<ProbeApi>(fake.env, messaging);
    start();
    messaging.calls.clear();
    fake.engine.calls.clear();
    PTP2_Port_T_requestUnicast(port(), c.type, -4, c.duration, c.confirm);
    EXPECT_EQ(messaging.calls, c.messages);
    EXPECT_EQ(fake.engine.calls, c.engine);
    for (unsigned t = kTimerAnnounceLease; t <= kTimerDelayRespLease; ++t) {
      EXPECT_EQ(port()->timers[t].running, static_cast<int>(t) == c.timer ? 1 : 0) << t;
    }
    if (c.timer >= 0) {
      EXPECT_EQ(port()->timers[c.timer].timeout, c.leaseMs);
      EXPECT_EQ(port()->timers[c.timer].normalizedTimeout, c.leaseMs / 2);
    }
  }
  EXPECT_EQ(leaseRenewalMs(946080000), kLongLeaseMs);
}

TEST_F(EngineFixture, ADelayRespRequestSetsTheDelayReqIntervalAndCancelStopsIt) {
  start();
  PTP2_Port_T_requestUnicast(port(), PTP2_MSG_DELAY_RESP, -3, 30, 1);
  EXPECT_EQ(port()->portDS.logMinDelayReqInterval, -3);
  EXPECT_EQ(port()->gm.requested[kGmDelayResp], 1);
  fake.engine.calls.clear();
  PTP2_Port_T_cancelUnicast(port(), PTP2_MSG_DELAY_RESP);
  EXPECT_EQ(port()->gm.requested[kGmDelayResp], 0);
  EXPECT_EQ(port()->timers[kTimerDelayRespLease].running, 0);
  EXPECT_EQ(messaging.calls.back(), "cancel 9");
  EXPECT_EQ(fake.engine.calls, (std::vector<std::string>{"clientMsgCancel 1"}));
}

// Microseconds to nanoseconds with 16 fractional bits, the unit of the delay fields: 1 us is 1000
// x 65536 = 65536000.
std::int64_t us(std::int64_t v) { return v * 1000 * 65536; }

TEST(ProbePeerDelay, TheFilterTakesTheFirstFiveThenFollowsItsWindow) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> delays;  // microseconds, in order
    std::int64_t expected;             // microseconds
  };
  // In the third case 60 us off is rejected and then 90 us off is accepted, so the limit widens
  // after a rejection; the result 118 equals (4 x 100 + 190) / 5. In the fourth case the fifth
  // rejection in a row is taken over as it is, 4000 and not a mean.
  const Case cases[] = {
      {"the first five as they come, absolute", {100, 100, 100, 100, -100}, 100},
      {"a sixth 60 us away is rejected", {100, 100, 100, 100, 100, 160}, 100},
      {"after one rejection 90 us away is accepted", {100, 100, 100, 100, 100, 160, 190}, 118},
      {"five rejections in a row take the fifth", {100, 100, 100, 100, 100, 5000, 5000, 5000, 5000, 4000}, 4000},
      {"above 1 s never enters after the first five", {100, 100, 100, 100, 100, 2000000}, 100},
      {"above 1 s enters during the first five", {2000000}, 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PTP2_PortDS_T ds{};
    for (std::int64_t d : c.delays) {
      PTP2_PortDS_T_filterPeerDelay(&ds, us(d), ds.peerMeanPathDelay, &ds.peerMeanPathDelay);
    }
    EXPECT_EQ(ds.peerMeanPathDelay / 65536 / 1000, c.expected);
  }
}

TEST(ProbePeerDelay, TheDelayIsHalfTheRoundTripLessTheResponderTime) {
  PTP2_PortDS_T ds{};
  const PTP2_Time_T t1{100, 0, 1};
  const PTP2_Time_T t2{100, 500000, 1};
  const PTP2_Time_T t3{100, 700000, 1};
  const PTP2_Time_T t4{100, 400000, 1};
  // The round trip t4 - t1 is 400 us and the responder held the message for t3 - t2 = 200 us, so
  // the delay is (400 - 200) / 2 = 100 us.
  PTP2_PortDS_T_updatePeerDelay(&ds, &t4, &t1, &t2, 0, &t3, 0);
  EXPECT_EQ(ds.peerMeanPathDelay, us(100));
  PTP2_PortDS_T one{};
  // Without t2 and t3 the responder time comes in through the correction, 200 us, and gives the
  // same 100 us.
  PTP2_PortDS_T_updatePeerDelay(&one, &t4, &t1, nullptr, us(200), nullptr, 0);
  EXPECT_EQ(one.peerMeanPathDelay, us(100));
  // A negative span is dropped.
  PTP2_PortDS_T_updatePeerDelay(&one, &t1, &t4, nullptr, 0, nullptr, 0);
  EXPECT_EQ(one.peerMeanPathDelay, us(100));
  EXPECT_EQ(one.peerDelayCount, 1);
}

TEST_F(EngineFixture, GrandmasterSetUpErrorsAreReportedToTheManagementCard) {
  struct Case {
    const char* name;
    int iface;
    int reachable;
    int vlan;
    const char* line;
  };
  const Case cases[] = {
      {"no interface", -1, 0, 0, "M,,,,,,,ERROR: Probe ethernet interface is disabled,\n"},
      {"unreachable", 0, -1, 0, "M,,,,,,,ERROR: Grandmaster is unreachable,\n"},
      {"bad VLAN", 1, 0, -1, "M,,,,,,,ERROR: Grandmaster VLAN ID is invalid,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_unique<ProbeApi>(fake.env, messaging);
    start();
    fake.report.lines.clear();
    fake.net.iface = c.iface;
    fake.net.reachable = c.reachable;
    fake.net.vlanResult = c.vlan;
    const std::uint8_t id[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    PortAddress address{1, 3, {'a', 'b', 'c'}};
    PTP2_Port_T_setUnicastMaster(port(), id, address);
    EXPECT_EQ(fake.report.lines, (std::vector<std::string>{c.line}));
    // The identity is stored even though the set-up failed, while ifIndex stays 0, also in the
    // VLAN case, where the interface lookup gave 1.
    EXPECT_EQ(port()->gm.clockIdentity[0], 9);
    EXPECT_EQ(port()->gm.ifIndex, 0);
  }
  // The VLAN failure of the last case is still in force, so the silence comes from the standby
  // flag.
  fake.flags.isStandby = true;
  fake.report.lines.clear();
  PTP2_Port_T_setUnicastMaster(port(), port()->gm.clockIdentity, port()->gm.address);
  EXPECT_TRUE(fake.report.lines.empty());
}

TEST_F(EngineFixture, ANewGrandmasterMacClearsTheTimestampListsOnceAndAsksAgain) {
  start();
  PTP2_Port_T* p = port();
  PTP2_Port_T_requestUnicast(p, PTP2_MSG_ANNOUNCE, 1, 946080000, 1);
  PTP2_Port_T_requestUnicast(p, PTP2_MSG_SYNC, -4, 946080000, 1);
  PTP2_Port_T_requestUnicast(p, PTP2_MSG_DELAY_RESP, -4, 946080000, 1);
  p->gm.mac = fake.net.mac;
  fake.engine.calls.clear();
  PTP2_Port_T_refreshGrandmasterMac(p);  // the same MAC
  EXPECT_TRUE(messaging.calls.empty());
  EXPECT_EQ(fake.stack.timestampInits, 0);

  fake.net.mac[5] = 0x99;
  PTP2_Port_T_refreshGrandmasterMac(p);
  // The second refresh finds the new MAC already stored, which is why the lists are cleared once
  // and the three requests go out once.
  PTP2_Port_T_refreshGrandmasterMac(p);
  EXPECT_EQ(fake.stack.timestampInits, 1);
  EXPECT_EQ(fake.measurement.resets, 1);
  EXPECT_EQ(p->gm.mac[5], 0x99);
  EXPECT_EQ(messaging.calls,
            (std::vector<std::string>{"request 11 1 946080000", "request 0 -4 946080000", "request 9 -4 946080000"}));
  EXPECT_EQ(std::count(fake.engine.calls.begin(), fake.engine.calls.end(), "clientProgram 1 1"), 1);

  fake.net.resolveResult = -1;  // not in the neighbour table: one echo fills it
  PTP2_Port_T_refreshGrandmasterMac(p);
  EXPECT_EQ(fake.net.echoes.size(), 1u);
}

TEST_F(EngineFixture, TheLostEventReportGoesOutOncePerProcessAndWaitsOutAStandbyCard) {
  start();
  PTP2_GmSignalingDS_T& gm = port()->gm;
  gm.lostAnnounceEvents = 3;
  fake.flags.isStandby = true;
  // A call on a standby card must not use up the one report, so the next call on the active card
  // still prints it.
  reportLostPacketStats(env(), &gm);
  EXPECT_TRUE(fake.report.lines.empty());
  fake.flags.isStandby = false;
  reportLostPacketStats(env(), &gm);
  ASSERT_EQ(fake.report.lines.size(), 6u);
  EXPECT_EQ(fake.report.lines[0], "M,,,,,,,INFO: *************************************,\n");
  EXPECT_EQ(fake.report.lines[3], "M,,,,,,,INFO: Lost Announce Events:\t 3 ,\n");
  EXPECT_EQ(fake.report.lines[4], "M,,,,,,,INFO: Lost Sync Events:\t\t 0 ,\n");
  EXPECT_EQ(fake.report.lines[5], "M,,,,,,,INFO: Lost Delay Events:\t 0 ,\n\n");
  // A fresh record starts its Sync and Delay counts at -1; the report shows them as 0, and this
  // field reads 0 afterwards.
  EXPECT_EQ(gm.lostDelayEvents, 0);
  reportLostPacketStats(env(), &gm);
  EXPECT_EQ(fake.report.lines.size(), 6u);
}

TEST(ProbeGrandmasterPrints, AFreshRecordAndTheSummary) {
  PTP2_GmSignalingDS_T gm;
  PTP2_GmSignalingDS_T_init(&gm);
  ::testing::internal::CaptureStdout();
  PTP2_GmSignalingDS_T_print(&gm);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Missing Announce:\t 0\n Missing Sync:\t\t -1\n Missing Delay:\t\t -1\n"), std::string::npos);
  PTP2_ParentDS_T parent{};
  // The summary prints the accuracy in hexadecimal, so this value must appear just as it is
  // written here.
  parent.grandmasterClockQuality.clockAccuracy = 0x23;
  ::testing::internal::CaptureStdout();
  printGrandmasterSummary(&parent);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Accuracy:  \t0x23\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace probe
