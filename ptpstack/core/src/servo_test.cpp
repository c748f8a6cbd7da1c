/*
 * Checks the clock servo from outside, through the C-style loop control call, and from inside,
 * through the state object of the bound test clock. Signed nanosecond numbers are turned into time
 * structures, fed in one step at a time, and the outputs are turned back for comparison. The servo
 * keeps its filter memory, lock flag and largest offset between steps, so the order of steps
 * matters and a reset separates independent sequences. The debug text is checked too, which needs
 * the trace mask switched on first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/test_clock.h"

namespace {

// Splits a signed count into magnitude and sign flag: -1001 becomes 0 s, 1001 ns, positive 0. Zero
// counts as positive.
PTP2_Time_T ns(std::int64_t v) {
  std::uint64_t m = static_cast<std::uint64_t>(v < 0 ? -v : v);
  return PTP2_Time_T{m / 1000000000, static_cast<std::uint32_t>(m % 1000000000), static_cast<std::uint8_t>(v >= 0)};
}

std::int64_t to_ns(const PTP2_Time_T& t) {
  std::int64_t m = static_cast<std::int64_t>(t.seconds) * 1000000000 + t.nanoseconds;
  return t.positive ? m : -m;
}

class ServoTest : public ::testing::Test {
 protected:
  void SetUp() override { PTP2_ClockItf_T_init(); }
  void TearDown() override { PTP2_Debug_setMask(0); }
  // One step with a fresh output, as the current data set makes it.
  std::int64_t step(std::int64_t offset_ns, int* result = nullptr) {
    PTP2_Time_T out{0, 0, 1};
    PTP2_Time_T offset = ns(offset_ns);
    PTP2_Time_T zero{0, 0, 1};
    // The four other time arguments stay zero, so the output depends on the offset and on what the
    // servo remembers.
    int r = PTP2_ClockItf_T_loopControl(&out, &offset, &zero, &zero, &zero, &zero);
    if (result != nullptr) {
      *result = r;
    }
    return to_ns(out);
  }
  ptp2::detail::ServoState& servo() { return clock_.servo().state(); }

  // Must be declared before bound_: members are destroyed in reverse order, so the binding lets go
  // of the clock while it still exists.
  ptp2::ClockItf clock_{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding bound_{{.clock = &clock_}};
};

TEST_F(ServoTest, StepSequences) {
  // Each row: the offsets fed one after the other and the outputs expected, with the filter
  // memory (previous output, previous offset) after the last step.
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> outputs;
    std::int64_t previousOutput;
    std::int64_t previousOffset;
  };
  // A first step gives half the offset plus a sixteenth: 800 gives 400 + 50 = 450. Later steps
  // also add the previous output and subtract half the previous offset. Above 1000 ns the offset
  // itself is the output and both memories go back to zero.
  const Case cases[] = {
      {"first step of 800 ns", {800}, {450}, 450, 800},
      // 450 + 500 + 62 (1000 x 0.0625 truncated) - 400.
      {"second step", {800, 1000}, {450, 612}, 612, 1000},
      {"negative offsets", {-800}, {-450}, -450, -800},
      {"1000 ns is filtered", {1000}, {562}, 562, 1000},
      {"1001 ns bypasses and clears the memory", {800, 1001}, {450, 1001}, 0, 0},
      {"2 s 50 ns bypasses", {2000000050}, {2000000050}, 0, 0},
      {"after a bypass the filter starts afresh", {1001, 800}, {1001, 450}, 450, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the memory of one row would shift the outputs of the next.
    PTP2_ClockItf_T_resetServo();
    std::vector<std::int64_t> got;
    for (std::int64_t o : c.offsets) {
      int r = 0;
      got.push_back(step(o, &r));
      EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(got, c.outputs);
    EXPECT_EQ(to_ns(servo().previousOutput), c.previousOutput);
    EXPECT_EQ(to_ns(servo().previousOffset), c.previousOffset);
  }
}

TEST_F(ServoTest, SynchronisationThresholds) {
  const PTP2_Time_T at_bound = ns(1000);
  const PTP2_Time_T above_bound = ns(-1001);
  EXPECT_EQ(offsetFilter(&at_bound), 1);
  EXPECT_EQ(offsetFilter(&above_bound), 2);

  // Offset and output both below 100 ns: synchronized.
  step(150);  // output 84: the offset is not below 100 ns yet
  EXPECT_EQ(servo().synchronized, 0);
  PTP2_ClockItf_T_resetServo();
  // The output is about 49 + 6 = 55, so offset and output are both below 100 ns.
  step(99);
  EXPECT_EQ(servo().synchronized, 1);
  EXPECT_EQ(servo().absMaxOffset, 0);

  // Larger offsets while synchronized are remembered; above 5000 ns the lock is lost in the
  // same step.
  step(-300);
  EXPECT_EQ(servo().absMaxOffset, -300);
  step(200);
  EXPECT_EQ(servo().absMaxOffset, -300);
  step(5000);
  EXPECT_EQ(servo().synchronized, 1);
  step(6000);
  EXPECT_EQ(servo().absMaxOffset, 6000);
  EXPECT_EQ(servo().synchronized, 0);

  // A whole-second offset saturates the remembered maximum.
  PTP2_ClockItf_T_resetServo();
  step(50);
  ASSERT_EQ(servo().synchronized, 1);
  // Three seconds in nanoseconds do not fit in 32 bits, so the expected value is the limit with
  // the sign kept.
  step(-3000000000LL);
  EXPECT_EQ(servo().absMaxOffset, -0x7FFFFFFF);
  EXPECT_EQ(servo().synchronized, 0);
}

TEST_F(ServoTest, ResetAndHooks) {
  step(99);
  step(-300);
  PTP2_ClockItf_T_resetServo();
  EXPECT_EQ(servo().synchronized, 0);
  EXPECT_EQ(servo().absMaxOffset, 0);
  EXPECT_EQ(servo().sampleCount, 1);
  EXPECT_EQ(to_ns(servo().previousOutput), 0);
  // The set call reports 1, yet the value read back stays 0.
  EXPECT_EQ(PTP2_ClockItf_T_setHardwareDrift(1234, 1), 1);
  EXPECT_EQ(PTP2_ClockItf_T_getHardwareDrift(), 0);
}

TEST_F(ServoTest, BypassIsReportedWithTheOffset) {
  PTP2_Debug_setMask(0x40004000);
  ::testing::internal::CaptureStdout();
  step(1500);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CLOCKITF: Offset too large, bypass loop control algorithm and set offset\nsec: 0 nsec: 000001500\n");
  ::testing::internal::CaptureStdout();
  // The bypass cleared the memory, so 20 ns gives 10 + 1 = 11 and the lock is reported at once.
  step(20);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CLOCKITF: synchronized\n");
}

}  // namespace
