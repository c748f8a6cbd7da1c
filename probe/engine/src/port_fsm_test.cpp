/*
 * Checks the port state machine in two ways. The table tests call lookupTransition directly, with
 * no port behind it, while the fixture tests post an event through a real port's queue and then
 * look at the state, the timers and what the fake clock and messaging recorded. The fixture tests
 * force a starting state first, so whatever the skipped entry action would have set up is set by
 * hand where it matters.
 */
#include "probe/port_fsm.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "probe/bmc.h"

namespace probe {
namespace {

struct FsmFixture : testing::EngineFixture {
  FsmFixture() { start(); }
  void slaveOnly(bool on) { env().defaultDS.slaveOnly = on ? 1 : 0; }
  // Posts and then drains the queue, so events posted by the actions themselves are handled in the
  // same call. One run can therefore pass through more than one state.
  void run(std::uint32_t event, std::uint32_t value = 0) {
    PTP2_Port_T_post(port(), event, value);
    PTP2_Port_T_processEvents(port());
  }
  // Puts the port into a state without running its entry action.
  void force(std::uint8_t s) { port()->portDS.portState = s; }
  PTP2_Timer_T& timer(unsigned t) { return port()->timers[t]; }
};

TEST(ProbePortFsmTables, TheSlaveOnlyTableNeverLeadsToAMasterState) {
  for (const PortTransition& t : slaveOnlyTransitions()) {
    EXPECT_NE(t.next, PTP2_STATE_MASTER);
    EXPECT_NE(t.next, PTP2_STATE_PRE_MASTER);
    EXPECT_NE(t.next, PTP2_STATE_PASSIVE);
  }
  for (std::uint8_t s : {PTP2_STATE_PRE_MASTER, PTP2_STATE_MASTER, PTP2_STATE_PASSIVE}) {
    // In these three states the wildcard rows must catch every event number up to the last lease
    // event, apart from INITIALIZE, which processEvent handles before the tables.
    for (std::uint32_t e = 0; e <= PTP2_PORTEV_DELAY_RESP_LEASE; ++e) {
      EXPECT_EQ(lookupTransition(true, s, e), e == PTP2_PORTEV_INITIALIZE ? 0 : PTP2_STATE_LISTENING)
          << int(s) << " " << e;
    }
  }
  EXPECT_EQ(lookupTransition(true, 10, PTP2_PORTEV_LISTENING), 0);
  EXPECT_EQ(PTP2_PortState_getName(10), std::string("State Not defined"));
  EXPECT_EQ(PTP2_PortEvent_T_getName(22), std::string(""));
  EXPECT_EQ(PTP2_PortEvent_T_getName(24), std::string("Event Not defined"));
}

TEST(ProbePortFsmTables, WhereTheTwoTablesDiffer) {
  struct Case {
    std::uint8_t state;
    std::uint32_t event;
    std::uint8_t full;
    std::uint8_t slaveOnly;
  };
  // A 0 means no transition. MASTER with a sync interval timeout is such a case in the full table,
  // where the port stays and sends a Sync; the slave-only wildcard row sends it to LISTENING.
  const Case cases[] = {
      {PTP2_STATE_LISTENING, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_MASTER, PTP2_STATE_LISTENING},
      {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_PRE_MASTER, PTP2_STATE_LISTENING},
      {PTP2_STATE_SLAVE, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_MASTER, PTP2_STATE_SLAVE},
      {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_PASSIVE, PTP2_STATE_LISTENING},
      {PTP2_STATE_MASTER, PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES, 0, PTP2_STATE_LISTENING},
      {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_MASTER_CLOCK_SELECTED, PTP2_STATE_SLAVE, PTP2_STATE_SLAVE},
      {PTP2_STATE_SLAVE, PTP2_PORTEV_MASTER_CHANGED, PTP2_STATE_UNCALIBRATED, PTP2_STATE_UNCALIBRATED},
      {PTP2_STATE_DISABLED, PTP2_PORTEV_DESIGNATED_ENABLED, PTP2_STATE_INITIALIZING, PTP2_STATE_INITIALIZING},
      {PTP2_STATE_SLAVE, PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.state) << " " << c.event);
    EXPECT_EQ(lookupTransition(false, c.state, c.event), c.full);
    EXPECT_EQ(lookupTransition(true, c.state, c.event), c.slaveOnly);
  }
}

TEST_F(FsmFixture, InitializeInSlaveRunsTheSlaveExit) {
  force(PTP2_STATE_SLAVE);
  env().slaveActive = 1;
  port()->parentAnnounce = testing::announceMessage(testing::AnnounceFields{});
  fake.clock.drift.synchronized = 1;
  // Emptied so that only the write of the SLAVE exit is left to compare: a stored drift of 0 gives
  // magnitude 0 with sign flag 1.
  fake.clock.drifts.clear();
  run(PTP2_PORTEV_INITIALIZE);
  EXPECT_EQ(state(), PTP2_STATE_INITIALIZING);
  EXPECT_EQ(port()->parentAnnounce.buffer, nullptr);
  EXPECT_EQ(fake.clock.drift.synchronized, 0);
  EXPECT_EQ(env().slaveActive, 0);
  EXPECT_EQ(timer(kTimerAnnounceReceipt).running, 0);
  EXPECT_EQ(fake.clock.drifts, (std::vector<testing::RecordingClock::Drift>{{0, 1}}));
}

TEST_F(FsmFixture, AReceiptTimeoutWhileListening) {
  for (bool only : {true, false}) {
    SCOPED_TRACE(only);
    force(PTP2_STATE_LISTENING);
    slaveOnly(only);
    env().parentDS.grandmasterPriority1 = 7;
    // A count almost run down, so the check below shows that going from LISTENING to LISTENING
    // really restarts the timer.
    timer(kTimerAnnounceReceipt).remaining = 3;
    run(PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES);
    if (only) {
      EXPECT_EQ(state(), PTP2_STATE_LISTENING);
      EXPECT_EQ(timer(kTimerAnnounceReceipt).remaining, timer(kTimerAnnounceReceipt).normalizedTimeout);
      EXPECT_EQ(env().parentDS.grandmasterPriority1, 7);
    } else {
      // M1/M2: the own clock is its own parent again.
      EXPECT_EQ(state(), PTP2_STATE_MASTER);
      EXPECT_EQ(env().parentDS.grandmasterPriority1, 255);
      EXPECT_EQ(timer(kTimerSync).running, 1);
      EXPECT_EQ(timer(kTimerAnnounce).running, 1);
    }
  }
}

TEST_F(FsmFixture, AReceiptTimeoutInSlaveOnlySlaveDropsTheParentRecordAndStays) {
  testing::AnnounceFields gm;
  // The list entry and the parent identity come from the same sender, so re-entering SLAVE finds
  // the record to drop. slaveOnly is not set here, so the expected SLAVE state rests on the
  // fixture starting up as slave-only.
  PTP2_Port_T_addForeignMaster(port(), testing::foreignMaster(gm, 2));
  PTP2_Message parent = testing::announceMessage(gm);
  env().parentDS.parentPortIdentity = announceSender(parent);
  PTP2_Message_free(&parent);
  PTP2_Message_free(&port()->parentAnnounce);
  force(PTP2_STATE_SLAVE);
  run(PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES);
  EXPECT_EQ(state(), PTP2_STATE_SLAVE);
  EXPECT_EQ(PTP2_List_T_isEmpty(&port()->foreignMasters), 1);
  EXPECT_EQ(timer(kTimerAnnounceReceipt).running, 1);
}

TEST_F(FsmFixture, AMasterChangeInSlaveCountsALostAnnounceOnlyWhenSlaveOnly) {
  for (bool only : {true, false}) {
    SCOPED_TRACE(only);
    slaveOnly(only);
    force(PTP2_STATE_SLAVE);
    port()->gm.lostAnnounceEvents = 0;
    run(PTP2_PORTEV_MASTER_CHANGED);
    EXPECT_EQ(state(), PTP2_STATE_UNCALIBRATED);
    EXPECT_EQ(port()->gm.lostAnnounceEvents, only ? 1 : 0);
  }
}

TEST_F(FsmFixture, QualificationOnTheWayToMaster) {
  slaveOnly(false);
  force(PTP2_STATE_LISTENING);
  // A value of 0 posts the qualification timeout at once, so a single run goes through PRE_MASTER
  // to MASTER.
  run(PTP2_PORTEV_RECOM_MASTER, 0);
  EXPECT_EQ(state(), PTP2_STATE_MASTER);

  force(PTP2_STATE_LISTENING);
  port()->portDS.logAnnounceInterval = 1;
  // Two announce intervals of 2000 ms each give the 4000 ms checked below.
  run(PTP2_PORTEV_RECOM_MASTER, 2);
  EXPECT_EQ(state(), PTP2_STATE_PRE_MASTER);
  EXPECT_EQ(timer(kTimerQualification).timeout, 4000u);
  EXPECT_EQ(timer(kTimerQualification).running, 1);
  run(PTP2_PORTEV_QUALIFICATION_TIMEOUT_EXPIRES);
  EXPECT_EQ(state(), PTP2_STATE_MASTER);
  EXPECT_EQ(timer(kTimerQualification).running, 0);

  messaging.calls.clear();
  run(PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES);
  run(PTP2_PORTEV_ANNOUNCE_INTERVAL_TIMEOUT_EXPIRES);
  EXPECT_EQ(messaging.calls, (std::vector<std::string>{"txSync", "txAnnounce"}));
}

TEST_F(FsmFixture, LeasesAreRenewedOnlyFromSlaveWithEndToEndDelay) {
  port()->gm.logInterval[kGmSync] = -4;
  port()->gm.duration[kGmSync] = 946080000;
  struct Case {
    std::uint8_t state;
    std::uint8_t mechanism;
    bool renewed;
  };
  for (const Case& c : {Case{PTP2_STATE_SLAVE, PTP2_DELAY_E2E, true}, Case{PTP2_STATE_SLAVE, PTP2_DELAY_P2P, false},
                        Case{PTP2_STATE_UNCALIBRATED, PTP2_DELAY_E2E, false}}) {
    SCOPED_TRACE(::testing::Message() << int(c.state) << " " << int(c.mechanism));
    messaging.calls.clear();
    force(c.state);
    port()->portDS.delayMechanism = c.mechanism;
    run(PTP2_PORTEV_SYNC_LEASE);
    // The request string holds message type, log interval and duration. Comparing with the exact
    // text and then testing for emptiness also catches a wrong request in the cases that should
    // send none.
    EXPECT_EQ(messaging.calls == std::vector<std::string>{"request 0 -4 946080000"}, c.renewed);
    EXPECT_EQ(messaging.calls.empty(), !c.renewed);
  }
}

TEST_F(FsmFixture, TheForeignMasterCheckRunsInEveryState) {
  // DISABLED has no in-state action, so the list can only be emptied by the check that
  // processEvent runs before it looks at the state.
  force(PTP2_STATE_DISABLED);
  PTP2_Port_T_addForeignMaster(port(), testing::foreignMaster(testing::AnnounceFields{}, 1));
  run(PTP2_PORTEV_CHECK_FOREIGN_MASTER_LIST);
  EXPECT_EQ(PTP2_List_T_isEmpty(&port()->foreignMasters), 1);
  EXPECT_EQ(state(), PTP2_STATE_DISABLED);
}

}  // namespace
}  // namespace probe
