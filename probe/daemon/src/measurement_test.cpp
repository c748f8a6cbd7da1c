// The measurement: the summary's arithmetic, the alarm at one threshold, the overrun, the reset
// and the gating of its lines.
#include "probe/measurement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/testing/fake_env.h"
#include "svc/testing/recording_alarm_sink.h"

namespace probe::testing {
namespace {

using Event = svc::testing::AlarmEvent;
using RecordingAlarms = svc::testing::RecordingAlarmSink;

// Fields in the argument order of addSyncSample and addDelaySample. For a Delay sample a is
// normally the later time.
struct Times {
  std::uint32_t aSeconds, aNanoseconds, bSeconds, bNanoseconds;
  std::int32_t correction;
};

// A measurement of a running, active probe whose records have started, primed by its first
// summary.
struct Rig {
  // The report call in the constructor uses up the priming, so the next one in a test yields a
  // summary. No line or event comes from it.
  Rig() {
    ctx.forwardStarted = 1;
    ctx.monitorStarted = 1;
    ctx.alarmInstance = 1;
    m.probeSecondReport();
  }
  void sync(const Times& t) { m.addSyncSample(t.aSeconds, t.aNanoseconds, t.bSeconds, t.bNanoseconds, t.correction); }
  void delay(const Times& t) { m.addDelaySample(t.aSeconds, t.aNanoseconds, t.bSeconds, t.bNanoseconds, t.correction); }
  // A second whose samples give these forward and backward delays (same seconds, no correction).
  ProbeSummary second(std::int32_t forward, std::int32_t backward) {
    // Forward is b - a and backward a - b, so each offset goes on the later side. The offsets must
    // not fall below -1000 and -500000, or the unsigned nanoseconds would wrap.
    sync({100, 1000, 100, static_cast<std::uint32_t>(1000 + forward), 0});
    delay({100, static_cast<std::uint32_t>(500000 + backward), 100, 500000, 0});
    m.probeSecondReport();
    return m.lastSummary();
  }

  ProbeDaemonContext ctx;
  ProbeClockItf clock;
  FakeReportSink report;
  RecordingAlarms alarms;
  // Declared last because it is built from references to the four members above, and its
  // constructor reads the clock's threshold.
  ProbeMeasurement m{ctx, clock, report, alarms};
};

// Built without Rig, which would prime it. Records count as started and the lone Sync sample would
// give an error summary, so the silence can come only from the priming.
TEST(ProbeMeasurement, FirstSummaryOnlyPrimes) {
  ProbeDaemonContext ctx;
  ctx.forwardStarted = 1;
  ProbeClockItf clock;
  FakeReportSink report;
  RecordingAlarms alarms;
  ProbeMeasurement m(ctx, clock, report, alarms);
  m.addSyncSample(100, 0, 100, 10, 0);
  m.probeSecondReport();
  EXPECT_TRUE(report.lines.empty());
  EXPECT_TRUE(alarms.events().empty());
}

TEST(ProbeMeasurement, SummaryArithmetic) {
  // The expected summary lists seconds, nanoseconds, both rates, forward, backward, round trip,
  // time error and alarm. In the correction case forward is 5100 - 100 - 1000 = 4000 and backward
  // 9000 - 4000 - 2000 = 3000, so the round trip is 7000 and the time error (3000 - 4000) / 2 =
  // -500. In the first truncation case the mean is 4 / 3 = 1 and the time error -1 / 2 = 0.
  const struct {
    const char* name;
    std::vector<Times> syncs;
    std::vector<Times> delays;
    ProbeSummary want;
  } cases[] = {
      {"carried seconds both ways",
       {{100, 999999000, 101, 1000, 0}},
       {{101, 500, 100, 999999500, 0}},
       {100, 999999000, 1, 1, 2000, 1000, 3000, -500, true}},
      {"correction is taken off",
       {{7, 100, 7, 5100, 1000}},
       {{7, 9000, 7, 4000, 2000}},
       {7, 100, 1, 1, 4000, 3000, 7000, -500, true}},
      {"b earlier than a by a second",
       {{101, 1000, 100, 999999500, 0}},
       {{100, 999999900, 101, 100, 0}},
       {101, 1000, 1, 1, -1500, -200, -1700, 650, true}},
      {"mean truncates toward zero",
       {{5, 0, 5, 1, 0}, {5, 0, 5, 1, 0}, {5, 0, 5, 2, 0}},
       {{5, 0, 5, 0, 0}},
       {5, 0, 3, 1, 1, 0, 1, 0, false}},
      {"halved time error truncates toward zero",
       {{5, 0, 5, 3, 0}},
       {{5, 0, 5, 0, 0}},
       {5, 0, 1, 1, 3, 0, 3, -1, false}},
      {"no delay sample",
       {{5, 0, 5, 3, 0}, {5, 0, 5, 3, 0}},
       {},
       {5, 0, 2, 0, 1000000000, 1000000000, 1000000000, 1000000000, true}},
      {"no sample at all", {}, {}, {0, 0, 0, 0, 1000000000, 1000000000, 1000000000, 1000000000, true}},
      {"sync seconds two apart",
       {{5, 0, 7, 0, 0}},
       {{5, 0, 5, 0, 0}},
       {5, 0, 1, 1, 1000000000, 1000000000, 1000000000, 1000000000, true}},
      {"delay seconds two apart",
       {{5, 0, 5, 0, 0}},
       {{9, 0, 5, 0, 0}},
       {5, 0, 1, 1, 1000000000, 1000000000, 1000000000, 1000000000, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case, since a raised alarm would carry over into the next one.
    Rig rig;
    for (const Times& t : c.syncs) {
      rig.sync(t);
    }
    for (const Times& t : c.delays) {
      rig.delay(t);
    }
    rig.m.probeSecondReport();
    const ProbeSummary got = rig.m.lastSummary();
    EXPECT_EQ(got.seconds, c.want.seconds);
    EXPECT_EQ(got.nanoseconds, c.want.nanoseconds);
    EXPECT_EQ(got.fPps, c.want.fPps);
    EXPECT_EQ(got.bPps, c.want.bPps);
    EXPECT_EQ(got.fMeas, c.want.fMeas);
    EXPECT_EQ(got.bMeas, c.want.bMeas);
    EXPECT_EQ(got.rtd, c.want.rtd);
    EXPECT_EQ(got.tErr, c.want.tErr);
    EXPECT_EQ(got.alarm, c.want.alarm);  // the threshold is the stores' first value, 100
  }
}

TEST(ProbeMeasurement, SummaryLineIsTheRecordText) {
  Rig rig;
  rig.sync({100, 999999000, 101, 1000, 0});
  rig.delay({101, 500, 100, 999999500, 0});
  rig.m.probeSecondReport();
  ASSERT_EQ(rig.report.lines.size(), 1u);
  EXPECT_EQ(rig.report.lines[0],
            "m,0000000100,999999000,f_pps 1,b_pps 1,f_meas 2000,b_meas 1000,rtd 3000,t_err -500,alarm y \n");
  // A second without samples still sends its line, with time 0 and the error value in all four
  // results.
  rig.m.probeSecondReport();
  EXPECT_EQ(rig.report.lines[1],
            "m,0000000000,000000000,f_pps 0,b_pps 0,f_meas 1000000000,b_meas 1000000000,rtd 1000000000,"
            "t_err 1000000000,alarm y \n");
}

TEST(ProbeMeasurement, AlarmRaisesAndClearsAtOneThreshold) {
  Rig rig;
  // |t_err| 100 (b - f = 200) raises at the threshold 100; 99 clears; raising carries |t_err|.
  EXPECT_TRUE(rig.second(0, 200).alarm);
  EXPECT_TRUE(rig.report.lines.back().ends_with(",alarm y \n")) << rig.report.lines.back();
  // The magnitude is compared, so -100 still reaches the threshold, and no second raising event is
  // sent.
  EXPECT_TRUE(rig.second(200, 0).alarm);  // -100 holds it
  // 198 / 2 = 99 is just under the threshold.
  EXPECT_FALSE(rig.second(0, 198).alarm);
  EXPECT_FALSE(rig.second(0, 0).alarm);
  // Four seconds leave two events, one per change of state. Each lists alarm number, instance,
  // raised or cleared, and value.
  EXPECT_EQ(rig.alarms.events(), (std::vector<Event>{{82, 1, 1, 100}, {82, 1, 0, 0}}));
}

TEST(ProbeMeasurement, ThresholdComesWithEachReset) {
  Rig rig;
  rig.clock.monitorThreshold = 1000;
  // The time error is 1000 / 2 = 500: above the old threshold of 100, below the new one of 1000.
  EXPECT_TRUE(rig.second(0, 1000).alarm);  // still 100 until a reset reloads it
  rig.m.resetSampleLists();
  // A reset leaves a raised alarm; the first second below the new threshold clears it.
  EXPECT_TRUE(rig.m.timeErrorAlarm());
  EXPECT_FALSE(rig.second(0, 1000).alarm);
  EXPECT_EQ(rig.alarms.events(), (std::vector<Event>{{82, 1, 1, 500}, {82, 1, 0, 0}}));
}

TEST(ProbeMeasurement, OverrunDropsThe257thSample) {
  Rig rig;
  for (int i = 0; i < 257; ++i) {
    rig.sync({5, 0, 5, 10, 0});
  }
  // The overrun line goes out at once, before any summary of that second.
  ASSERT_EQ(rig.report.lines.size(), 1u);
  EXPECT_EQ(rig.report.lines[0], "M,,,,,,,INFO: ERROR, Probe Sync overrun, Count 256, \n");
  for (int i = 0; i < 257; ++i) {
    rig.delay({5, 10, 5, 0, 0});
  }
  EXPECT_EQ(rig.report.lines.back(), "M,,,,,,,INFO: ERROR, Probe Delay overrun, Count 256, \n");
  rig.m.probeSecondReport();
  const ProbeSummary got = rig.m.lastSummary();
  EXPECT_EQ(got.fPps, 256);
  EXPECT_EQ(got.bPps, 256);
  EXPECT_EQ(got.fMeas, 10);
  // The next second starts empty in the other buffer and takes samples again.
  rig.sync({5, 0, 5, 20, 0});
  rig.delay({5, 20, 5, 0, 0});
  rig.m.probeSecondReport();
  EXPECT_EQ(rig.m.lastSummary().fPps, 1);
  EXPECT_EQ(rig.m.lastSummary().fMeas, 20);
}

TEST(ProbeMeasurement, ResetLeavesNothingToRead) {
  Rig rig;
  // Samples in both buffers: one second's worth summarised, the next one's pending.
  rig.sync({5, 0, 5, 10, 0});
  rig.m.probeSecondReport();
  rig.sync({5, 0, 5, 10, 0});
  rig.delay({5, 10, 5, 0, 0});
  // The pending samples sit in the second buffer, and the reset makes the first one active again.
  // The two reports that follow therefore read one buffer each, and both must be empty.
  rig.m.resetSampleLists();
  rig.m.probeSecondReport();
  EXPECT_EQ(rig.m.lastSummary().fPps, 0);
  EXPECT_EQ(rig.m.lastSummary().bPps, 0);
  rig.m.probeSecondReport();
  EXPECT_EQ(rig.m.lastSummary().fPps, 0);
}

// The 257 Sync samples produce one overrun line and the report one summary line, so two lines are
// expected when lines are sent and none otherwise.
TEST(ProbeMeasurement, LinesFollowTheSwitches) {
  const struct {
    const char* name;
    bool standby;
    bool forward;
    bool backward;
    bool perPacket;
    bool sent;
  } cases[] = {
      {"forward records started", false, true, false, true, true},
      {"backward records started", false, false, true, true, true},
      {"no records started", false, false, false, true, false},
      {"per-packet output off", false, true, true, false, false},
      {"standby", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ctx.standby = c.standby ? 1 : 0;
    rig.ctx.forwardStarted = c.forward ? 1 : 0;
    rig.ctx.backwardStarted = c.backward ? 1 : 0;
    if (!c.perPacket) {
      // Per-packet output is on in a new measurement, so one toggle turns it off.
      rig.m.togglePerPacketOutput();
    }
    for (int i = 0; i < 257; ++i) {
      rig.sync({5, 0, 5, 1000, 0});
    }
    rig.m.probeSecondReport();
    EXPECT_EQ(rig.report.lines.size(), c.sent ? 2u : 0u);
    // The alarm does not depend on the lines.
    EXPECT_EQ(rig.alarms.events().size(), 1u);
  }
}

}  // namespace
}  // namespace probe::testing
