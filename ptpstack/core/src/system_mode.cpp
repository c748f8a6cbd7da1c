// The system-mode state machine: turns the timing engine's loop state and flags into the
// announced clock class, accuracy, variance, time source and time-properties flags, and
// counts the holdover time. The branches and the announced values are tables walked below.
#include <cstdint>
#include <initializer_list>

#include "clock_itf_state.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace {

using ptp2::detail::ClockItfState;

constexpr std::uint32_t kModeTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_CLOCK_ITF;  // 0x40004000
// Compared with appliedMode, the mode left by the previous evaluation, not with the requested
// system mode. T2 and the class rule of T1 depend on that history.
constexpr std::uint8_t kBridgeMode = 6;

// What must hold, besides the system mode, for a branch to be taken.
enum class Gate : std::uint8_t {
  kAlways,
  kTimeValid,          // timeValid 1
  kTimeInvalid,        // timeValid 0
  kFreqOrTimeInvalid,  // refMode 1, or refMode 0 and timeValid 0
  kTimeAfterBridge,    // refMode 0 and appliedMode 6
  kTimeGps,            // refMode 0, GPS time source, time valid and not questionable
  kTimeNotGps,         // refMode 0, other time source, time valid and not questionable
  kTimeSure,           // refMode 0, time valid and not questionable
  kTimeQuestionable,   // refMode 0, time valid and questionable
};

// kConstant copies the row's appliedMode. The other two are rules in
// PTP2_ClockItf_T_applySystemMode that also look at the override, the profile and, for fast track,
// the mode applied before.
enum class Applied : std::uint8_t { kConstant, kFastTrackFreq, kNormalFreq };
// Decides whether later calls of PTP2_ClockItf_T_holdoverTick count. kOnInBridge exists because N2
// serves two system modes and counts in just one of them.
enum class Counting : std::uint8_t { kOff, kOn, kOnInBridge, kUnchanged };

// How one announced value is found.
enum class Src : std::uint8_t {
  kConst,
  kSsm,      // clockClass from the quality level
  kAcc,      // clockAccuracy from the holdover time
  kCfg,      // the configured time source or PTP timescale
  kQ,        // 140 for pql 1, 150 for pql 2, else 150 with oscillator type 2, else 160
  kO,        // 150 with oscillator type 2, else 160
  kP1,       // 1 when pql is 1
  kBridge,   // the latched bridgeClockClass
  kT1Class,  // fast track without time: the bridge's class while a bridge holds
};

// One table cell. value matters for kConst alone; the other sources leave it 0 and are worked out
// in resolve at evaluation time. It is 16 bits wide because the variance needs that, for example
// 0x6400.
struct Val {
  Src src;
  std::uint16_t value;
};
constexpr Val C(std::uint16_t v) { return Val{Src::kConst, v}; }
constexpr Val SSM{Src::kSsm, 0};
constexpr Val ACC{Src::kAcc, 0};
constexpr Val CFG{Src::kCfg, 0};
constexpr Val Q{Src::kQ, 0};
constexpr Val O{Src::kO, 0};
constexpr Val P1{Src::kP1, 0};
constexpr Val BRIDGE{Src::kBridge, 0};
constexpr Val T1CLASS{Src::kT1Class, 0};

// clockClass, clockAccuracy, offsetScaledLogVariance, timeSource, frequencyTraceable,
// timeTraceable, ptpTimescale.
struct Announced {
  // The position is the meaning: resolve uses the index to tell the time source from the
  // timescale, and the evaluation unpacks the array by index. Reordering the cells means changing
  // both.
  Val v[7];
};
// The values index Branch::announced, so the three sets in each row must stay in this order.
enum Column : unsigned { kProfile3 = 0, kProfile6 = 1, kOtherProfiles = 2 };

// Sets one bit for each system mode: modes({4, 6}) gives 0x50. Listed modes must be below 32, the
// width of the mask.
constexpr std::uint32_t modes(std::initializer_list<int> list) {
  std::uint32_t mask = 0;
  for (int m : list) {
    mask |= 1u << m;
  }
  return mask;
}

struct Branch {
  const char* name;
  std::uint32_t modeMask;
  Gate gate;
  // Several branches share a slot; slot 2, for instance, serves T1, T3 and T4. One override
  // therefore covers all the branches that name it.
  int slot;  // override slot, -1 for none
  Applied applied;
  // Read only with Applied::kConstant. T1 and N1 get their mode from the rules in the evaluation,
  // so changing the 3 or the 4 in those two rows has no effect.
  std::uint8_t appliedMode;
  Counting counting;
  bool latchBridge;    // with override or profile 3: bridgeClockClass = the new class
  bool clearHoldover;  // in Normal mode: holdoverSeconds = 0
  const char* line;    // debug line; "%d" is holdoverSeconds
  Announced announced[3];
};

// Branches of one system mode are tried in table order; the first whose gate holds is taken.
// FL (every other system mode) is the last row.
// clang-format off
constexpr Branch kBranches[] = {
    {"W", modes({1}), Gate::kAlways, 0, Applied::kConstant, 1, Counting::kOff, false, false,
     "CLOCK: Setting system mode to WARMUP \n",
     {{SSM, C(0xFE), C(0x6400), CFG, C(0), C(0), CFG},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
      {C(248), C(0xFE), C(0x6400), CFG, C(0), C(0), CFG}}},
    {"FV", modes({2}), Gate::kTimeValid, 1, Applied::kConstant, 2, Counting::kOff, false, false,
     "CLOCK: Setting system mode to FREERUN, time_valid \n",
     {{SSM, C(0xFE), C(0x6400), CFG, C(0), C(0), C(0)},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
      {C(58), C(0xFE), C(0x6400), CFG, C(0), C(0), C(0)}}},
    {"FI", modes({2}), Gate::kTimeInvalid, 1, Applied::kConstant, 2, Counting::kOff, false, false,
     "CLOCK: Setting system mode to FREERUN time_invalid \n",
     {{SSM, C(0xFE), C(0x6400), CFG, C(0), C(0), CFG},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
      {C(248), C(0xFE), C(0x6400), CFG, C(0), C(0), CFG}}},
    {"T1", modes({3}), Gate::kFreqOrTimeInvalid, 2, Applied::kFastTrackFreq, 3, Counting::kOff, false, false,
     "CLOCK: Setting system mode to FREQ FAST_TRACK, or TIME and time_invalid \n",
     {{T1CLASS, C(0xFE), C(0x6400), CFG, C(1), C(0), CFG},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), P1, C(0), C(1)},
      {T1CLASS, C(0xFE), C(0x6400), CFG, C(1), C(0), CFG}}},
    {"T2", modes({3}), Gate::kTimeAfterBridge, 3, Applied::kConstant, 6, Counting::kOff, false, false,
     "CLOCK: Setting system mode to TIME FAST_TRACK prev-clk bridge \n",
     {{BRIDGE, C(0x21), C(0x6400), C(0x20), C(1), C(1), C(1)},
      {C(6), C(0x21), C(0x4E5D), C(0x20), C(1), C(1), C(1)},
      {C(6), C(0x21), C(0x6400), C(0x20), C(1), C(1), C(1)}}},
    {"T3", modes({3}), Gate::kTimeGps, 2, Applied::kConstant, 3, Counting::kOff, false, false,
     "CLOCK: Setting system mode to TIME, GPS, FAST_TRACK time_valid time_not_questionable \n",
     {{SSM, C(0x22), C(0x6400), C(0x20), C(1), C(1), C(1)},
      {C(7), C(0x22), C(0xFFFF), C(0x20), C(1), C(1), C(1)},
      {C(7), C(0x22), C(0x6400), C(0x20), C(1), C(1), C(1)}}},
    {"T4", modes({3}), Gate::kTimeNotGps, 2, Applied::kConstant, 3, Counting::kOn, false, false,
     "CLOCK: Setting system mode to TIME, !GPS, FAST_TRACK, time_valid time_not_questionable. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(1), C(1), C(1)},
      {C(7), ACC, C(0xFFFF), C(0xA0), P1, C(1), C(1)},
      {C(7), ACC, C(0x6400), CFG, C(1), C(1), C(1)}}},
    {"T5", modes({3}), Gate::kTimeQuestionable, 5, Applied::kConstant, 3, Counting::kOn, false, false,
     "CLOCK: Setting system mode to TIME FAST_TRACK time_valid time_questionable. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(1), C(0), C(1)},
      {Q, ACC, C(0xFFFF), C(0xA0), P1, C(0), C(1)},
      {C(14), ACC, C(0x6400), CFG, C(1), C(0), C(1)}}},
    {"N1", modes({4, 6}), Gate::kFreqOrTimeInvalid, 3, Applied::kNormalFreq, 4, Counting::kOff, true, false,
     "CLOCK: Setting system mode to FREQ NORMAL_TRACK or TIME time_invalid \n",
     {{SSM, C(0xFE), C(0x6400), CFG, C(1), C(0), CFG},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), P1, C(0), C(1)},
      {C(13), C(0xFE), C(0x6400), CFG, C(1), C(0), CFG}}},
    {"N2", modes({4, 6}), Gate::kTimeGps, 3, Applied::kConstant, 6, Counting::kOnInBridge, true, true,
     "CLOCK: Setting system mode to TIME NORMAL_TRACK GPS time_valid \n",
     {{SSM, C(0x21), C(0x6400), C(0x20), C(1), C(1), C(1)},
      {C(6), C(0x21), C(0x4E5D), C(0x20), C(1), C(1), C(1)},
      {C(6), C(0x21), C(0x6400), C(0x20), C(1), C(1), C(1)}}},
    {"N3", modes({4, 6}), Gate::kTimeSure, 4, Applied::kConstant, 4, Counting::kOn, false, false,
     "CLOCK: Setting system mode to TIME NORMAL_TRACK !GPS time_valid. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(1), C(1), C(1)},
      {C(7), ACC, C(0xFFFF), C(0xA0), P1, C(1), C(1)},
      {C(7), ACC, C(0x6400), CFG, C(1), C(1), C(1)}}},
    {"N4", modes({4, 6}), Gate::kTimeQuestionable, 5, Applied::kConstant, 4, Counting::kOn, false, false,
     "CLOCK: Setting system mode to TIME NORMAL_TRACK time_valid time_questionable. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(1), C(0), C(1)},
      {Q, ACC, C(0xFFFF), C(0xA0), P1, C(0), C(1)},
      {C(7), ACC, C(0x6400), CFG, C(1), C(0), C(1)}}},
    {"H1", modes({5}), Gate::kFreqOrTimeInvalid, 4, Applied::kConstant, 5, Counting::kOff, false, false,
     "CLOCK: Setting system mode to FREQ HOLDOVER or TIME Time_Invalid \n",
     {{SSM, C(0xFE), C(0x6400), CFG, C(1), C(0), CFG},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
      {C(14), C(0xFE), C(0x6400), CFG, C(1), C(0), CFG}}},
    {"H2", modes({5}), Gate::kTimeQuestionable, 5, Applied::kConstant, 5, Counting::kOn, false, false,
     "CLOCK: Setting system mode to TIME HOLDOVER time_valid and questionable. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(0), C(0), C(1)},
      {O, ACC, C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
      {C(7), ACC, C(0x6400), CFG, C(0), C(0), C(1)}}},
    {"H3", modes({5}), Gate::kTimeSure, 4, Applied::kConstant, 5, Counting::kOn, false, false,
     "CLOCK: Setting system mode to TIME HOLDOVER time_valid, time_not_questionable. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(1), C(1), C(1)},
      {C(7), ACC, C(0xFFFF), C(0xA0), C(0), C(1), C(1)},
      {C(7), ACC, C(0x6400), CFG, C(1), C(1), C(1)}}},
    {"X1", modes({9}), Gate::kTimeInvalid, 5, Applied::kConstant, 9, Counting::kOff, false, false,
     "CLOCK: Setting system mode to EXCEED_HOLDOVER time_invalid \n",
     {{SSM, C(0xFE), C(0x6400), CFG, C(0), C(0), CFG},
      {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
      {C(58), C(0xFE), C(0x6400), CFG, C(0), C(0), CFG}}},
    {"X2", modes({9}), Gate::kTimeValid, 5, Applied::kConstant, 9, Counting::kOn, false, false,
     "CLOCK: Setting system mode EX HOLDOVER, time_valid. Holdover Sec = %d \n",
     {{SSM, ACC, C(0x6400), CFG, C(0), C(0), C(1)},
      {O, ACC, C(0xFFFF), C(0x60), C(0), C(0), C(1)},
      {C(52), ACC, C(0x6400), CFG, C(0), C(0), C(1)}}},
};
// clang-format on

constexpr Branch kFailed = {"FL",
                            0,
                            Gate::kAlways,
                            -1,
                            Applied::kConstant,
                            7,
                            Counting::kUnchanged,
                            false,
                            false,
                            "CLOCK: Setting system mode to FAILED \n",
                            {{SSM, C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
                             {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)},
                             {C(248), C(0xFE), C(0xFFFF), C(0xA0), C(0), C(0), C(1)}}};

// Bits 1 to 6 and 9, 0x27E. It must match the masks in kBranches: a mode with rows but without a
// bit here ends in FL, and a bit without rows makes the evaluation do nothing.
constexpr std::uint32_t kKnownModes = modes({1, 2, 3, 4, 5, 6, 9});

// A refMode other than 0 and 1 fails each gate that looks at refMode. The gates of modes 1, 2 and
// 9 do not look at it, so those modes find a branch whatever it is.
bool gate_holds(Gate gate, const ClockItfState& s) {
  const bool time_mode = s.refMode == 0;
  const bool valid = s.timeValid != 0;
  const bool questionable = s.timeQuestionable != 0;
  const bool gps = s.timeSourceConfigured == PTP2_TIME_SOURCE_GPS;
  switch (gate) {
    case Gate::kAlways:
      return true;
    case Gate::kTimeValid:
      return valid;
    case Gate::kTimeInvalid:
      return !valid;
    case Gate::kFreqOrTimeInvalid:
      // In the time mode a lost time is handled like a frequency reference. The branches that use
      // this gate come first for their modes, so the later rows start from a valid time.
      return s.refMode == 1 || (time_mode && !valid);
    case Gate::kTimeAfterBridge:
      // Validity is not tested here. T1 stands before T2 in the table and has already taken the
      // invalid case; moving T2 up would announce traceable time without a valid time.
      return time_mode && s.appliedMode == kBridgeMode;
    case Gate::kTimeGps:
      return time_mode && gps && valid && !questionable;
    case Gate::kTimeNotGps:
      return time_mode && !gps && valid && !questionable;
    case Gate::kTimeSure:
      // The time source is ignored. In modes 4 and 6 the GPS case has already gone to N2, so N3
      // sees the other sources; in mode 5 both kinds end in H3.
      return time_mode && valid && !questionable;
    case Gate::kTimeQuestionable:
      return time_mode && valid && questionable;
  }
  return false;
}

// The branch for the current inputs; null when the mode is known but no condition holds.
const Branch* select_branch(const ClockItfState& s) {
  // The range test must come first, because shifting a 32-bit value by 32 or more is undefined.
  // Mode 255 stops here, while mode 8 fails on the mask; both give FL.
  if (s.systemMode >= 32 || (kKnownModes & (1u << s.systemMode)) == 0) {
    return &kFailed;
  }
  // Gates overlap, so the row order decides. After a bridge with a valid but questionable time,
  // both T2 and T5 would hold in mode 3, and T2 wins because it stands first.
  for (const Branch& b : kBranches) {
    if ((b.modeMask & (1u << s.systemMode)) != 0 && gate_holds(b.gate, s)) {
      return &b;
    }
  }
  // Reached in modes 3 to 6 with a refMode other than 0 or 1. The rows of those modes cover each
  // combination for 0 and 1.
  return nullptr;
}

Column column_of(std::uint8_t profile) {
  if (profile == 3) {
    return kProfile3;
  }
  return profile == 6 ? kProfile6 : kOtherProfiles;
}

// Turns one cell into its number. It must run before the evaluation updates appliedMode and
// bridgeClockClass, since two of the sources read the values left by the previous evaluation. The
// caller holds the clock lock.
std::uint16_t resolve(const Val& v, unsigned field, Column column, const ClockItfState& s) {
  switch (v.src) {
    case Src::kConst:
      return v.value;
    case Src::kSsm:
      return PTP2_ClockItf_T_ssmClockClass();
    case Src::kAcc:
      return PTP2_ClockItf_T_computeAccuracy();
    case Src::kCfg:
      // Index 3 is the time source, and any other index gives the timescale. CFG may therefore
      // stand only in the fourth and seventh cells of a set.
      return field == 3 ? s.timeSourceConfigured : s.ptpTimescaleConfigured;
    case Src::kQ:
      // The quality level goes before the oscillator: pql 1 with oscillator type 2 gives 140,
      // while pql 3 with the same oscillator gives 150.
      if (s.pql == 1) {
        return 140;
      }
      if (s.pql == 2) {
        return 150;
      }
      return s.oscillatorType == 2 ? 150 : 160;
    case Src::kO:
      return s.oscillatorType == 2 ? 150 : 160;
    case Src::kP1:
      return s.pql == 1 ? 1 : 0;
    case Src::kBridge:
      return s.bridgeClockClass;
    case Src::kT1Class:
      // A bridge holds while the last applied mode is the bridge.
      if (s.appliedMode == kBridgeMode) {
        // Profile 3 keeps the class latched when the bridge was entered, even if the quality level
        // has changed since. The other profiles get 13 during a bridge and 14 without one.
        return column == kProfile3 ? s.bridgeClockClass : 13;
      }
      return column == kProfile3 ? PTP2_ClockItf_T_ssmClockClass() : 14;
  }
  return 0;
}

}  // namespace

// Evaluates the inputs once: picks the branch, fills the announced set from an override record or
// from the table, then updates the applied mode, holdover counting and the bridge latch. The order
// matters, because the announced set depends on the old applied mode and the latch depends on the
// new class.
void PTP2_ClockItf_T_applySystemMode() {
  // Held to the end, so a reader that takes the same lock sees a whole set.
  // PTP2_ClockItf_T_holdoverTick calls this function with the lock already held, so the lock must
  // allow a second entry by the same thread.
  ptp2::ClockItfLock lock;
  ClockItfState& s = ptp2::detail::clockState();
  const Column column = column_of(s.profile);
  const Branch* b = select_branch(s);
  if (b == nullptr) {
    return;  // a reference mode other than time or frequency: nothing changes
  }

  // The slot test guards the index, since FL has slot -1. Only the exact value 1 switches an
  // override on; 2 counts as off.
  const bool overridden = b->slot >= 0 && s.overrideStates[b->slot] == 1;
  if (overridden) {
    // The record replaces the whole set, including the UTC offset flag, which otherwise comes from
    // the configuration. Values from the record and the table are never mixed.
    const ClockOverrideParams& o = s.overrideParams[b->slot];
    s.clockClass = o.clockClass;
    s.clockAccuracy = o.clockAccuracy;
    s.offsetScaledLogVariance = o.offsetScaledLogVariance;
    s.timeSource = o.timeSource;
    s.frequencyTraceable = o.frequencyTraceable;
    s.timeTraceable = o.timeTraceable;
    s.ptpTimescale = o.ptpTimescale;
    s.utcOffsetValid = o.currentUtcOffsetValid;
  } else {
    const Announced& a = b->announced[column];
    std::uint16_t v[7];
    // All seven values are found before the first one is stored, so no cell can depend on a
    // half-updated set.
    for (unsigned i = 0; i < 7; ++i) {
      v[i] = resolve(a.v[i], i, column, s);
    }
    s.clockClass = static_cast<std::uint8_t>(v[0]);
    s.clockAccuracy = static_cast<std::uint8_t>(v[1]);
    s.offsetScaledLogVariance = v[2];
    s.timeSource = static_cast<std::uint8_t>(v[3]);
    s.frequencyTraceable = static_cast<std::uint8_t>(v[4]);
    s.timeTraceable = static_cast<std::uint8_t>(v[5]);
    s.ptpTimescale = static_cast<std::uint8_t>(v[6]);
    s.utcOffsetValid = s.utcOffsetValidConfigured;
  }

  switch (b->applied) {
    case Applied::kConstant:
      s.appliedMode = b->appliedMode;
      break;
    case Applied::kFastTrackFreq:
      // The bridge survives a fast track without time, except with an override or profile 6.
      if (overridden || column == kProfile6 || s.appliedMode != kBridgeMode) {
        // Without an earlier bridge the result is 3 in any case. When a bridge is kept at 6, a
        // later evaluation in mode 3 with valid time takes T2 instead of T3, T4 or T5.
        s.appliedMode = 3;
      }
      break;
    case Applied::kNormalFreq:
      // Applying 6 here makes the next fast track count as following a bridge. For the other
      // profiles N1 leaves 4, so a later loss of time in mode 3 gives class 14 and not 13.
      s.appliedMode = (overridden || column == kProfile3) ? kBridgeMode : 4;
      break;
  }
  switch (b->counting) {
    case Counting::kOff:
      s.holdoverCounting = 0;
      break;
    case Counting::kOn:
      s.holdoverCounting = 1;
      break;
    case Counting::kOnInBridge:
      // For N2, normal mode stops the count and bridge mode runs it.
      s.holdoverCounting = s.systemMode == PTP2_MODE_BRIDGE ? 1 : 0;
      break;
    case Counting::kUnchanged:
      break;
  }
  // Runs after the new class is stored, so an override class of 200 is latched as 200. Without an
  // override, profiles other than 3 leave the latch alone.
  if (b->latchBridge && (overridden || column == kProfile3)) {
    s.bridgeClockClass = s.clockClass;
  }
  // A lock to GPS in normal mode starts holdover from zero. In bridge mode the seconds stay,
  // because there the time keeps counting.
  if (b->clearHoldover && s.systemMode == PTP2_MODE_NORMAL) {
    s.holdoverSeconds = 0;
  }
  PTP2_DEBUG(kModeTrace, b->line, static_cast<int>(s.holdoverSeconds));
}

// Each call counts one second of holdover while the last evaluation left counting on. The set is
// evaluated again only when the accuracy derived from the seconds differs from the one remembered
// by an earlier tick.
void PTP2_ClockItf_T_holdoverTick() {
  bool changed = false;
  {
    ptp2::ClockItfLock lock;
    ClockItfState& s = ptp2::detail::clockState();
    if (s.holdoverCounting == 0) {
      return;
    }
    ++s.holdoverSeconds;
    // Must follow the increment, so that the accuracy belongs to the new second: with a band
    // starting at 5 s, the tick from 4 to 5 is the one that reports it.
    std::uint8_t a = PTP2_ClockItf_T_computeAccuracy();
    if (a != s.lastAccuracy) {
      PTP2_ClockItf_T_applySystemMode();
      // Only ticks write this value; the evaluation itself does not. The comparison is thus with
      // the last tick that saw a change, and a change posts a refresh even when an override hides
      // the new accuracy.
      s.lastAccuracy = a;
      changed = true;
    }
  }
  // Posted outside the lock: the daemon's queue has a lock of its own.
  if (changed) {
    PTP2_Api_refreshTimeProperties(0);
  }
}
