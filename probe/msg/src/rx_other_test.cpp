// Announce (parent, grandmaster change, foreign masters), Delay_Req and the peer-delay messages.
#include <gtest/gtest.h>

#include <algorithm>

#include "msg_fixture.h"
#include "probe/ptp_messages.h"

namespace probe::testing {
namespace {

// Type 11 at exactly 64 octets is the shortest Announce the handler takes; ShortAnnounceIsDropped
// shortens it by one octet. Only the source, sequenceId and stepsRemoved vary between the tests.
Frame announce(const std::uint8_t* source, std::uint16_t s, std::uint16_t stepsRemoved = 0) {
  Frame f;
  f.type = 11;
  f.length = 64;
  f.source = source;
  f.sequenceId = s;
  f.logInterval = 1;
  f.stepsRemoved = stepsRemoved;
  return f;
}

// Walks the port's list and compares the eight identity octets only, not the port number. The
// result points into the list's own node, and is nullptr when the master has no record.
PTP2_ForeignMasterDS_T* foreignMaster(PTP2_Port_T& port, const std::uint8_t* identity) {
  for (PTP2_ListNode_T* node = port.foreignMasters.head; node != nullptr; node = node->next) {
    auto* r = reinterpret_cast<PTP2_ForeignMasterDS_T*>(node->data);
    if (std::memcmp(r->clockIdentity, identity, 8) == 0) {
      return r;
    }
  }
  return nullptr;
}

class Announces : public MsgFixture {};

// The first Announce comes from the followed master and becomes the parent Announce; its
// stepsRemoved of 0 gives 1 in the current data set. The second comes from another master and must
// tear the client down once.
TEST_F(Announces, ParentAnnounceThenOneGrandmasterChange) {
  follow();
  gm().clientRamOffset = 0x100;  // the engine holds the grandmaster's client
  receive(announce(kMaster, 1));
  ASSERT_NE(port().parentAnnounce.buffer, nullptr);
  EXPECT_EQ(port().timers[kTimerAnnounceReceipt].running, 1);
  EXPECT_EQ(env().currentDS.stepsRemoved, 1);
  EXPECT_EQ(port().foreignMasters.head, nullptr);
  EXPECT_TRUE(fake.flags.masterRequests.empty());
  EXPECT_EQ(messaging.process.grandmasterAnnounceSeen, 1);

  // Baselines, because the setup and the first Announce may already have counted; the checks below
  // look at the increase caused by the second Announce alone.
  const int resets = fake.measurement.resets;
  const int stores = fake.stack.timestampInits;
  // Emptied so that the exact comparison below sees only the calls made for the other master.
  fake.engine.calls.clear();
  receive(announce(kOtherMaster, 1));
  EXPECT_EQ(fake.engine.calls, (std::vector<std::string>{"clientRemove", "resetTxTimestampCache"}));
  EXPECT_EQ(fake.measurement.resets, resets + 1);
  EXPECT_EQ(fake.stack.timestampInits, stores + 1);
  // The Announce handler asks for the grandmaster again, and so does the analyser now that the
  // engine holds no client.
  EXPECT_EQ(fake.flags.masterRequests, (std::vector<int>{1, 1}));
  EXPECT_EQ(messaging.process.grandmasterAnnounceSeen, 0);
  PTP2_PortEvent_T event;
  ASSERT_EQ(PTP2_Port_T_getEvent(&port(), &event), 1);
  EXPECT_EQ(event.number, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES);
  ASSERT_NE(foreignMaster(port(), kOtherMaster), nullptr);

  // Until the parent is heard again, further foreign Announces only feed the list.
  gm().clientRamOffset = 0x100;
  // The client offset is set again first, so a second teardown could not be missed merely because
  // no client was held. The record began at announceCount 0 with sequenceId 1, hence 2 makes it 1.
  receive(announce(kOtherMaster, 2));
  EXPECT_EQ(fake.measurement.resets, resets + 1);
  EXPECT_EQ(foreignMaster(port(), kOtherMaster)->announceCount, 1);
}

// The steps build on one another through a single record, so their order matters. Going from 11 to
// 65533 counts as newer, and so does 2 after 65533, while 1 after 2 does not: neither a plain
// greater-than nor a signed 16-bit difference gives all of these results.
TEST_F(Announces, ForeignMasterKeepsOnlyNewerAnnounces) {
  follow(PTP2_STATE_LISTENING);
  struct Step {
    const char* what;
    std::uint16_t sequenceId;
    std::uint16_t stepsRemoved;
    std::uint8_t count;  // announceCount afterwards
  };
  const Step steps[] = {
      {"new master: a record", 10, 0, 0}, {"newer", 11, 0, 1},    {"same sequenceId: older", 11, 0, 1},
      {"stepsRemoved 255", 12, 255, 1},   {"65533", 65533, 0, 2}, {"2 after 65533: wrap", 2, 0, 3},
      {"1 after 2: older", 1, 0, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    receive(announce(kOtherMaster, s.sequenceId, s.stepsRemoved));
    PTP2_ForeignMasterDS_T* r = foreignMaster(port(), kOtherMaster);
    // Stops the test here, since the next line dereferences the record.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->announceCount, s.count);
  }
  // An unknown master with stepsRemoved 255 still gets a record.
  receive(announce(kMaster, 1, 255));
  EXPECT_NE(foreignMaster(port(), kMaster), nullptr);
  EXPECT_EQ(port().timers[kTimerForeignMasterCheck].running, 1);
}

// In UNCALIBRATED the followed master restarts the timer, in PASSIVE only the recorded passive
// master does, and in LISTENING the Announce leaves it stopped.
TEST_F(Announces, ReceiptTimerRestartedByTheMasterOfTheState) {
  struct Case {
    std::uint8_t state;
    const std::uint8_t* source;
    std::uint8_t restarted;
  };
  const Case cases[] = {
      {PTP2_STATE_UNCALIBRATED, kMaster, 1}, {PTP2_STATE_UNCALIBRATED, kOtherMaster, 0},
      {PTP2_STATE_PASSIVE, kOtherMaster, 1},  // the master recorded when the port became PASSIVE
      {PTP2_STATE_PASSIVE, kMaster, 0},      {PTP2_STATE_LISTENING, kMaster, 0},
  };
  // The port identity is ten octets: eight of clock identity, then the port number with the high
  // octet first, here 1.
  std::memcpy(port().passiveMasterPortIdentity, kOtherMaster, 8);
  port().passiveMasterPortIdentity[8] = 0;
  port().passiveMasterPortIdentity[9] = 1;
  // Runs on across the cases, so that no Announce repeats an earlier sequenceId and gets ignored
  // for that reason.
  std::uint16_t s = 1;
  for (const Case& c : cases) {
    // The int conversions print the octets as numbers instead of characters; the second identity
    // octet is enough to tell the two masters apart.
    SCOPED_TRACE(::testing::Message() << int{c.state} << " " << int{c.source[1]});
    follow(c.state);
    // Stopped after follow(), so a running timer afterwards can only come from the Announce.
    PTP2_Timer_T_stop(&port().timers[kTimerAnnounceReceipt]);
    receive(announce(c.source, s++));
    EXPECT_EQ(port().timers[kTimerAnnounceReceipt].running, c.restarted);
  }
}

TEST_F(Announces, ShortAnnounceIsDropped) {
  follow();
  Frame f = announce(kMaster, 1);
  f.length = 63;
  // The dropped message still returns 1; the drop shows only in the missing parent Announce and
  // the empty foreign master list.
  EXPECT_EQ(receive(f), 1);
  EXPECT_EQ(port().parentAnnounce.buffer, nullptr);
  EXPECT_EQ(port().foreignMasters.head, nullptr);
}

// Each test starts with one Pdelay_Req already sent, so that a response with sequenceId 1 has a
// request to answer. The sent list is then emptied.
class PeerDelay : public MsgFixture {
 protected:
  void SetUp() override {
    port().portDS.portState = PTP2_STATE_LISTENING;
    port().portDS.delayMechanism = PTP2_DELAY_P2P;
    PTP2_PTPMessages_T_txPdelayReq(layer());  // sequenceId 1
    fake.stack.sent.clear();
  }
  // The 0x02 bit announces a follow-up. In a two-step response the timestamp is t2, the time the
  // peer received the request; the follow-up brings t3.
  static Frame response(std::uint16_t s, bool twoStep, std::uint64_t seconds = 0, std::uint32_t ns = 0) {
    Frame f;
    f.type = 3;
    f.length = 54;
    f.sequenceId = s;
    f.flags0 = twoStep ? 0x02 : 0;
    f.seconds = seconds;
    f.nanoseconds = ns;
    return f;
  }
  static Frame followUp(std::uint16_t s, std::uint64_t seconds, std::uint32_t ns) {
    Frame f = response(s, false, seconds, ns);
    f.type = 10;
    return f;
  }
  // t1: the probe's Pdelay_Req left; t4: the response arrived.
  void storeTimes(std::uint16_t s, std::uint32_t t1ns, std::uint32_t t4ns) {
    // t1 is filed under the probe's own identity and port 1, as for a message it sent itself, and
    // t4 under the response's sequenceId. Both share second 100, so only the nanoseconds differ.
    fake.stack.storeTime(kOwnIdentity, 1, s, PTP2_Time_T{100, t1ns, 1});
    storeRx(s, 100, t4ns);
  }
  // The delay is kept in units of 1/65536 ns; the shift drops the fraction, so 327680000 reads as
  // 5000 ns.
  std::int64_t delayNs() { return port().portDS.peerMeanPathDelay >> 16; }
};

// One step: (11000 - 1000) / 2 = 5000 ns. Two steps: the peer's turnaround comes off first, (10000
// - 2000) / 2 = 4000 ns. The peer's times lie at second 200, which does not matter because only t3
// - t2 enters.
TEST_F(PeerDelay, OneStepAndTwoStepResponses) {
  storeTimes(1, 1000, 11000);
  receive(response(1, false));
  EXPECT_EQ(delayNs(), 5000);

  PTP2_PTPMessages_T_txPdelayReq(layer());  // sequenceId 2
  storeTimes(2, 1000, 11000);
  receive(response(2, true, 200, 100));  // t2
  receive(followUp(2, 200, 2100));       // t3: turnaround 2000 ns
  EXPECT_EQ(delayNs(), 4000);
  EXPECT_EQ(layer()->pdelay_resp_follow_up_received_, 1);
}

TEST_F(PeerDelay, OutdatedResponsesAndFollowUps) {
  // With these times a response to request 1 would give 5000 ns, so a delay of 0 shows that the
  // one for port 2 was not used.
  storeTimes(1, 1000, 11000);
  Frame otherPort = response(1, false);
  otherPort.requestingPort = 2;
  for (const Frame& f : {response(0, false), otherPort}) {
    receive(f);
  }
  EXPECT_EQ(port().portDS.peerMeanPathDelay, 0);
  // The stored response answers the last request; a follow-up of an older one is outdated.
  receive(response(1, true, 200, 100));
  receive(followUp(0, 200, 2100));
  EXPECT_EQ(port().portDS.peerMeanPathDelay, 0);
  EXPECT_EQ(layer()->pdelay_resp_follow_up_received_, 0);
}

// The first two-step response has no predecessor, so eleven in a row leave ten without their
// follow-up. The report sets the counter back to 0, and the twelfth response makes it 1 again.
TEST_F(PeerDelay, TenMissingFollowUpsAreReportedOnce) {
  PTP2_Debug_setMask(PTP2_DEBUG_INFO | PTP2_DEBUG_MESSAGES);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 11; ++i) {
    receive(response(1, true, 200, 100));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The mask outlives the test, so it is cleared again to keep later ones quiet.
  PTP2_Debug_setMask(0);
  const std::string trace = "PTP MSG: RX pdelay response: 10 consecutive pdelay response follow up packets missed\n";
  std::size_t count = 0;
  for (std::size_t at = out.find(trace); at != std::string::npos; at = out.find(trace, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(layer()->missed_pdelay_resp_follow_ups_, 0);
  receive(response(1, true, 200, 100));
  EXPECT_EQ(layer()->missed_pdelay_resp_follow_ups_, 1);
  storeTimes(1, 1000, 11000);
  // A follow-up that matches the stored response ends the run of misses.
  receive(followUp(1, 200, 2100));
  EXPECT_EQ(layer()->missed_pdelay_resp_follow_ups_, 0);
}

// Requests are answered: Delay_Req only in MASTER, Pdelay_Req in every running state.
TEST_F(MsgFixture, RequestsAnsweredByState) {
  struct Case {
    std::uint8_t state;
    std::uint8_t mechanism;
    std::uint8_t type;
    std::size_t answers;
  };
  // Type 1 is Delay_Req and type 2 Pdelay_Req. Each is answered only under its own delay
  // mechanism, so even a MASTER ignores Delay_Req when the mechanism is P2P.
  const Case cases[] = {
      {PTP2_STATE_MASTER, PTP2_DELAY_E2E, 1, 1},    {PTP2_STATE_SLAVE, PTP2_DELAY_E2E, 1, 0},
      {PTP2_STATE_LISTENING, PTP2_DELAY_E2E, 1, 0}, {PTP2_STATE_MASTER, PTP2_DELAY_P2P, 1, 0},
      {PTP2_STATE_LISTENING, PTP2_DELAY_P2P, 2, 1}, {PTP2_STATE_SLAVE, PTP2_DELAY_P2P, 2, 1},
      {PTP2_STATE_MASTER, PTP2_DELAY_P2P, 2, 1},    {PTP2_STATE_SLAVE, PTP2_DELAY_E2E, 2, 0},
  };
  std::uint16_t s = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.state} << " " << int{c.mechanism} << " " << int{c.type});
    port().portDS.portState = c.state;
    port().portDS.delayMechanism = c.mechanism;
    fake.stack.sent.clear();
    Frame f;
    f.type = c.type;
    f.length = c.type == 1 ? 44 : 54;
    f.sequenceId = s;
    // The receive time has to be stored first: PTP2_PTPMessages_T_txDelayResp sends nothing
    // without it, and the MASTER case would then count 0 answers.
    storeRx(s, 100, 1);
    receive(f);
    EXPECT_EQ(fake.stack.sent.size(), c.answers);
    ++s;
  }
}

}  // namespace
}  // namespace probe::testing
