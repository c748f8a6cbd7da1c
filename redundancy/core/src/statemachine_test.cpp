/*
 * Checks the state machine against a fake card that records the FPGA, role, port and alarm calls
 * as text. Most state rules are covered by one table that runs a single step per row and compares
 * the next state, the exact call sequence, the switchover counters and two request flags. The
 * remaining tests run several steps on one object, because retries, start-up length and reminders
 * depend on counters kept between steps. Apart from the slot wait test they call step() without
 * start(), so the state is whatever the block holds.
 */
#include "redundancy/statemachine.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kit/log_capture.h"
#include "platform/clock.h"
#include "test_card.h"

namespace hsbd {
namespace {

// Joining the calls into one string makes a comparison cover order and number as well as content:
// a missing, extra or swapped call fails the test.
std::string joined(const Calls& calls) {
  std::string out;
  for (const std::string& c : calls) {
    out += (out.empty() ? "" : "; ") + c;
  }
  return out;
}

// Port 0 serves PTP, port 1 NTP, both enabled, not bonded.
struct SmCard : TestCard {
  SmCard() {
    b.set_byte(kRedundancy, 1);
    b.set_byte(kInterfaceEnable, 1);
    b.set_byte(kInterfaceEnable + 1, 1);
    b.set_byte(kPacketService, 0);
    b.set_byte(kPacketService + 1, 2);
  }
};

// The fields are client, instance and role. Instance 2 is port 0 and instance 3 is port 1; role 0
// is active and 1 standby.
constexpr const char* kPushActive = "synce 2 0; ptp 2 0; synce 3 0; ntp 3 0";
constexpr const char* kPushStandby = "synce 2 1; ptp 2 1; synce 3 1; ntp 3 1";
// Six orders instead of four, since order_all_standby() addresses both packet daemons on each port
// regardless of its service.
constexpr const char* kAllStandby = "synce 2 1; ptp 2 1; ntp 2 1; synce 3 1; ptp 3 1; ntp 3 1";

// Empty parts are dropped so that they leave no stray separator in the expected text.
std::string seq(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!p.empty()) {
      out += (out.empty() ? "" : "; ") + p;
    }
  }
  return out;
}

// The expected strings fix the order of the side effects too. In become_active the roles come
// before transmission is switched on, while in lose_activity transmission goes off before the
// roles change.
TEST(StateMachine, TransitionTable) {
  const std::string tx_on = "tx eth2 1; tx eth3 1";
  const std::string tx_off = "tx eth2 0; tx eth3 0";
  const std::string become_active = seq({kPushActive, tx_on, "led 3", "event 50/0 1"});
  const std::string lose_activity = seq({tx_off, kPushStandby, "led 0", "event 51/0 1"});
  // The fields from status to pending are the inputs, and those from next onwards are the expected
  // results. A row with calls set to an empty string demands that the step does nothing outside
  // the block.
  struct Case {
    const char* what;
    std::uint8_t state;
    std::uint32_t status;
    std::uint8_t failed, disable, ready, manual, allow, peer_rb, rb_card;
    int pending;
    std::uint8_t next;
    std::string calls;
    std::uint32_t auto_sw, manu_sw, rb_sw;
    std::uint8_t manual_after, own_rb_after;
  };
  constexpr std::uint32_t A = kActive;
  constexpr std::uint32_t F = kHardwareFault;
  // clang-format off
  const Case cases[] = {
      {"init, active", 0, A, 0, 0, 0, 0, 0, 0, 0, 0, 2, seq({"fpga 6 1", become_active}), 0, 0, 0, 0, 0},
      {"init, standby", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
       seq({"fpga 6 1", tx_off, kPushStandby, "led 0", "event 50/0 0"}), 0, 0, 0, 0, 0},
      {"standby, commanded active", 1, A, 0, 0, 1, 0, 0, 0, 0, 0, 2, seq({"fpga 6 1", become_active}), 0, 0, 0, 0, 0},
      {"standby, ready", 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, "fpga 6 1; fpga 7 1; led 0", 0, 0, 0, 0, 0},
      {"standby, ready rubidium card", 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, "fpga 6 1; fpga 7 1; led 0", 0, 0, 0, 0, 1},
      {"standby, waiting", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, "fpga 6 1", 0, 0, 0, 0, 0},
      {"standby, push pending", 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, seq({"fpga 6 1", kPushStandby}), 0, 0, 0, 0, 0},
      {"standby, hardware fault", 1, F, 0, 0, 0, 0, 0, 0, 0, 0, 7,
       seq({"fpga 6 0", "event 84/0 1", tx_off, kPushStandby}), 0, 0, 0, 0, 0},
      {"standby, failed", 1, A, 1, 0, 0, 0, 0, 0, 0, 0, 7, seq({"fpga 6 0", tx_off, kPushStandby}), 0, 0, 0, 0, 0},
      {"standby, disabled", 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 8, seq({"fpga 6 0", tx_off, kPushStandby}), 0, 0, 0, 0, 0},
      {"warm-up, activity lost", 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, seq({"fpga 6 1", lose_activity}), 0, 0, 0, 0, 0},
      {"warm-up, manual request dropped", 3, A, 0, 0, 0, 1, 2, 0, 0, 0, 3, "fpga 6 1", 0, 0, 0, 0, 0},
      {"warm-up, push pending", 3, A, 0, 0, 0, 0, 0, 0, 0, 1, 3, seq({"fpga 6 1", kPushActive}), 0, 0, 0, 0, 0},
      {"warm-up, ready", 3, A, 0, 0, 1, 0, 0, 0, 0, 0, 6, "fpga 6 1; fpga 7 1", 0, 0, 0, 0, 0},
      {"warm-up, hardware fault", 3, A | F, 0, 0, 0, 0, 0, 0, 0, 0, 7,
       seq({kAllStandby, tx_off, kPushStandby, "fpga 6 0", "fpga 8", "led 0", "event 51/0 1", "event 84/0 1"}),
       0, 0, 0, 0, 0},
      {"warm-up, disabled", 3, A, 0, 2, 0, 0, 0, 0, 0, 0, 8,
       seq({kAllStandby, tx_off, kPushStandby, "fpga 6 0", "fpga 8", "led 0", "event 51/0 1"}), 0, 0, 0, 0, 0},
      {"standby ready, commanded active", 4, A, 0, 0, 1, 0, 0, 0, 1, 0, 5, seq({"fpga 6 1", become_active}),
       0, 0, 0, 0, 0},
      {"standby ready, waiting", 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, "fpga 6 1", 0, 0, 0, 0, 1},
      {"standby ready, failed", 4, 0, 1, 0, 1, 0, 0, 0, 1, 0, 7,
       seq({"fpga 6 0", "fpga 7 0", tx_off, kPushStandby}), 0, 0, 0, 0, 0},
      {"active ready, stay", 6, A, 0, 0, 1, 0, 0, 0, 0, 0, 6, "fpga 6 1", 0, 0, 0, 0, 0},
      {"active ready, no preference", 6, A, 0, 0, 1, 0, 1, 0, 0, 0, 6, "fpga 6 1", 0, 0, 0, 0, 0},
      {"active ready, must switch", 6, A, 0, 0, 1, 0, 2, 0, 0, 0, 6, "fpga 6 1; fpga 8", 1, 0, 0, 0, 0},
      {"active ready, manual not allowed", 6, A, 0, 0, 1, 1, 0, 0, 0, 0, 6, "fpga 6 1", 0, 0, 0, 0, 0},
      {"active ready, manual", 6, A, 0, 0, 1, 1, 1, 1, 0, 0, 6, "fpga 6 1; fpga 8", 0, 1, 0, 0, 0},
      {"active ready, rubidium peer", 6, A, 0, 0, 1, 0, 1, 1, 0, 0, 6, "fpga 6 1; fpga 8", 0, 0, 1, 0, 0},
      {"active ready, rubidium peer, stay", 6, A, 0, 0, 1, 0, 0, 1, 0, 0, 6, "fpga 6 1", 0, 0, 0, 0, 0},
      {"active ready, push pending", 6, A, 0, 0, 1, 0, 0, 0, 0, 1, 6, seq({"fpga 6 1", kPushActive}), 0, 0, 0, 0, 0},
      {"active ready, activity lost", 6, 0, 0, 0, 1, 0, 2, 0, 0, 0, 4, lose_activity, 0, 0, 0, 0, 0},
      {"active ready, hardware fault", 6, A | F, 0, 0, 1, 0, 0, 0, 0, 0, 7,
       seq({kAllStandby, tx_off, "fpga 6 0", "fpga 7 0", "fpga 8", "led 0", "event 51/0 1", "event 84/0 1"}),
       0, 0, 0, 0, 0},
      {"failed", 7, A, 1, 0, 1, 0, 2, 0, 0, 1, 7, "", 0, 0, 0, 0, 0},
      {"disabled", 8, 0, 0, 2, 0, 0, 0, 0, 0, 0, 8, "", 0, 0, 0, 0, 0},
      {"disable withdrawn", 8, A, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A new card for each row keeps counters, recorded calls and flags from leaking into the next
    // one.
    SmCard card;
    card.fake.status = c.status;
    card.b.set_byte(kState, c.state);
    card.b.set_byte(kFailed, c.failed);
    card.b.set_byte(kCardDisable, c.disable);
    card.b.set_byte(kReady, c.ready);
    card.b.set_byte(kManualSwitchover, c.manual);
    card.b.set_byte(kSwitchoverAllowed, c.allow);
    card.b.set_byte(kPeerRubidiumRequest, c.peer_rb);
    card.b.set_byte(kRubidiumCard, c.rb_card);
    // State 4 starts with the request raised, so its rows can tell whether the step withdraws it.
    // It stays 1 while waiting and becomes 0 on takeover or failure.
    card.b.set_byte(kOwnRubidiumRequest, c.state == 4 ? 1 : 0);
    card.h.push_pending.store(c.pending);
    // The machine is built after the block is filled and start() is not called, as that would put
    // the state back to RD_INIT.
    StateMachine sm(card.h);
    sm.step();
    EXPECT_EQ(sm.state(), c.next) << c.what;
    EXPECT_EQ(joined(card.fake.calls()), c.calls) << c.what;
    EXPECT_EQ(card.b.word(kAutoSwitchCount), c.auto_sw) << c.what;
    EXPECT_EQ(card.b.word(kManualSwitchCount), c.manu_sw) << c.what;
    EXPECT_EQ(card.b.word(kRubidiumSwitchCount), c.rb_sw) << c.what;
    EXPECT_EQ(card.b.byte(kManualSwitchover), c.manual_after) << c.what;
    EXPECT_EQ(card.b.byte(kOwnRubidiumRequest), c.own_rb_after) << c.what;
  }
}

// State 6 is a telling choice: with a status word of 0 taken at face value, the step would have
// given up activity. Instead the state is kept and no call is recorded.
TEST(StateMachine, UnreadableStatusSkipsTheStep) {
  kit::LogCapture log;
  SmCard card;
  card.fake.failing_requests = {kReqStatus};
  card.b.set_byte(kState, RD_ACT_READY);
  StateMachine sm(card.h);
  sm.step();
  EXPECT_EQ(sm.state(), RD_ACT_READY);
  EXPECT_TRUE(card.fake.calls().empty());
  EXPECT_TRUE(log.contains("run_statemachine: read FPGA failed"));
}

// The bonded rows show that the enable bytes and the second service byte are ignored. With
// services 0 and 2, for example, instance 255 receives SyncE and PTP orders but none for NTP. The
// state argument 2 has no effect on the calls.
TEST(StateMachine, RolePushFollowsBondingAndService) {
  struct Case {
    std::uint8_t bonding;
    std::uint8_t enable0, enable1;
    std::uint8_t service0, service1;
    const char* calls;
  };
  // clang-format off
  const Case cases[] = {
      {0, 1, 1, 0, 2, "synce 2 0; ptp 2 0; synce 3 0; ntp 3 0"},
      {0, 1, 1, 1, 3, "synce 2 0; synce 3 0"},  // two probes: SyncE only
      {0, 0, 1, 0, 0, "synce 3 0; ptp 3 0"},
      {0, 0, 0, 0, 0, ""},
      {1, 0, 0, 0, 2, "synce 255 0; ptp 255 0"},
      {1, 1, 1, 2, 0, "synce 255 0; ntp 255 0"},
      {1, 1, 1, 3, 0, "synce 255 0"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SmCard card;
    card.b.set_byte(kBonding, c.bonding);
    card.b.set_byte(kInterfaceEnable, c.enable0);
    card.b.set_byte(kInterfaceEnable + 1, c.enable1);
    card.b.set_byte(kPacketService, c.service0);
    card.b.set_byte(kPacketService + 1, c.service1);
    EXPECT_EQ(set_daemon_card_state(card.h, 2, true), 0);
    EXPECT_EQ(joined(card.fake.calls()), c.calls);
  }
}

// Follows one refusal through four steps: the first push fails, the second is repeated and fails
// again, the third succeeds, and the fourth no longer pushes.
TEST(StateMachine, RefusedPushIsRetriedEveryStep) {
  kit::LogCapture log;
  SmCard card;
  card.fake.refusing_roles = {"ntp"};
  StateMachine sm(card.h);
  sm.step();  // 0 -> 1
  EXPECT_EQ(card.h.push_pending.load(), 1);
  // The log names state 0 although the step ends in state 1, because the push is made before the
  // transition.
  EXPECT_TRUE(log.contains("Set daemon card state failed in hsbd state 0"));
  card.fake.take_calls();
  sm.step();
  // The full standby push is expected here, including the SyncE and PTP orders that had already
  // been accepted.
  EXPECT_EQ(joined(card.fake.take_calls()), seq({"fpga 6 1", kPushStandby}));
  card.fake.refusing_roles.clear();
  sm.step();
  EXPECT_EQ(card.h.push_pending.load(), 0);
  card.fake.take_calls();
  // With nothing pending, a waiting standby card does no more than renew its healthy flag.
  sm.step();
  EXPECT_EQ(joined(card.fake.take_calls()), "fpga 6 1");
}

// Steps until the state leaves `from`; the announcements made on the way, by step number.
std::vector<int> steps_in(StateMachine& sm, SmCard& card, std::uint8_t from, int& steps) {
  std::vector<int> announced;
  steps = 0;
  // The limit of 1000 keeps a state that is never left from hanging the test. The step that leaves
  // the state is included in the count.
  while (sm.state() == from && steps < 1000) {
    card.fake.take_calls();
    sm.step();
    ++steps;
    for (const std::string& c : card.fake.calls()) {
      if (c.rfind("arp ", 0) == 0) {
        announced.push_back(steps);
        // One entry per step is enough, even when both ports announce themselves in it.
        break;
      }
    }
  }
  return announced;
}

// The counter is 7 after seven steps, which is the first value above 6, so the eighth step is the
// first to announce. It reaches 15 on the fifteenth step and ends the period.
TEST(StateMachine, ActiveAtStartWarmsUpUntilReady) {
  SmCard card;
  card.fake.status = kActive;
  StateMachine sm(card.h);
  sm.step();
  ASSERT_EQ(sm.state(), RD_ACT_START);
  int steps = 0;
  // The start-up period: 15 steps, announcing from the 8th.
  EXPECT_EQ(steps_in(sm, card, RD_ACT_START, steps), (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(steps, 15);
  ASSERT_EQ(sm.state(), RD_ACT_WARMUP);
  std::vector<int> warmup;
  // Going on to 130 steps shows that the card waits in warm-up without a time limit while it is
  // not ready.
  for (int s = 1; s <= 130; ++s) {
    card.fake.take_calls();
    sm.step();
    if (joined(card.fake.calls()).find("arp") != std::string::npos) {
      warmup.push_back(s);
    }
  }
  EXPECT_EQ(warmup, (std::vector<int>{30, 60, 90, 120}));
  EXPECT_EQ(sm.state(), RD_ACT_WARMUP);
  card.b.set_byte(kReady, 1);
  sm.step();
  EXPECT_EQ(sm.state(), RD_ACT_READY);
}

// The first step leads from init to standby and the second to standby ready, since kReady is set
// from the beginning. After the start-up period the card goes straight to state 6, not through
// state 3.
TEST(StateMachine, ReadyStandbyTakesOverWithoutWarmUp) {
  SmCard card;
  card.b.set_byte(kReady, 1);
  StateMachine sm(card.h);
  sm.step();
  sm.step();
  ASSERT_EQ(sm.state(), RD_STBY_READY);
  card.fake.status = kActive;
  sm.step();
  ASSERT_EQ(sm.state(), RD_ACT_START_READY);
  int steps = 0;
  steps_in(sm, card, RD_ACT_START_READY, steps);
  EXPECT_EQ(steps, 15);
  EXPECT_EQ(sm.state(), RD_ACT_READY);
}

TEST(StateMachine, ManyAnnouncedInterfacesShortenTheStartUp) {
  // For 100 the counter goes 7, 9, 11, 13, 15 and ends at step 11. For 99 the integer division
  // gives 0, so the length stays at 15.
  struct Case {
    int announced;  // per interface
    int steps;
  };
  // From the 8th step each step adds 1 + announced / 100 (a failure adds 1).
  const Case cases[] = {{-1, 15}, {0, 15}, {99, 15}, {100, 11}, {250, 10}};
  for (const Case& c : cases) {
    SmCard card;
    // Without bonding both ports would announce and their results would be added, so 99 per
    // interface would already make 198 and shorten the period.
    card.b.set_byte(kBonding, 1);  // one announcement a step
    card.fake.arp_result = c.announced;
    card.fake.status = kActive;
    StateMachine sm(card.h);
    sm.step();
    int steps = 0;
    steps_in(sm, card, RD_ACT_START, steps);
    EXPECT_EQ(steps, c.steps) << c.announced;
  }
}

// The fault is set right after the card enters state 2, yet the period runs to its end. The first
// warm-up step then finds the card unhealthy and moves it to RD_FAILED.
TEST(StateMachine, HardwareFaultDuringStartUpActsAfterIt) {
  SmCard card;
  card.fake.status = kActive;
  StateMachine sm(card.h);
  sm.step();
  card.fake.status = kActive | kHardwareFault;
  int steps = 0;
  steps_in(sm, card, RD_ACT_START, steps);
  EXPECT_EQ(sm.state(), RD_ACT_WARMUP);
  sm.step();
  EXPECT_EQ(sm.state(), RD_FAILED);
}

// The second step in RD_DISABLED proves that the state holds while the disable byte is set.
// Clearing the byte leads to RD_INIT first, so the card takes its role afresh from the status word
// one step later.
TEST(StateMachine, DisableAndEnableGoesThroughInit) {
  SmCard card;
  StateMachine sm(card.h);
  sm.step();
  ASSERT_EQ(sm.state(), RD_STBY);
  card.b.set_byte(kCardDisable, 2);
  sm.step();
  EXPECT_EQ(sm.state(), RD_DISABLED);
  sm.step();
  EXPECT_EQ(sm.state(), RD_DISABLED);
  card.b.set_byte(kCardDisable, 0);
  sm.step();
  EXPECT_EQ(sm.state(), RD_INIT);
  sm.step();
  EXPECT_EQ(sm.state(), RD_STBY);
}

// The second and third rows each lack one of the two bits, which shows that neither alone causes
// the wait.
TEST(StateMachine, CardInSlotIoc2WaitsForItsPeer) {
  struct Case {
    std::uint32_t status;
    std::int64_t waited_ms;
  };
  const Case cases[] = {
      {kSlotIoc2 | kPeerPresent, 60000},
      {kSlotIoc2, 0},
      {kPeerPresent, 0},
  };
  for (const Case& c : cases) {
    // The virtual clock lets the 60000 ms pass in test time, and the scoped object must exist
    // before start() sleeps.
    plat::VirtualClock clock;
    plat::ScopedClock scoped(clock);
    SmCard card;
    card.fake.status = c.status;
    // A state other than RD_INIT is stored first, so the later check proves that start() resets
    // it.
    card.b.set_byte(kState, RD_ACT_READY);
    StateMachine sm(card.h);
    const std::int64_t before = plat::mono_ms();
    ASSERT_TRUE(sm.start());
    EXPECT_EQ(plat::mono_ms() - before, c.waited_ms);
    EXPECT_EQ(sm.state(), RD_INIT);
    // Darkening the LED is the one recorded call; roles and ports are left to the first step.
    EXPECT_EQ(card.fake.calls(), Calls{"led 0"});
  }
}

}  // namespace
}  // namespace hsbd
