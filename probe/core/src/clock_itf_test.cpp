/*
 * Checks the drift arithmetic through a clock that records each hook call as a pair of magnitude
 * and direction, and the fixed answers through the plain clock. Most drift cases go through step,
 * which keeps the master interval at 1 s so that the extra local nanoseconds are the expected
 * rate. The tests then compare the stored drift state with the recorded calls.
 */
#include "probe/clock_itf.h"

#include <gtest/gtest.h>

#include "probe/testing/fake_env.h"

namespace probe {
namespace {

using Drift = testing::RecordingClock::Drift;

PTP2_Time_T at(std::uint64_t s, std::uint32_t ns) { return PTP2_Time_T{s, ns, 1}; }

// One drift step with the master interval 1 s and the local interval 1 s + localExtraNs.
void step(testing::RecordingClock& clock, std::uint32_t localExtraNs, std::uint64_t base = 100) {
  // A zero loop output keeps the previous call's term out of the next sample, so repeated steps
  // give equal samples.
  PTP2_Time_T output{0, 0, 1};
  PTP2_Time_T masterBefore = at(base, 0);
  PTP2_Time_T masterNow = at(base + 1, 0);
  PTP2_Time_T localBefore = at(base, 0);
  PTP2_Time_T localNow = at(base + 1, localExtraNs);
  clock.PTP2_ClockItf_T_updateDrift(&output, &masterNow, &masterBefore, &localNow, &localBefore);
}

TEST(ProbeDrift, BeforeSynchronisationEverySampleIsAddedAndHandedToTheHook) {
  testing::RecordingClock clock;
  step(clock, 100);
  EXPECT_EQ(clock.drift.rateSample.nanoseconds, 100u);
  EXPECT_EQ(clock.drift.driftTotal.nanoseconds, 100u);
  EXPECT_EQ(clock.drifts, (std::vector<Drift>{{100, 1}}));
  // The hook gets the running total, not the sample: 100 + 100 = 200.
  step(clock, 100);
  EXPECT_EQ(clock.drifts.back(), (Drift{200, 1}));
}

TEST(ProbeDrift, TooLargeSamplesResetTheDrift) {
  struct Case {
    const char* name;
    std::uint32_t localExtraNs;
  };
  // The second case pins the boundary: the limit is exclusive, so exactly 5000000 ns is already
  // too large.
  for (const Case& c : {Case{"6 ms per second", 6000000}, Case{"exactly 5 ms per second", 5000000}}) {
    SCOPED_TRACE(c.name);
    testing::RecordingClock clock;
    // A total of 100 ns has to exist first, or the reset to 0 would not show.
    step(clock, 100);
    step(clock, c.localExtraNs);
    EXPECT_EQ(clock.drift.driftTotal.nanoseconds, 0u);
    EXPECT_EQ(clock.drifts.back(), (Drift{0, 0}));
  }
}

TEST(ProbeDrift, AZeroMasterIntervalCountsAsTooLarge) {
  testing::RecordingClock clock;
  step(clock, 100);
  PTP2_Time_T output{0, 0, 1};
  PTP2_Time_T master = at(50, 0);
  PTP2_Time_T localBefore = at(50, 0);
  // 500 ns is far below the rate limit, so only the zero master interval can cause the reset.
  PTP2_Time_T localNow = at(50, 500);
  clock.PTP2_ClockItf_T_updateDrift(&output, &master, &master, &localNow, &localBefore);
  EXPECT_EQ(clock.drift.driftTotal.nanoseconds, 0u);
  EXPECT_EQ(clock.drifts.back(), (Drift{0, 0}));
}

TEST(ProbeDrift, SynchronisedTheMeanOfTenSamplesIsAddedOnTheEleventh) {
  testing::RecordingClock clock;
  // updateDrift reads this flag but doesn't set it, so the test switches to averaging by hand.
  clock.drift.synchronized = 1;
  clock.drift.sampleCount = 0;
  for (int i = 0; i < 10; ++i) {
    step(clock, 20);
  }
  // While the ten samples are collected the hook is not called; their sum is 10 * 20 = 200.
  EXPECT_TRUE(clock.drifts.empty());
  EXPECT_EQ(clock.drift.driftSum.nanoseconds, 200u);
  EXPECT_EQ(clock.drift.sampleCount, 10u);
  // This call closes the round: 200 / 10 = 20 goes to the total and the hook, then sum and count
  // start again at 0.
  step(clock, 20);
  EXPECT_EQ(clock.drift.driftTotal.nanoseconds, 20u);
  EXPECT_EQ(clock.drifts, (std::vector<Drift>{{20, 1}}));
  EXPECT_EQ(clock.drift.driftSum.nanoseconds, 0u);
  EXPECT_EQ(clock.drift.sampleCount, 0u);
}

TEST(ProbeDrift, TheScaledSampleIsARatePerSecondAndKeepsItsSign) {
  testing::RecordingClock clock;
  PTP2_Time_T output{0, 0, 1};
  PTP2_Time_T masterBefore = at(10, 0);
  PTP2_Time_T masterNow = at(12, 0);  // 2 s of master time
  PTP2_Time_T localBefore = at(10, 0);
  // The local interval is 1.9999998 s against 2 s, a difference of -200 ns, which halves to 100 ns
  // per second with positive at 0.
  PTP2_Time_T localNow = at(11, 999999800);  // 200 ns slow
  clock.PTP2_ClockItf_T_updateDrift(&output, &masterNow, &masterBefore, &localNow, &localBefore);
  EXPECT_EQ(clock.drift.rateSample.nanoseconds, 100u);
  EXPECT_EQ(clock.drift.rateSample.positive, 0);
  EXPECT_EQ(clock.drifts, (std::vector<Drift>{{100, 0}}));
}

TEST(ProbeClockItf, FixedAnswersAndStoredDefaults) {
  ProbeClockItf clock;
  std::uint8_t clockClass = 0;
  std::uint8_t accuracy = 0;
  std::uint16_t variance = 0;
  clock.PTP2_ClockItf_T_getClockQuality(&clockClass, &accuracy, &variance);
  EXPECT_EQ(clockClass, 255);
  EXPECT_EQ(accuracy, 0xFE);
  EXPECT_EQ(variance, 0x6400);
  EXPECT_EQ(clock.PTP2_ClockItf_T_getUtcOffset(), 33);
  EXPECT_EQ(clock.PTP2_ClockItf_T_getTimeSource(), 0x60);
  // The argument is 7 and the answer 4, so the interval passed in is not simply handed back.
  EXPECT_EQ(clock.PTP2_ClockItf_T_getDelayReqInterval(7), 4);
  clock.PTP2_ClockItf_T_initDsConfig();
  EXPECT_EQ(clock.portDsConfig.announceReceiptTimeout, 20);
  EXPECT_EQ(clock.portDsConfig.versionNumber, 2);
  EXPECT_EQ(clock.defaultDsConfig.priority1, 255);
  EXPECT_EQ(clock.defaultDsConfig.slaveOnly, 1);
}

}  // namespace
}  // namespace probe
