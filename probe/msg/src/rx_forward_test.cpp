// Sync, Follow_Up and Delay_Resp from the grandmaster: the samples, per-packet lines and lost-event
// counters that each received frame gives.
#include <gtest/gtest.h>

#include "msg_fixture.h"
#include "probe/ptp_messages.h"

namespace probe::testing {
namespace {

using Sample = FakeMeasurement::Sample;

// One row of the table below. The rows run in order against the same fixture, so lostSync is the
// running total after the row and depends on the sequenceIds before it.
struct ForwardStep {
  const char* what;
  Frame frame;
  // False on a Follow_Up row whose receive time was stored by the row of its Sync.
  bool stored;       // the receive time of the frame's sequenceId is in the store (t2 = 2000 s + 2500 ns)
  const char* line;  // the record sent, "" for none
  std::int32_t lostSync;
};

// t1 in a one-step Sync is 2000 s + 500 ns; flags0 = 0x02 sets the two-step flag, which leaves t1
// to the Follow_Up.
Frame sync(std::uint16_t s, std::uint8_t flags0 = 0, std::int64_t correction = 0) {
  Frame f;
  f.type = 0;
  f.sequenceId = s;
  f.flags0 = flags0;
  f.correction = correction;
  f.seconds = 2000;
  f.nanoseconds = 500;
  return f;
}

// Carries 700 ns instead of the Sync's 500, so a sample shows which of the two messages its t1
// came from.
Frame followUp(std::uint16_t s, std::int64_t correction = 0) {
  Frame f = sync(s, 0, correction);
  f.type = 8;
  f.nanoseconds = 700;
  return f;
}

class ForwardSamples : public MsgFixture {};

// The counter starts at -1 and the first Sync leaves it there. Sync 3 after 1 brings it to 0, the
// repeated Follow_Up adds two (gap, then no receive time) for 2, and 65535 after 5 makes 3. The
// step from 65535 to 0 is a normal successor and adds nothing.
TEST_F(ForwardSamples, EachSyncAndFollowUpGivesOneSampleAndLine) {
  follow();
  // clang-format off
  const ForwardStep steps[] = {
      {"one-step Sync 1: no gap from the start", sync(1), true,
       "f,00001,0000002000,000000500,0000002000,000002500,+0000000000,0001020304050607\n", -1},
      {"Sync 3 after 1: one gap", sync(3), true,
       "f,00003,0000002000,000000500,0000002000,000002500,+0000000000,0001020304050607\n", 0},
      {"-1.5 ns correction", sync(4, 0, static_cast<std::int64_t>(0xFFFFFFFFFFFE8000ull)), true,
       "f,00004,0000002000,000000500,0000002000,000002500,-0000000001,0001020304050607\n", 0},
      {"two-step Sync alone: nothing", sync(5, 0x02), true, "", 0},
      {"its Follow_Up: the sample", followUp(5), false,
       "f,00005,0000002000,000000700,0000002000,000002500,+0000000000,0001020304050607\n", 0},
      {"the same Follow_Up again: gap and no receive time", followUp(5), false, "", 2},
      {"Sync 65535 after 5: a gap", sync(65535), true,
       "f,65535,0000002000,000000500,0000002000,000002500,+0000000000,0001020304050607\n", 3},
      {"Sync 0 after 65535: none", sync(0), true,
       "f,00000,0000002000,000000500,0000002000,000002500,+0000000000,0001020304050607\n", 3},
  };
  // clang-format on
  std::vector<Sample> expectSamples;
  for (const ForwardStep& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.stored) {
      // The time has to be in the store before the frame arrives, because the frame looks it up
      // while it is handled.
      storeRx(step.frame.sequenceId, 2000, 2500);
    }
    // Only the lines are cleared per step; the samples pile up over the whole table and are
    // checked by index after the loop.
    fake.report.lines.clear();
    // The result is 1 for frames that give no sample too, so it says nothing about whether one was
    // taken.
    EXPECT_EQ(receive(step.frame), 1);
    if (*step.line != '\0') {
      EXPECT_EQ(fake.report.lines, std::vector<std::string>{step.line});
    } else {
      EXPECT_TRUE(fake.report.lines.empty());
    }
    EXPECT_EQ(gm().lostSyncEvents, step.lostSync);
  }
  // The samples carry t1, t2 and the correction in whole ns (arithmetic shift of -1.5 ns: -2).
  ASSERT_EQ(fake.measurement.syncSamples.size(), 6u);
  EXPECT_EQ(fake.measurement.syncSamples[0], (Sample{2000, 500, 2000, 2500, 0}));
  // The correction is -0x18000 = -98304 in units of 1/65536 ns, which is -1.5 ns. The text record
  // of the same frame shows -1, so sample and record round differently.
  EXPECT_EQ(fake.measurement.syncSamples[2], (Sample{2000, 500, 2000, 2500, -2}));
  // Index 3 is Follow_Up 5: the two-step Sync before it added no sample.
  EXPECT_EQ(fake.measurement.syncSamples[3], (Sample{2000, 700, 2000, 2500, 0}));
  EXPECT_EQ(gm().lostDelayEvents, -1);
}

// Syncs 1 to 129 are received. Sync 1 then has 128 newer ones and is no longer found, while Sync 2
// has 127 and still pairs with its Follow_Up.
TEST_F(ForwardSamples, FollowUpAfter128NewerSyncsFindsNoSync) {
  follow();
  receive(sync(1, 0x02));
  for (std::uint16_t s = 2; s <= 129; ++s) {
    receive(sync(s, 0x02));
  }
  // Both receive times are present, so the missing sample for sequence 1 can only come from the
  // forgotten Sync.
  storeRx(1, 2000, 2500);
  storeRx(2, 2000, 2500);
  EXPECT_EQ(receive(followUp(1)), 1);
  EXPECT_TRUE(fake.measurement.syncSamples.empty());
  EXPECT_EQ(receive(followUp(2)), 1);
  EXPECT_EQ(fake.measurement.syncSamples.size(), 1u);
}

// Every case stores a matching receive time first, so it is the sender, the port state or the
// length that keeps the sample away, not a missing t2.
TEST_F(ForwardSamples, FramesThatGiveNoSample) {
  struct Case {
    const char* what;
    std::uint8_t state;
    Frame frame;
  };
  Frame foreign = sync(1);
  foreign.source = kOtherMaster;
  Frame otherPort = sync(1);
  otherPort.sourcePort = 2;
  Frame shortSync = sync(1);
  // One octet less than the 44 of a Sync: a 34-octet header and a 10-octet timestamp.
  shortSync.length = 43;
  const Case cases[] = {
      {"from another master", PTP2_STATE_SLAVE, foreign},
      {"from another port of the parent", PTP2_STATE_SLAVE, otherPort},
      {"in LISTENING", PTP2_STATE_LISTENING, sync(1)},
      {"in DISABLED", PTP2_STATE_DISABLED, sync(1)},
      {"43 octets", PTP2_STATE_SLAVE, shortSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    follow(c.state);
    storeRx(1, 2000, 2500);
    receive(c.frame);
    EXPECT_TRUE(fake.measurement.syncSamples.empty());
    EXPECT_TRUE(fake.report.lines.empty());
    // Still at its start value: a rejected frame does not count as a lost event either.
    EXPECT_EQ(gm().lostSyncEvents, -1);
    // The unused time of this case must not be left over for the next, which stores sequence 1
    // again.
    fake.stack.times.clear();
  }
}

TEST_F(ForwardSamples, SwitchesChooseRecordsOrDebugLines) {
  follow();
  // Forwarding governs only the record; the sample is still taken.
  fake.flags.forwarding = false;
  storeRx(1, 2000, 2500);
  receive(sync(1));
  EXPECT_TRUE(fake.report.lines.empty());
  EXPECT_EQ(fake.measurement.syncSamples.size(), 1u);

  fake.flags.forwarding = true;
  // With format and monitoring both off, the frame gives a debug line on stdout, but neither a
  // record nor a new sample: the count stays at 1.
  fake.measurement.format = false;
  fake.flags.monitoring = false;
  storeRx(2, 2000, 2500);
  ::testing::internal::CaptureStdout();
  receive(sync(2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "S,00002,0000002000,000000500,0000002000,000002500:  2000 0 -1 -1\n");
  EXPECT_TRUE(fake.report.lines.empty());
  EXPECT_EQ(fake.measurement.syncSamples.size(), 1u);

  fake.measurement.format = true;
  // Standby holds the record back even though forwarding and format are both on again.
  fake.flags.isStandby = true;
  storeRx(3, 2000, 2500);
  receive(sync(3));
  EXPECT_TRUE(fake.report.lines.empty());
}

TEST_F(ForwardSamples, SyncStartsTheDelayReqTimer) {
  follow();
  // Stopped first, so that a running timer afterwards can only be the work of the Sync.
  PTP2_Timer_T_stop(&port().timers[kTimerDelayReq]);
  storeRx(1, 2000, 2500);
  receive(sync(1));
  EXPECT_EQ(port().timers[kTimerDelayReq].running, 1);
}

class DelayResponses : public MsgFixture {
 protected:
  // 0x28000 / 65536 = 2.5 ns, which appears as 2 in both the record and the sample. The receive
  // time at the master is 3000 s + 900 ns.
  static Frame delayResp(std::uint16_t s, std::int8_t logInterval) {
    Frame f;
    f.type = 9;
    f.length = 54;
    f.sequenceId = s;
    f.logInterval = logInterval;
    f.seconds = 3000;
    f.nanoseconds = 900;
    f.correction = 0x28000;  // 2.5 ns
    return f;
  }
};

TEST_F(DelayResponses, CachedAndMissingTransmitTimes) {
  follow();
  // Sending the port's own interval back keeps the first two responses from changing it; the third
  // differs on purpose.
  const std::int8_t interval = port().portDS.logMinDelayReqInterval;
  fake.engine.txTimes.push_back({1, 3000, 400});
  receive(delayResp(1, interval));
  EXPECT_EQ(fake.report.lines, std::vector<std::string>{
                                   "b,00001,0000003000,000000900,0000003000,000000400,+0000000002,0001020304050607\n"});
  EXPECT_EQ(fake.measurement.delaySamples, (std::vector<Sample>{{3000, 900, 3000, 400, 2}}));
  EXPECT_EQ(gm().lostDelayEvents, -1);
  EXPECT_EQ(fake.engine.calls, std::vector<std::string>{"resetTxTimestampCache"});  // the first frame's clearing
  fake.engine.calls.clear();

  // Sequence 2's request never reached the cache: the FIFO is drained, then one lost event.
  receive(delayResp(2, interval));
  EXPECT_EQ(fake.engine.calls, std::vector<std::string>{"collectTxTimestamps"});
  EXPECT_EQ(fake.report.lines.size(), 1u);
  EXPECT_EQ(gm().lostDelayEvents, 0);

  // A skipped sequenceId counts a gap; the master's interval is followed even without t3.
  receive(delayResp(4, static_cast<std::int8_t>(interval - 2)));
  // Sequence 4 after 2 adds one event for the gap and one for the missing transmit time, so 0
  // becomes 2.
  EXPECT_EQ(gm().lostDelayEvents, 2);
  EXPECT_EQ(port().portDS.logMinDelayReqInterval, interval - 2);
  EXPECT_EQ(gm().lostSyncEvents, -1);
}

TEST_F(DelayResponses, AnsweringAnotherPortOrMasterIsIgnored) {
  follow();
  // A transmit time that fits sequence 1 is waiting, so only the requesting port or the source can
  // be the reason for ignoring the responses.
  fake.engine.txTimes.push_back({1, 3000, 400});
  Frame otherRequester = delayResp(1, port().portDS.logMinDelayReqInterval);
  otherRequester.requestingPort = 2;
  Frame otherMaster = delayResp(1, port().portDS.logMinDelayReqInterval);
  otherMaster.source = kOtherMaster;
  for (const Frame& f : {otherRequester, otherMaster}) {
    receive(f);
  }
  EXPECT_TRUE(fake.measurement.delaySamples.empty());
  EXPECT_EQ(gm().lostDelayEvents, -1);
  // The cached time is still there: an ignored response must not use up the entry that the right
  // one needs.
  EXPECT_EQ(fake.engine.txTimes.size(), 1u);
}

}  // namespace
}  // namespace probe::testing
