/*
 * Turns a measured clock offset into a correction. Each offset goes to loopControl(), where
 * offsetFilter() sorts it by size: a large one is passed through whole and wipes the loop's
 * history, a small one is smoothed by loopFilter(), which builds on the previous offset and
 * output. The servo state carries that history from call to call, together with the synchronized
 * flag and the largest offset seen while it is set. The clock hooks at the end have no effect.
 */
#include "ptpstack/clock_servo.h"

#include <cstdint>

#include "ptpstack/debug.h"

namespace {

constexpr std::uint32_t kServoTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_CLOCK_ITF;   // 0x40004000
constexpr std::uint32_t kServoError = PTP2_DEBUG_ERROR | PTP2_DEBUG_CLOCK_ITF;  // 0xE0004000
constexpr std::uint32_t kOffsetTooLargeNs = 1000;
constexpr std::uint32_t kSynchronizedNs = 100;
constexpr std::uint32_t kUnsynchronizedNs = 5000;

constexpr int kFilterNormal = 1;
constexpr int kFilterTooLarge = 2;
constexpr int kFilterPassThrough = 3;

// |t| <= ns, |t| < ns and |t| > ns for a bound below one second.
bool at_most_ns(const PTP2_Time_T& t, std::uint32_t ns) { return t.seconds == 0 && t.nanoseconds <= ns; }
// These helpers ignore the sign, and a time of one second or more is above any bound.
bool below_ns(const PTP2_Time_T& t, std::uint32_t ns) { return t.seconds == 0 && t.nanoseconds < ns; }
bool above_ns(const PTP2_Time_T& t, std::uint32_t ns) { return !at_most_ns(t, ns); }

PTP2_Time_T zero() { return PTP2_Time_T{0, 0, 1}; }

}  // namespace

namespace ptp2 {

int ClockServo::offsetFilter(const PTP2_Time_T* offset) {
  int r = at_most_ns(*offset, kOffsetTooLargeNs) ? kFilterNormal : kFilterTooLarge;
  detail::ServoState& servo = state_;
  // The peak is tracked only while synchronized. It keeps the sign of the offset, so its magnitude
  // is taken before comparing.
  if (servo.synchronized != 0) {
    std::int64_t max_abs = servo.absMaxOffset < 0 ? -std::int64_t{servo.absMaxOffset} : servo.absMaxOffset;
    bool larger = offset->seconds != 0 || std::int64_t{offset->nanoseconds} > max_abs;
    if (larger) {
      // A second or more is recorded as 0x7FFFFFFF, because the peak is a 32-bit count of
      // nanoseconds.
      std::int32_t ns = offset->seconds != 0 ? 0x7FFFFFFF : static_cast<std::int32_t>(offset->nanoseconds);
      servo.absMaxOffset = offset->positive != 0 ? ns : -ns;
      PTP2_DEBUG(kServoTrace, "CLOCKITF: abs_max_offset_ns = %d\n", static_cast<int>(servo.absMaxOffset));
    }
    // Synchronization is gained below 100 ns but lost only above 5000 ns, which stops the flag
    // from flickering. An offset of 3000 ns is therefore treated as too large while the flag stays
    // set.
    if (above_ns(*offset, kUnsynchronizedNs)) {
      servo.synchronized = 0;
    }
  }
  return r;
}

// Adds the previous output, half the offset and a sixteenth of it, then takes off half the
// previous offset. From a cleared state with *output at 0, an offset of 800 ns gives 400 + 50 =
// 450 ns, and a second 800 ns gives 450 + 400 + 50 - 400 = 500 ns. The value in *output on entry
// is part of the sum.
void ClockServo::loopFilter(PTP2_Time_T* output, const PTP2_Time_T* offset) {
  detail::ServoState& servo = state_;
  const PTP2_Time_T x = *offset;
  PTP2_Time_T term;
  PTP2_Time_T_add(output, output, &servo.previousOutput);
  term = x;
  PTP2_Time_T_divide(&term, 2);  // proportional gain 1/2
  PTP2_Time_T_add(output, output, &term);
  term = x;
  // Multiplying comes first because division truncates: 800 / 100000 would be 0, while 5000000 /
  // 100000 is 50.
  PTP2_Time_T_multiply(&term, 6250);
  PTP2_Time_T_divide(&term, 100000);  // integral gain 6250 / 100000
  PTP2_Time_T_add(output, output, &term);
  term = servo.previousOffset;
  PTP2_Time_T_divide(&term, 2);
  PTP2_Time_T_subtract(output, output, &term);
  // The history is saved last, since both old values are needed for the sum above.
  servo.previousOffset = x;
  servo.previousOutput = *output;
}

int ClockServo::loopControl(PTP2_Time_T* output, const PTP2_Time_T* offset, const PTP2_Time_T* masterTime,
                            const PTP2_Time_T* previousMasterTime, const PTP2_Time_T* syncReceiveTime,
                            const PTP2_Time_T* previousSyncReceiveTime) {
  detail::ServoState& servo = state_;
  int r = offsetFilter(offset);
  if (r == kFilterTooLarge) {
    PTP2_DEBUG(kServoTrace, "CLOCKITF: Offset too large, bypass loop control algorithm and set offset\n");
    if (PTP2_Debug_isEnabled(kServoTrace)) {
      PTP2_Time_T_print(offset);
    }
    *output = *offset;
    PTP2_ClockItf_T_updateDrift(output, masterTime, previousMasterTime, syncReceiveTime, previousSyncReceiveTime);
    // The jump makes the old history meaningless; clearing it lets the next small offset start the
    // filter afresh.
    servo.previousOutput = zero();
    servo.previousOffset = zero();
  } else if (r == kFilterPassThrough) {
    *output = *offset;
  } else if (r == kFilterNormal) {
    loopFilter(output, offset);
    PTP2_ClockItf_T_updateDrift(output, masterTime, previousMasterTime, syncReceiveTime, previousSyncReceiveTime);
    // Both the raw offset and the filtered output must be under 100 ns, so a single small offset
    // isn't enough while the loop is still making larger corrections.
    if (servo.synchronized == 0 && below_ns(*offset, kSynchronizedNs) && below_ns(*output, kSynchronizedNs)) {
      // Starts a new peak for this synchronized period.
      servo.absMaxOffset = 0;
      servo.synchronized = 1;
      PTP2_DEBUG(kServoTrace, "CLOCKITF: synchronized\n");
    }
  } else {
    PTP2_DEBUG(kServoError, "Return value from offsetFilter() not defined\n");
    return 0;
  }
  return 1;
}

}  // namespace ptp2

// The clock hooks.

void PTP2_ClockItf_T_adjustClock(const PTP2_Time_T*, std::int8_t) {}

// Reports 1 for any arguments and stores nothing, so the drift read back is 0 whatever was set.
int PTP2_ClockItf_T_setHardwareDrift(std::uint32_t, std::uint8_t) { return 1; }

std::int32_t PTP2_ClockItf_T_getHardwareDrift() { return 0; }

void PTP2_ClockItf_T_updateDrift(const PTP2_Time_T*, const PTP2_Time_T*, const PTP2_Time_T*, const PTP2_Time_T*,
                                 const PTP2_Time_T*) {
  // The drift step is built off in this system: it touches no state.
}
