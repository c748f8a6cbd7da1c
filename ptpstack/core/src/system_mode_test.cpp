/*
 * Drives the system-mode evaluation through the public setters and compares the announced set, the
 * trace line and the internal state with expected values. A golden table covers each branch for
 * profile 3, profile 6 and the rest, and further tests run sequences in which one evaluation
 * depends on the mode and class left by the one before. Others cover override slots, holdover
 * ticks with a fake daemon, and reads during concurrent evaluations. State that normally comes
 * from earlier evaluations is written straight into the clock state, so each case must set its
 * inputs again before evaluating.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clock_itf_fixture.h"
#include "clock_itf_state.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace {

using ptp2::detail::clockState;

// The announced set: class, accuracy, variance, time source, frequency traceable, time
// traceable, PTP timescale.
struct Set {
  // Held as int so that byte values print as numbers and compare without casts.
  int cls, acc, var, ts, fr, tt, pts;
};
bool operator==(const Set& a, const Set& b) {
  return a.cls == b.cls && a.acc == b.acc && a.var == b.var && a.ts == b.ts && a.fr == b.fr && a.tt == b.tt &&
         a.pts == b.pts;
}
// Lets the test library print readable sets when a comparison fails. The stream goes back to
// decimal at the end, or later numbers in the same message would appear in hex.
std::ostream& operator<<(std::ostream& os, const Set& s) {
  return os << std::hex << "{0x" << s.cls << ", 0x" << s.acc << ", 0x" << s.var << ", 0x" << s.ts << ", " << s.fr
            << ", " << s.tt << ", " << s.pts << "}" << std::dec;
}

Set announced() {
  // The set is gathered by several getter calls. Without the lock held across them, an evaluation
  // on another thread could fall between two calls and give a mixture.
  ptp2::ClockItfLock lock;  // one consistent read
  std::uint8_t cls, acc;
  std::uint16_t var;
  PTP2_ClockItf_T_getClockQuality(&cls, &acc, &var);
  return Set{cls,
             acc,
             var,
             PTP2_ClockItf_T_getTimeSource(),
             PTP2_ClockItf_T_isFrequencyTraceable(),
             PTP2_ClockItf_T_isTimeTraceable(),
             PTP2_ClockItf_T_isPtpTimescale()};
}

constexpr int kOther = -1;  // every profile other than 3 and 6
// A sample around the two special profiles, with 99 as a value far from them; each must give the
// same result.
const int kOtherProfiles[] = {0, 1, 2, 4, 5, 7, 99};

constexpr std::uint8_t HS = PTP2_TIME_SOURCE_HAND_SET;
constexpr std::uint8_t GPS = PTP2_TIME_SOURCE_GPS;

// Common inputs of the golden table: quality level 3 under SSM option I (class 90), oscillator
// type 1 with 10000 s of holdover (accuracy 0x23), a latched bridge class of 77, a configured
// UTC offset valid flag of 1, and holdover counting on before the evaluation.
constexpr int kSsm = 90;
constexpr int kAcc = 0x23;
constexpr std::uint32_t kHoldover = 10000;
// No other source in the golden table gives 77, so a 77 in the results can only come from the
// latch.
constexpr int kBridge = 77;

struct Row {
  const char* branch;
  int profile;
  int mode, ref, tv, tq;
  std::uint8_t tsCfg, ptsCfg;
  int priorApplied;
  // The last four fields describe the state after the evaluation; those before want are inputs.
  Set want;
  int applied, counting;
  std::uint32_t holdoverAfter;
  int bridgeAfter;
};

class SystemModeTest : public ptp2::testing::ClockItfFixture {
 protected:
  // Puts the clock in a known starting state. Real inputs go through the setters, while the
  // results of earlier evaluations are written directly. The oscillator type and lastAccuracy are
  // not set here, so a test that depends on them must set them itself.
  static void inputs(int profile, int mode, int ref, int tv, int tq, std::uint8_t tsCfg, std::uint8_t ptsCfg,
                     int priorApplied) {
    // ASSERT_EQ needs a function returning void, and on failure it leaves this helper, not the
    // test that called it.
    ASSERT_EQ(PTP2_ClockItf_T_loadOscillatorTable(1), 0);
    PTP2_ClockItf_T_setSsmOption(1);
    PTP2_ClockItf_T_setPql(3);
    PTP2_ClockItf_T_setHoldoverSeconds(kHoldover);
    PTP2_ClockItf_T_setUtcOffsetValid(1);
    PTP2_ClockItf_T_setProfile(static_cast<std::uint8_t>(profile));
    PTP2_ClockItf_T_setSystemMode(static_cast<std::uint8_t>(mode));
    PTP2_ClockItf_T_setRefMode(static_cast<std::uint8_t>(ref));
    PTP2_ClockItf_T_setTimeValid(static_cast<std::uint8_t>(tv));
    PTP2_ClockItf_T_setTimeQuestionable(static_cast<std::uint8_t>(tq));
    PTP2_ClockItf_T_setTimeSource(tsCfg);
    PTP2_ClockItf_T_setPtpTimescale(ptsCfg);
    // These three are normally written by PTP2_ClockItf_T_applySystemMode. Setting them here lets
    // one row start after a bridge (6) without running the evaluations that lead there.
    clockState().appliedMode = static_cast<std::uint8_t>(priorApplied);
    clockState().bridgeClockClass = kBridge;
    clockState().holdoverCounting = 1;
  }
};

// Gives the exact trace text for a branch. The holdover figure is fixed at 10000, so it fits only
// evaluations made with kHoldover seconds.
const char* line_of(const std::string& branch) {
  static const std::pair<const char*, const char*> lines[] = {
      {"W", "CLOCK: Setting system mode to WARMUP \n"},
      {"FV", "CLOCK: Setting system mode to FREERUN, time_valid \n"},
      {"FI", "CLOCK: Setting system mode to FREERUN time_invalid \n"},
      {"T1", "CLOCK: Setting system mode to FREQ FAST_TRACK, or TIME and time_invalid \n"},
      {"T2", "CLOCK: Setting system mode to TIME FAST_TRACK prev-clk bridge \n"},
      {"T3", "CLOCK: Setting system mode to TIME, GPS, FAST_TRACK time_valid time_not_questionable \n"},
      {"T4",
       "CLOCK: Setting system mode to TIME, !GPS, FAST_TRACK, time_valid time_not_questionable. Holdover Sec = 10000 "
       "\n"},
      {"T5", "CLOCK: Setting system mode to TIME FAST_TRACK time_valid time_questionable. Holdover Sec = 10000 \n"},
      {"N1", "CLOCK: Setting system mode to FREQ NORMAL_TRACK or TIME time_invalid \n"},
      {"N2", "CLOCK: Setting system mode to TIME NORMAL_TRACK GPS time_valid \n"},
      {"N3", "CLOCK: Setting system mode to TIME NORMAL_TRACK !GPS time_valid. Holdover Sec = 10000 \n"},
      {"N4", "CLOCK: Setting system mode to TIME NORMAL_TRACK time_valid time_questionable. Holdover Sec = 10000 \n"},
      {"H1", "CLOCK: Setting system mode to FREQ HOLDOVER or TIME Time_Invalid \n"},
      {"H2", "CLOCK: Setting system mode to TIME HOLDOVER time_valid and questionable. Holdover Sec = 10000 \n"},
      {"H3", "CLOCK: Setting system mode to TIME HOLDOVER time_valid, time_not_questionable. Holdover Sec = 10000 \n"},
      {"X1", "CLOCK: Setting system mode to EXCEED_HOLDOVER time_invalid \n"},
      {"X2", "CLOCK: Setting system mode EX HOLDOVER, time_valid. Holdover Sec = 10000 \n"},
      {"FL", "CLOCK: Setting system mode to FAILED \n"},
  };
  for (const auto& [name, line] : lines) {
    if (branch == name) {
      return line;
    }
  }
  return "";
}

TEST_F(SystemModeTest, GoldenTable) {
  const std::uint32_t H = kHoldover;
  // An example: T1 for the other profiles with prior mode 6 expects class 13 and keeps 6, while
  // the row with prior mode 3 expects 14 and ends at 3. N2 in mode 4 is the one combination that
  // expects the holdover to drop to 0; in mode 6 it stays at 10000.
  const Row rows[] = {
      // branch profile mode ref tv tq tsCfg ptsCfg prior | announced | applied counting holdover bridge
      {"W", 3, 1, 1, 0, 1, GPS, 1, 3, {kSsm, 0xFE, 0x6400, GPS, 0, 0, 1}, 1, 0, H, kBridge},
      {"W", 6, 1, 1, 0, 1, GPS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 1, 0, H, kBridge},
      {"W", kOther, 1, 1, 0, 1, GPS, 1, 3, {248, 0xFE, 0x6400, GPS, 0, 0, 1}, 1, 0, H, kBridge},
      {"W", kOther, 1, 1, 0, 1, HS, 0, 3, {248, 0xFE, 0x6400, HS, 0, 0, 0}, 1, 0, H, kBridge},
      {"FV", 3, 2, 1, 1, 0, HS, 1, 3, {kSsm, 0xFE, 0x6400, HS, 0, 0, 0}, 2, 0, H, kBridge},
      {"FV", 6, 2, 1, 1, 0, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 2, 0, H, kBridge},
      {"FV", kOther, 2, 1, 1, 0, HS, 1, 3, {58, 0xFE, 0x6400, HS, 0, 0, 0}, 2, 0, H, kBridge},
      {"FI", 3, 2, 1, 0, 0, HS, 1, 3, {kSsm, 0xFE, 0x6400, HS, 0, 0, 1}, 2, 0, H, kBridge},
      {"FI", 6, 2, 1, 0, 0, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 2, 0, H, kBridge},
      {"FI", kOther, 2, 1, 0, 0, HS, 1, 3, {248, 0xFE, 0x6400, HS, 0, 0, 1}, 2, 0, H, kBridge},
      {"T1", 3, 3, 1, 1, 0, HS, 1, 3, {kSsm, 0xFE, 0x6400, HS, 1, 0, 1}, 3, 0, H, kBridge},
      {"T1", 6, 3, 1, 1, 0, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 3, 0, H, kBridge},
      {"T1", kOther, 3, 1, 1, 0, HS, 1, 3, {14, 0xFE, 0x6400, HS, 1, 0, 1}, 3, 0, H, kBridge},
      {"T1", 3, 3, 0, 0, 0, HS, 1, 6, {kBridge, 0xFE, 0x6400, HS, 1, 0, 1}, 6, 0, H, kBridge},
      {"T1", 6, 3, 0, 0, 0, HS, 1, 6, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 3, 0, H, kBridge},
      {"T1", kOther, 3, 0, 0, 0, HS, 1, 6, {13, 0xFE, 0x6400, HS, 1, 0, 1}, 6, 0, H, kBridge},
      {"T2", 3, 3, 0, 1, 0, HS, 0, 6, {kBridge, 0x21, 0x6400, GPS, 1, 1, 1}, 6, 0, H, kBridge},
      {"T2", 6, 3, 0, 1, 0, HS, 0, 6, {6, 0x21, 0x4E5D, GPS, 1, 1, 1}, 6, 0, H, kBridge},
      {"T2", kOther, 3, 0, 1, 1, HS, 0, 6, {6, 0x21, 0x6400, GPS, 1, 1, 1}, 6, 0, H, kBridge},
      {"T3", 3, 3, 0, 1, 0, GPS, 0, 3, {kSsm, 0x22, 0x6400, GPS, 1, 1, 1}, 3, 0, H, kBridge},
      {"T3", 6, 3, 0, 1, 0, GPS, 0, 3, {7, 0x22, 0xFFFF, GPS, 1, 1, 1}, 3, 0, H, kBridge},
      {"T3", kOther, 3, 0, 1, 0, GPS, 0, 3, {7, 0x22, 0x6400, GPS, 1, 1, 1}, 3, 0, H, kBridge},
      {"T4", 3, 3, 0, 1, 0, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 1, 1, 1}, 3, 1, H, kBridge},
      {"T4", 6, 3, 0, 1, 0, HS, 0, 3, {7, kAcc, 0xFFFF, 0xA0, 0, 1, 1}, 3, 1, H, kBridge},
      {"T4", kOther, 3, 0, 1, 0, HS, 0, 3, {7, kAcc, 0x6400, HS, 1, 1, 1}, 3, 1, H, kBridge},
      {"T5", 3, 3, 0, 1, 1, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 1, 0, 1}, 3, 1, H, kBridge},
      {"T5", 6, 3, 0, 1, 1, HS, 0, 3, {160, kAcc, 0xFFFF, 0xA0, 0, 0, 1}, 3, 1, H, kBridge},
      {"T5", kOther, 3, 0, 1, 1, GPS, 0, 3, {14, kAcc, 0x6400, GPS, 1, 0, 1}, 3, 1, H, kBridge},
      {"N1", 3, 4, 1, 1, 0, HS, 1, 3, {kSsm, 0xFE, 0x6400, HS, 1, 0, 1}, 6, 0, H, kSsm},
      {"N1", 6, 4, 1, 1, 0, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 4, 0, H, kBridge},
      {"N1", kOther, 4, 1, 1, 0, HS, 1, 3, {13, 0xFE, 0x6400, HS, 1, 0, 1}, 4, 0, H, kBridge},
      {"N1", kOther, 6, 0, 0, 0, HS, 1, 3, {13, 0xFE, 0x6400, HS, 1, 0, 1}, 4, 0, H, kBridge},
      {"N2", 3, 4, 0, 1, 0, GPS, 0, 3, {kSsm, 0x21, 0x6400, GPS, 1, 1, 1}, 6, 0, 0, kSsm},
      {"N2", 6, 4, 0, 1, 0, GPS, 0, 3, {6, 0x21, 0x4E5D, GPS, 1, 1, 1}, 6, 0, 0, kBridge},
      {"N2", kOther, 4, 0, 1, 0, GPS, 0, 3, {6, 0x21, 0x6400, GPS, 1, 1, 1}, 6, 0, 0, kBridge},
      {"N2", 3, 6, 0, 1, 0, GPS, 0, 3, {kSsm, 0x21, 0x6400, GPS, 1, 1, 1}, 6, 1, H, kSsm},
      {"N2", kOther, 6, 0, 1, 0, GPS, 0, 3, {6, 0x21, 0x6400, GPS, 1, 1, 1}, 6, 1, H, kBridge},
      {"N3", 3, 4, 0, 1, 0, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 1, 1, 1}, 4, 1, H, kBridge},
      {"N3", 6, 4, 0, 1, 0, HS, 0, 3, {7, kAcc, 0xFFFF, 0xA0, 0, 1, 1}, 4, 1, H, kBridge},
      {"N3", kOther, 6, 0, 1, 0, HS, 0, 3, {7, kAcc, 0x6400, HS, 1, 1, 1}, 4, 1, H, kBridge},
      {"N4", 3, 6, 0, 1, 1, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 1, 0, 1}, 4, 1, H, kBridge},
      {"N4", 6, 4, 0, 1, 1, HS, 0, 3, {160, kAcc, 0xFFFF, 0xA0, 0, 0, 1}, 4, 1, H, kBridge},
      {"N4", kOther, 4, 0, 1, 1, GPS, 0, 3, {7, kAcc, 0x6400, GPS, 1, 0, 1}, 4, 1, H, kBridge},
      {"H1", 3, 5, 1, 1, 0, HS, 1, 3, {kSsm, 0xFE, 0x6400, HS, 1, 0, 1}, 5, 0, H, kBridge},
      {"H1", 6, 5, 1, 1, 0, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 5, 0, H, kBridge},
      {"H1", kOther, 5, 0, 0, 0, HS, 1, 3, {14, 0xFE, 0x6400, HS, 1, 0, 1}, 5, 0, H, kBridge},
      {"H2", 3, 5, 0, 1, 1, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 0, 0, 1}, 5, 1, H, kBridge},
      {"H2", 6, 5, 0, 1, 1, HS, 0, 3, {160, kAcc, 0xFFFF, 0xA0, 0, 0, 1}, 5, 1, H, kBridge},
      {"H2", kOther, 5, 0, 1, 1, HS, 0, 3, {7, kAcc, 0x6400, HS, 0, 0, 1}, 5, 1, H, kBridge},
      {"H3", 3, 5, 0, 1, 0, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 1, 1, 1}, 5, 1, H, kBridge},
      {"H3", 6, 5, 0, 1, 0, HS, 0, 3, {7, kAcc, 0xFFFF, 0xA0, 0, 1, 1}, 5, 1, H, kBridge},
      {"H3", kOther, 5, 0, 1, 0, GPS, 0, 3, {7, kAcc, 0x6400, GPS, 1, 1, 1}, 5, 1, H, kBridge},
      {"X1", 3, 9, 1, 0, 0, HS, 1, 3, {kSsm, 0xFE, 0x6400, HS, 0, 0, 1}, 9, 0, H, kBridge},
      {"X1", 6, 9, 1, 0, 0, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 9, 0, H, kBridge},
      {"X1", kOther, 9, 0, 0, 0, HS, 1, 3, {58, 0xFE, 0x6400, HS, 0, 0, 1}, 9, 0, H, kBridge},
      {"X2", 3, 9, 0, 1, 1, HS, 0, 3, {kSsm, kAcc, 0x6400, HS, 0, 0, 1}, 9, 1, H, kBridge},
      {"X2", 6, 9, 1, 1, 0, HS, 0, 3, {160, kAcc, 0xFFFF, 0x60, 0, 0, 1}, 9, 1, H, kBridge},
      {"X2", kOther, 9, 0, 1, 0, GPS, 0, 3, {52, kAcc, 0x6400, GPS, 0, 0, 1}, 9, 1, H, kBridge},
      {"FL", 3, 8, 0, 1, 0, GPS, 0, 3, {kSsm, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 7, 1, H, kBridge},
      {"FL", 6, 7, 0, 1, 0, GPS, 0, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 7, 1, H, kBridge},
      {"FL", kOther, 0, 0, 1, 0, GPS, 0, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 7, 1, H, kBridge},
      {"FL", kOther, 10, 1, 0, 1, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 7, 1, H, kBridge},
      {"FL", kOther, 255, 1, 0, 1, HS, 1, 3, {248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}, 7, 1, H, kBridge},
  };
  // Without this mask the evaluation prints nothing and the comparison with line_of would fail.
  PTP2_Debug_setMask(0x40004000);
  for (const Row& r : rows) {
    std::vector<int> profiles;
    // One row with kOther stands for seven runs, one for each profile in the sample.
    if (r.profile == kOther) {
      profiles.assign(std::begin(kOtherProfiles), std::end(kOtherProfiles));
    } else {
      profiles.push_back(r.profile);
    }
    for (int profile : profiles) {
      SCOPED_TRACE(::testing::Message() << r.branch << " profile " << profile << " mode " << r.mode << " ref " << r.ref
                                        << " tv " << r.tv << " tq " << r.tq);
      // Repeated for each profile, because the evaluation before it may have changed the applied
      // mode, the latch, the counting flag and the seconds. It comes before the capture, so only
      // the evaluation's own output is compared.
      inputs(profile, r.mode, r.ref, r.tv, r.tq, r.tsCfg, r.ptsCfg, r.priorApplied);
      ::testing::internal::CaptureStdout();
      PTP2_ClockItf_T_applySystemMode();
      // The text identifies the branch taken, which the announced values alone cannot do: for
      // profile 6, W and FI announce the same set.
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), line_of(r.branch));
      EXPECT_EQ(announced(), r.want);
      EXPECT_EQ(PTP2_ClockItf_T_isUtcOffsetValid(), 1);
      EXPECT_EQ(clockState().appliedMode, r.applied);
      EXPECT_EQ(clockState().holdoverCounting, r.counting);
      EXPECT_EQ(clockState().holdoverSeconds, r.holdoverAfter);
      EXPECT_EQ(clockState().bridgeClockClass, r.bridgeAfter);
    }
  }
}

TEST_F(SystemModeTest, FailedModeKeepsHoldoverCounting) {
  // The golden table always starts with counting on, so a branch that forced it to 1 would pass
  // there. Starting from 0 as well shows that FL leaves the flag alone.
  for (int counting : {0, 1}) {
    inputs(0, 8, 0, 1, 0, GPS, 0, 4);
    // Must come after inputs, which sets the flag to 1.
    clockState().holdoverCounting = static_cast<std::uint8_t>(counting);
    PTP2_ClockItf_T_applySystemMode();
    EXPECT_EQ(clockState().holdoverCounting, counting);
    EXPECT_EQ(clockState().appliedMode, 7);
  }
}

TEST_F(SystemModeTest, OtherReferenceModesChangeNothing) {
  PTP2_Debug_setMask(0x40004000);
  // Modes 1, 2 and 9 are left out because their gates do not look at the reference mode and would
  // find a branch even with the value 2 used here.
  for (int mode : {3, 4, 5, 6}) {
    SCOPED_TRACE(mode);
    inputs(0, mode, 2, 1, 0, GPS, 1, 3);
    // A class that no table row gives, so any write by the evaluation would show.
    clockState().clockClass = 123;
    ::testing::internal::CaptureStdout();
    PTP2_ClockItf_T_applySystemMode();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(clockState().clockClass, 123);
    EXPECT_EQ(clockState().appliedMode, 3);
    EXPECT_EQ(clockState().holdoverCounting, 1);
  }
}

TEST_F(SystemModeTest, ProfileSixClassesFromQualityLevelAndOscillator) {
  struct Case {
    int mode, tq, pql, oscillator;
    int cls, fr;
  };
  // Third case as an example: questionable time in mode 3 takes T5, pql 3 matches neither quality
  // rule, and oscillator type 2 then gives 150. Frequency is not traceable there because P1 wants
  // pql 1.
  const Case cases[] = {
      {3, 1, 1, 1, 140, 1},  // T5: Q by quality level, P1
      {3, 1, 2, 1, 150, 0}, {3, 1, 3, 2, 150, 0}, {3, 1, 3, 1, 160, 0}, {4, 1, 1, 2, 140, 1},  // N4
      {5, 1, 1, 2, 150, 0},  // H2: O by oscillator only, never traceable
      {5, 1, 1, 1, 160, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " pql " << c.pql << " osc " << c.oscillator);
    inputs(6, c.mode, 0, 1, c.tq, HS, 0, 3);
    // inputs has just set the quality level to 3, so the level of the case must be written
    // afterwards.
    PTP2_ClockItf_T_setPql(static_cast<std::uint8_t>(c.pql));
    PTP2_ClockItf_T_setOscillatorType(static_cast<std::uint8_t>(c.oscillator));
    ASSERT_EQ(PTP2_ClockItf_T_loadOscillatorTable(static_cast<std::uint8_t>(c.oscillator)), 0);
    PTP2_ClockItf_T_applySystemMode();
    EXPECT_EQ(announced().cls, c.cls);
    EXPECT_EQ(announced().fr, c.fr);
    EXPECT_EQ(announced().var, 0xFFFF);
  }
  // Profile 3 takes its class from the quality level: option I, pql 1, free run with time.
  inputs(3, 2, 1, 1, 0, HS, 1, 3);
  PTP2_ClockItf_T_setPql(1);
  PTP2_ClockItf_T_applySystemMode();
  EXPECT_EQ(announced().cls, 84);
  // Profile 3 announces a constant 0 for the timescale in FV although the configured value is 1.
  EXPECT_EQ(announced().pts, 0);
}

// Drives a sequence of (system mode, time valid, pql) steps and checks the class announced and
// the mode applied after each.
struct LatchStep {
  // Inputs first, then a label for failure messages, then the expected class, accuracy and applied
  // mode.
  int mode, tv, pql;
  const char* branch;
  int cls, acc, applied;
};

void run_latch(int profile, const std::vector<LatchStep>& steps) {
  // Nothing is reset between steps. The applied mode and the latched class carry over from one
  // evaluation to the next, which is what the sequences are about, so steps cannot be reordered or
  // dropped freely.
  for (const LatchStep& s : steps) {
    SCOPED_TRACE(s.branch);
    PTP2_ClockItf_T_setSystemMode(static_cast<std::uint8_t>(s.mode));
    PTP2_ClockItf_T_setTimeValid(static_cast<std::uint8_t>(s.tv));
    PTP2_ClockItf_T_setPql(static_cast<std::uint8_t>(s.pql));
    PTP2_ClockItf_T_applySystemMode();
    EXPECT_EQ(announced().cls, s.cls);
    EXPECT_EQ(announced().acc, s.acc);
    EXPECT_EQ(clockState().appliedMode, s.applied);
  }
  (void)profile;
}

TEST_F(SystemModeTest, BridgeLatchSequences) {
  // Profile 0, GPS time reference: locked, bridge, fast track with and without time.
  inputs(0, 4, 0, 1, 0, GPS, 0, 1);
  // The same inputs, mode 3 with valid GPS time, give class 6 and accuracy 0x21 after a bridge but
  // 7 and 0x22 once H3 has applied mode 5. No ticks run here, so H3 still finds the holdover at
  // the zero left by the first step and expects 0x21.
  run_latch(0, {
                   {4, 1, 3, "N2 normal", 6, 0x21, 6},
                   {6, 1, 3, "N2 bridge", 6, 0x21, 6},
                   {3, 1, 3, "T2 keeps the locked values", 6, 0x21, 6},
                   {3, 0, 3, "T1 keeps the bridge", 13, 0xFE, 6},
                   {3, 1, 3, "T2 again", 6, 0x21, 6},
                   {5, 1, 3, "H3 ends the bridge", 7, 0x21, 5},
                   {3, 1, 3, "T3 without a bridge", 7, 0x22, 3},
                   {3, 0, 3, "T1 without a bridge", 14, 0xFE, 3},
               });
  EXPECT_EQ(clockState().holdoverSeconds, 0u);  // cleared by N2 in normal mode

  // Profile 3: the bridge latches the class of the locked evaluation, whatever the quality
  // level does afterwards.
  inputs(3, 4, 0, 1, 0, GPS, 0, 1);
  // Level 6 would give 96, yet T2 and T1 still announce the latched 90. FI applies mode 2, after
  // which T1 follows the quality level. N1 with level 7 then latches 104, and the last step
  // announces that although its own level is 3 again.
  run_latch(3, {
                   {4, 1, 3, "N2 latches 90", 90, 0x21, 6},
                   {3, 1, 6, "T2 announces the latched class", 90, 0x21, 6},
                   {3, 0, 6, "T1 too", 90, 0xFE, 6},
                   {2, 0, 6, "FI ends the bridge", 96, 0xFE, 2},
                   {3, 0, 6, "T1 announces the quality level", 96, 0xFE, 3},
                   {4, 0, 7, "N1 latches the new class", 104, 0xFE, 6},
                   {3, 1, 3, "T2 announces it", 104, 0x21, 6},
               });
}

TEST_F(SystemModeTest, OverrideSlotsReplaceTheWholeSet) {
  // Chosen to differ from what the table gives for the cases below, so an override that is not
  // used cannot go unnoticed.
  const ClockOverrideParams record = {200, 0x30, 0x1234, 0x90, 1, 0, 0, 0};
  struct Case {
    const char* branch;
    int profile, mode, ref, tv, tq;
    std::uint8_t tsCfg;
    int prior;
    // The slot the branch is expected to use, followed by the mode and counting flag expected with
    // the override on.
    int slot;
    int applied, counting;
  };
  const Case cases[] = {
      {"W", 0, 1, 1, 0, 0, HS, 3, 0, 1, 0},
      {"FV", 6, 2, 1, 1, 0, HS, 3, 1, 2, 0},
      {"T1 sets 3 even after a bridge", 0, 3, 0, 0, 0, HS, 6, 2, 3, 0},
      {"T2", 0, 3, 0, 1, 0, HS, 6, 3, 6, 0},
      {"T3", 3, 3, 0, 1, 0, GPS, 3, 2, 3, 0},
      {"T5", 0, 3, 0, 1, 1, HS, 3, 5, 3, 1},
      {"N1 bridges and latches", 0, 4, 1, 1, 0, HS, 3, 3, 6, 0},
      {"N2", 0, 6, 0, 1, 0, GPS, 3, 3, 6, 1},
      {"N3", 6, 4, 0, 1, 0, HS, 3, 4, 4, 1},
      {"H1, time invalid", 0, 5, 0, 0, 0, HS, 3, 4, 5, 0},
      {"H2", 0, 5, 0, 1, 1, HS, 3, 5, 5, 1},
      {"X2", 3, 9, 0, 1, 0, HS, 3, 5, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    inputs(c.profile, c.mode, c.ref, c.tv, c.tq, c.tsCfg, 1, c.prior);
    // Each slot gets the same record, so the result shows whether a slot was used and the states
    // alone decide which one.
    for (std::uint8_t s = 0; s < PTP2_OVERRIDE_SLOTS; ++s) {
      PTP2_ClockItf_T_setOverrideParams(s, &record);
    }
    std::uint8_t states[6] = {2, 2, 2, 2, 2, 2};  // only exactly 1 turns a slot on
    // A first run without overrides gives the set to compare with. The slots are off at this
    // point, because the previous case switches them off at its end.
    PTP2_ClockItf_T_applySystemMode();
    const Set evaluated = announced();
    states[c.slot] = 1;
    PTP2_ClockItf_T_setOverrideStates(states);
    // The first run has already changed the applied mode and perhaps the latch. Both must go back,
    // or T1 and T2 would start from a different history.
    clockState().appliedMode = static_cast<std::uint8_t>(c.prior);
    clockState().bridgeClockClass = kBridge;
    PTP2_ClockItf_T_applySystemMode();
    EXPECT_EQ(announced(), (Set{200, 0x30, 0x1234, 0x90, 1, 0, 0}));
    // Guards the test itself: if the record equalled the evaluated set, the check above would
    // prove nothing.
    EXPECT_NE(announced(), evaluated);
    EXPECT_EQ(PTP2_ClockItf_T_isUtcOffsetValid(), 0);  // from the record, not the configured 1
    EXPECT_EQ(clockState().appliedMode, c.applied);
    EXPECT_EQ(clockState().holdoverCounting, c.counting);
    // Tests whether the label begins with N1 or N2, the two rows that latch. With an override they
    // latch in any profile, so the profile 0 cases expect 200.
    bool latches = std::string(c.branch).rfind("N1", 0) == 0 || std::string(c.branch).rfind("N2", 0) == 0;
    EXPECT_EQ(clockState().bridgeClockClass, latches ? 200 : kBridge);
    // Every other slot on instead: the evaluated set again.
    for (std::uint8_t& s : states) {
      s = 1;
    }
    // Now the branch's own slot is the single one off. Getting the evaluated set back proves that
    // the branch looks at no other slot.
    states[c.slot] = 0;
    PTP2_ClockItf_T_setOverrideStates(states);
    clockState().appliedMode = static_cast<std::uint8_t>(c.prior);
    PTP2_ClockItf_T_applySystemMode();
    EXPECT_EQ(announced(), evaluated);
    const std::uint8_t off[6] = {};
    // Leaves the slots off for the first run of the next case.
    PTP2_ClockItf_T_setOverrideStates(off);
  }
  // The failed mode has no slot.
  inputs(0, 7, 0, 1, 0, GPS, 0, 3);
  const std::uint8_t all_on[6] = {1, 1, 1, 1, 1, 1};
  PTP2_ClockItf_T_setOverrideStates(all_on);
  // Mode 7 has no table row and gives FL, whose slot is -1, so the record must not appear even
  // with all slots on.
  PTP2_ClockItf_T_applySystemMode();
  EXPECT_EQ(announced(), (Set{248, 0xFE, 0xFFFF, 0xA0, 0, 0, 1}));
}

TEST_F(SystemModeTest, HoldoverTickRefreshesOnlyOnABandChange) {
  ptp2::testing::FakeDaemonApi daemon;
  // Routes refresh requests to the fake for the length of this test, so they can be counted.
  ptp2::ScopedDaemonApi use(daemon);
  inputs(0, 4, 0, 1, 0, HS, 0, 3);       // N3: counting
  PTP2_ClockItf_T_setAccuracyOption(1);  // the default custom table 5, 10, ... 45
  PTP2_ClockItf_T_setHoldoverSeconds(4);
  PTP2_ClockItf_T_applySystemMode();
  // Sets the starting point for the comparison in the tick: the first tick reaches 5 s, gives 0x23
  // and so counts as a change.
  clockState().lastAccuracy = 0x22;
  ASSERT_EQ(clockState().holdoverCounting, 1);

  struct Tick {
    std::uint32_t seconds;
    std::uint8_t accuracy;
    std::size_t refreshes;
  };
  // refreshes is a running total. One refresh comes at each multiple of 5: by 44 s the steps at 5,
  // 10 and on to 40 make 8, and 45 adds the ninth. The ticks to 6 and 9 add none.
  const Tick ticks[] = {{5, 0x23, 1},  {6, 0x23, 1},  {9, 0x23, 1},  {10, 0x24, 2},
                        {44, 0x2B, 8}, {45, 0x31, 9}, {45, 0x31, 9}, {45, 0x31, 9}};
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.seconds);
    // Catches up one second at a time, so no band is skipped on the way. For the repeated rows of
    // 45 the loop does not run at all.
    while (clockState().holdoverSeconds < t.seconds) {
      PTP2_ClockItf_T_holdoverTick();
    }
    if (clockState().holdoverSeconds == 45) {
      // The tick adds a second without testing a limit itself, so the return to 45 has to happen
      // while the accuracy is computed. The accuracy stays the same, so no refresh is added.
      PTP2_ClockItf_T_holdoverTick();  // at the top the count stays put
    }
    EXPECT_EQ(clockState().holdoverSeconds, t.seconds);
    EXPECT_EQ(clockState().lastAccuracy, t.accuracy);
    EXPECT_EQ(announced().acc, t.accuracy);  // re-evaluated with the new band
    EXPECT_EQ(daemon.refreshes().size(), t.refreshes);
  }
  for (std::int16_t flag : daemon.refreshes()) {
    EXPECT_EQ(flag, 0);
  }

  // Not counting: nothing moves.
  PTP2_ClockItf_T_setSystemMode(PTP2_MODE_WARMUP);
  // Warmup switches counting off. The tick then returns before it touches the seconds, so 3 stays
  // and the total remains 9.
  PTP2_ClockItf_T_applySystemMode();
  PTP2_ClockItf_T_setHoldoverSeconds(3);
  PTP2_ClockItf_T_holdoverTick();
  EXPECT_EQ(clockState().holdoverSeconds, 3u);
  EXPECT_EQ(daemon.refreshes().size(), 9u);
}

TEST_F(SystemModeTest, ReadersNeverSeeAMixedSet) {
  // Evaluations from one thread, holdover ticks from another and locked reads from a third:
  // every read is one of the two sets the inputs can give.
  inputs(0, 1, 0, 1, 0, GPS, 0, 3);
  // Evaluated before the threads start, so even the first read finds one of the two valid sets.
  PTP2_ClockItf_T_applySystemMode();
  // The timescale is 0 because inputs configured it as 0, while the locked set has a constant 1 in
  // its place.
  const Set warmup{248, 0xFE, 0x6400, GPS, 0, 0, 0};
  // The accuracy of N2 is a constant, so the seconds added by the ticker cannot produce a third
  // valid set.
  const Set locked{6, 0x21, 0x6400, GPS, 1, 1, 1};
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread evaluator([&] {
    for (int i = 0; i < 200000; ++i) {
      PTP2_ClockItf_T_setSystemMode(i % 2 == 0 ? PTP2_MODE_WARMUP : PTP2_MODE_BRIDGE);
      // The mode is set in a separate call, so a tick may evaluate in between. That is allowed: it
      // still gives one of the two sets as a whole.
      PTP2_ClockItf_T_applySystemMode();
    }
    // Ends both the ticker and the reading loop below, so the run lasts as long as the evaluations
    // do.
    stop = true;
  });
  // Ticks act only while the bridge evaluation has counting on, so they come and go as the
  // evaluator switches modes.
  std::thread ticker([&] {
    while (!stop) {
      PTP2_ClockItf_T_holdoverTick();
    }
  });
  while (!stop) {
    Set s = announced();
    if (!(s == warmup) && !(s == locked)) {
      // Counted instead of asserted on the spot, so the loop always runs to its end and both
      // threads are joined.
      ++mixed;
    }
  }
  // Destroying a thread that has not been joined would end the program, so both joins come before
  // the check.
  evaluator.join();
  ticker.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
