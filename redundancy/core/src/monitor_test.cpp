/*
 * Drives Monitor::pass() directly on a simulated card and checks the status block, the recorded
 * calls and the log afterwards. No test really sleeps: time is the sum of the values that pass()
 * returns. The first pass of a new monitor only remembers the alarm mask and returns 200, so a
 * test needs a second pass before peer, heartbeat or readiness results appear. Each test changes
 * the fake's answers between passes to play out a fault or a recovery.
 */
#include "redundancy/monitor.h"

#include <gtest/gtest.h>

#include "kit/log_capture.h"
#include "test_card.h"

namespace hsbd {
namespace {

// A card whose peer is present with its link up, the management card present, time valid.
struct MonitorCard : TestCard {
  MonitorCard() {
    fake.status = kPeerPresent | kPeerReadyBit;
    fake.time_status = kTimeValidBit;
    b.set_byte(kRedundancy, 1);
    // Loop state 1 counts as not ready, which makes the monitor read parameter 2025 instead of
    // accepting the stored value.
    b.set_word(kLoopState, 1);
  }
  // Passes until `ms` of card time went by; the sleeps the monitor asked for.
  int run_for(Monitor& m, int ms) {
    // The total can overshoot: for 5000 ms it goes 200, 1200 and so on up to 5200, which is one
    // settling pass and five full ones.
    int t = 0;
    while (t < ms) {
      t += m.pass();
    }
    return t;
  }
};

TEST(Monitor, MaskIsUsedOnlyWhenTwoReadingsAgree) {
  MonitorCard card;
  Monitor m(card.h);
  card.fake.raised = {{19, 0}};
  EXPECT_EQ(m.pass(), 200);  // first reading of a new mask
  EXPECT_EQ(card.b.word(kOwnAlarmMask), 0u);
  EXPECT_EQ(m.pass(), 1000);
  EXPECT_EQ(card.b.word(kOwnAlarmMask), 1u << 6);
  // A mask that changes at every reading is never used.
  for (int i = 0; i < 10; ++i) {
    // Both sets differ from the settled {19, 0}, and from each other, so no two readings in a row
    // agree and each pass asks for the short wait.
    card.fake.raised = i % 2 == 0 ? std::set<std::pair<std::uint32_t, std::uint32_t>>{{19, 0}, {53, 0}}
                                  : std::set<std::pair<std::uint32_t, std::uint32_t>>{{19, 0}, {58, 0}};
    EXPECT_EQ(m.pass(), 200);
  }
  EXPECT_EQ(card.b.word(kOwnAlarmMask), 1u << 6);
}

TEST(Monitor, FailureIsLatched) {
  MonitorCard card;
  Monitor m(card.h);
  card.fake.raised = {{9, 0}};
  m.pass();
  // The second reading confirms the mask, and alarm 9 sets bit 4, a failure bit.
  m.pass();
  EXPECT_EQ(card.b.byte(kFailed), 1);
  card.fake.raised = {};
  m.pass();
  // Two more passes are needed for the empty mask to be accepted; only then does the test show
  // that the latch outlives the alarm.
  m.pass();
  EXPECT_EQ(card.b.word(kOwnAlarmMask), 0u);
  EXPECT_EQ(card.b.byte(kFailed), 1);
}

TEST(Monitor, BadAlarmReadingsKeepTheMask) {
  struct Case {
    bool summary_fails;
    std::uint32_t failing_query;
    const char* line;
  };
  // Id 999 is never queried, so the first row fails in the summary alone. In the second the
  // summary works and the query for alarm 7 fails before any bit is set, hence 0x0 in the log
  // line.
  const Case cases[] = {
      {true, 999, "Alarm summary error. ret: -1 len: 0\n"},
      {false, 7, "convert_alarm_to_sw_bitmask, error, 0x0"},
  };
  for (const Case& c : cases) {
    kit::LogCapture log;
    MonitorCard card;
    // A value the readings could not produce themselves, so it can only be there because the
    // monitor left it alone.
    card.b.set_word(kOwnAlarmMask, 0x40);
    Monitor m(card.h);
    card.fake.raised = {{7, 0}};
    card.fake.summary_fails = c.summary_fails;
    card.fake.failing_queries = {c.failing_query};
    // A failed reading waits the full second, unlike a new mask, which waits 200 ms.
    EXPECT_EQ(m.pass(), 1000);
    EXPECT_EQ(card.b.word(kOwnAlarmMask), 0x40u);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

TEST(Monitor, PeerAndReadinessFollowTheStatusWord) {
  MonitorCard card;
  Monitor m(card.h);
  card.fake.params[{2025, 0, 0}] = "4";
  card.fake.params[{1085, 0, 0}] = "1";
  m.pass();
  // The first pass ended at the mask; this one reaches the status word and the readiness reads.
  m.pass();
  EXPECT_EQ(card.b.byte(kPeerExists), 1);
  EXPECT_EQ(card.b.byte(kPeerReady), 1);
  EXPECT_EQ(card.b.byte(kReady), 1);
  card.fake.link = 0;  // eth1 down: the peer counts as absent
  m.pass();
  EXPECT_EQ(card.b.byte(kPeerExists), 0);
  // A negative link state must count as absent too, not just 0.
  card.fake.link = -1;
  card.fake.status = kPeerPresent;
  m.pass();
  EXPECT_EQ(card.b.byte(kPeerExists), 0);
  EXPECT_EQ(card.b.byte(kPeerReady), 0);
}

TEST(Monitor, Readiness) {
  struct Case {
    const char* what;
    std::uint32_t time_status;
    const char* loop_state;  // nullptr: the read fails
    const char* sync;
    std::uint8_t ready;
  };
  // One condition is spoiled in each row after the first. A null text leaves the parameter out, so
  // its read fails in every pass and the card must stay not ready.
  const Case cases[] = {
      {"all good", kTimeValidBit, "4", "1", 1},
      {"loop state 7", kTimeValidBit, "7", "1", 0},
      {"loop state 8", kTimeValidBit, "8", "1", 0},
      {"loop state 1", kTimeValidBit, "1", "1", 0},
      {"time not valid", 0, "4", "1", 0},
      {"not in sync", kTimeValidBit, "4", "0", 0},
      {"loop state unreadable", kTimeValidBit, nullptr, "1", 0},
      {"sync unreadable", kTimeValidBit, "4", nullptr, 0},
  };
  for (const Case& c : cases) {
    MonitorCard card;
    card.fake.time_status = c.time_status;
    if (c.loop_state != nullptr) {
      card.fake.params[{2025, 0, 0}] = c.loop_state;
    }
    if (c.sync != nullptr) {
      card.fake.params[{1085, 0, 0}] = c.sync;
    }
    Monitor m(card.h);
    // Several full passes, so a card that is not ready at the end was held back by the condition
    // and not by the settling of the mask.
    card.run_for(m, 5000);
    EXPECT_EQ(card.b.byte(kReady), c.ready) << c.what;
  }
}

TEST(Monitor, ReadyIsLatched) {
  MonitorCard card;
  card.fake.params[{2025, 0, 0}] = "4";
  card.fake.params[{1085, 0, 0}] = "1";
  Monitor m(card.h);
  card.run_for(m, 3000);
  ASSERT_EQ(card.b.byte(kReady), 1);
  // Both values would now prevent readiness, but they are no longer read once the card is ready.
  card.fake.time_status = 0;
  card.fake.params[{2025, 0, 0}] = "7";
  card.run_for(m, 3000);
  EXPECT_EQ(card.b.byte(kReady), 1);
}

// Heartbeats stop while the peer stays: event 67/1 after 12 checks, about 12 s, with 11 seconds
// counted missing; it clears once as many checks saw new heartbeats, or at once when the peer goes.
TEST(Monitor, MissedHeartbeats) {
  MonitorCard card;
  Monitor m(card.h);
  // Stands for a heartbeat from the peer by moving the counter that the monitor compares.
  auto beat = [&] { card.b.add(kHeartbeatCount); };
  m.pass();  // the mask settles
  int t = 0;
  for (int s = 1; s <= 11; ++s) {
    t += m.pass();
    EXPECT_FALSE(m.heartbeat_event_raised()) << s;
  }
  t += m.pass();
  EXPECT_EQ(t, 12000);
  EXPECT_TRUE(m.heartbeat_event_raised());
  // Twelve misses give 11, because the first one is not counted.
  EXPECT_EQ(card.b.word(kHeartbeatMissed), 11u);
  m.pass();  // stays at 12
  EXPECT_EQ(m.missed(), 12);
  auto events = card.fake.take_calls();
  // Thirteen checks without a heartbeat send the event once, since the raised flag suppresses a
  // repeat.
  EXPECT_EQ(std::count(events.begin(), events.end(), "event 67/1 1"), 1);
  // Eleven heartbeats bring the counter from 12 down to 1, which is not yet enough; the twelfth
  // reaches 0 and clears the event.
  for (int s = 0; s < 11; ++s) {
    beat();
    m.pass();
  }
  EXPECT_TRUE(m.heartbeat_event_raised());
  beat();
  m.pass();
  EXPECT_FALSE(m.heartbeat_event_raised());
  EXPECT_EQ(card.fake.take_calls(), Calls{"event 67/1 0"});

  // Raised again, then the peer goes away.
  card.run_for(m, 12000);
  EXPECT_TRUE(m.heartbeat_event_raised());
  card.fake.take_calls();
  // Clears the peer's presence bit. The counter is then reset at once instead of being worked off
  // one heartbeat at a time.
  card.fake.status = 0;
  m.pass();
  EXPECT_FALSE(m.heartbeat_event_raised());
  EXPECT_EQ(m.missed(), 0);
  EXPECT_EQ(card.fake.take_calls(), Calls{"event 67/1 0"});
}

TEST(Monitor, ConfigurationIsReadAgainWhenRedundancyChangesOrEvery300Passes) {
  struct Case {
    const char* what;
    std::uint8_t redundancy;
    std::uint8_t state;
    int own_slot;
    int card_index;
    const char* tx;  // what the ports were told
  };
  const Case cases[] = {
      {"redundancy off, slot IOC2", 0, 4, 1, 1, "1"},
      {"redundancy on, standby", 1, 1, 1, 0, "0"},
      {"redundancy on, standby ready", 1, 4, 1, 0, "0"},
      {"redundancy on, active", 1, 6, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    MonitorCard card;
    card.h.own_slot = c.own_slot;
    // The opposite of the block's value, so the very first pass sees a change and reads the
    // configuration.
    card.h.last_redundancy = static_cast<std::uint8_t>(1 - c.redundancy);
    card.b.set_byte(kRedundancy, c.redundancy);
    card.b.set_byte(kState, c.state);
    // Stored only under the row's card index, so a read with the other index would find nothing
    // and the expected bytes would not appear.
    card.fake.params[{1050, c.card_index, 0}] = "1";
    card.fake.params[{1011, c.card_index, 0}] = "0";
    card.fake.params[{1011, c.card_index, 1}] = "1";
    Monitor m(card.h);
    // One pass is enough here because the configuration is read before the alarm mask can end the
    // pass.
    m.pass();
    EXPECT_EQ(card.b.byte(kBonding), 1) << c.what;
    EXPECT_EQ(card.b.byte(kInterfaceEnable), 0) << c.what;
    EXPECT_EQ(card.b.byte(kInterfaceEnable + 1), 1) << c.what;
    // Stays empty for the active row, where the ports must receive no order at all.
    Calls want;
    if (c.tx != nullptr) {
      want = {std::string("tx eth2 ") + c.tx, std::string("tx eth3 ") + c.tx};
    }
    Calls got;
    for (const std::string& call : card.fake.take_calls()) {
      if (call.rfind("tx ", 0) == 0) {
        got.push_back(call);
      }
    }
    EXPECT_EQ(got, want) << c.what;
    // Unchanged: the next read is 300 passes later.
    card.b.set_byte(kBonding, 0);
    // These passes bring the counter to 299, one short of the limit, so the cleared bonding byte
    // must survive them and be restored by the next pass.
    for (int i = 0; i < 299; ++i) {
      m.pass();
    }
    EXPECT_EQ(card.b.byte(kBonding), 0) << c.what;
    m.pass();
    EXPECT_EQ(card.b.byte(kBonding), 1) << c.what;
  }
}

TEST(Monitor, OperatorRequestsAndTransferReplies) {
  struct Case {
    std::uint8_t garp;
    const char* arp;
  };
  // The row with 9 covers a value outside 1 to 3, which is treated like 3.
  const Case cases[] = {{1, "arp bond0"}, {2, "arp eth2"}, {3, "arp eth3"}, {9, "arp eth3"}};
  for (const Case& c : cases) {
    MonitorCard card;
    Monitor m(card.h);
    m.pass();
    // Drops whatever the settling pass recorded, so the comparison below sees one pass only.
    card.fake.take_calls();
    card.b.set_byte(kGratuitousArp, c.garp);
    // Port 1 is used to check the offsets: its flag is one byte after port 0's, and its counter is
    // four bytes further on, being a word.
    card.b.set_byte(kPtpStateReady + 1, 1);
    m.pass();
    // The order is part of the check: the transfer reply is sent before the ARP request is
    // handled.
    EXPECT_EQ(card.fake.take_calls(), (Calls{"peer 2/4 00010002000000000100", c.arp}));
    EXPECT_EQ(card.b.byte(kGratuitousArp), 0);
    EXPECT_EQ(card.b.byte(kPtpStateReady + 1), 0);
    EXPECT_EQ(card.b.word(kXferAcquired + 4), 1u);
  }
  // A reply the card-communication daemon did not take is sent again at the next pass.
  MonitorCard card;
  Monitor m(card.h);
  m.pass();
  card.fake.peer_result = -1;
  card.b.set_byte(kPtpStateReady, 1);
  m.pass();
  EXPECT_EQ(card.b.byte(kPtpStateReady), 1);
  m.pass();
  // Two passes made two attempts, and both are counted although neither was accepted.
  EXPECT_EQ(card.b.word(kXferAcquired), 2u);
}

}  // namespace
}  // namespace hsbd
