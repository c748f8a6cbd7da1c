/*
 * Holds the settings and state of one daemon's PTP clock and answers the stack's plain functions
 * from them. Each plain function reaches the bound ClockItf, and nearly all state access passes
 * through ClockItfLock, so a clock must be bound before the first call. Simple settings go through
 * get_field and set_field, while functions that need several fields to agree hold the lock across
 * all of them. On top of the stored values the code derives the announced flag field, clock class
 * and clock accuracy, reads the time of day from the FPGA device, and forwards offsets to the
 * servo. The lock is taken again by a thread that already holds it when the description is built,
 * so its mutex has to allow that.
 */
#include "ptpstack/clock_itf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock_itf_state.h"
#include "platform/fpga.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/debug.h"

namespace ptp2 {
namespace {

// Pause and release fail, the MAC address reads as zero; it keeps no state.
ClockItfLinks no_links;

}  // namespace

// Without links the clock falls back on the shared no_links object, so pausing or releasing the
// packet engine reports failure instead of needing a null test at each call.
ClockItf::ClockItf(const ClockItfBuild& build) : ClockItf(build, no_links) {}

// Only the address of links is kept, so the links object must outlive this clock.
ClockItf::ClockItf(const ClockItfBuild& build, ClockItfLinks& links)
    : build_(build), state_(std::make_unique<detail::ClockItfState>()), links_(&links) {}

// Works on its own state_ rather than through the plain functions, because those would reach
// whichever clock is bound at that moment, or end the process when none is.
ClockItf::~ClockItf() {
  detail::ClockItfState& s = *state_;
  for (PTP2_Text_T** text :
       {&s.productDescription, &s.physicalLayerProtocol, &s.manufacturerIdentity, &s.revisionData}) {
    PTP2_Text_T_free(*text);
    *text = nullptr;
  }
  // A negative descriptor means that getTime never opened the device, so there is nothing to
  // close.
  if (s.fpgaFd >= 0) {
    plat::fpga::close_device(s.fpgaFd);
  }
}

// The bound clock is looked up once, here; the destructor unlocks that same mutex even if the
// binding has changed in between.
ClockItfLock::ClockItfLock() : mutex_(boundClockItf().mutex()) { mutex_.lock(); }
ClockItfLock::~ClockItfLock() { mutex_.unlock(); }

// For the four listed intervals the value is 2^(5 - n) - 2: n = -7 gives 4096 - 2 = 4094 and n =
// -4 gives 512 - 2 = 510. Any other interval gets the value of -5, 1022.
std::uint16_t keepAliveFilterValue(std::int8_t syncDelayInterval) {
  switch (syncDelayInterval) {
    case -7:
      return 4094;
    case -6:
      return 2046;
    case -5:
      return 1022;
    case -4:
      return 510;
    default:
      return 1022;
  }
}

}  // namespace ptp2

using ptp2::detail::clockState;

namespace {

constexpr std::uint32_t kClockTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_CLOCK_ITF;  // 0x40004000

// Reads and writes of one field under the clock interface's lock.
template <class T>
T get_field(T ptp2::detail::ClockItfState::*field) {
  // The lock covers this one read, and the value is returned as a copy. For a pointer field only
  // the pointer is copied, so the object behind it is not protected after the return.
  ptp2::ClockItfLock lock;
  return clockState().*field;
}

// Stores the value as given, without a range check; setters with a limit test it before they call
// this. Two calls in a row are two separate lock periods, so another thread may see the first
// change without the second.
template <class T>
void set_field(T ptp2::detail::ClockItfState::*field, T value) {
  ptp2::ClockItfLock lock;
  clockState().*field = value;
}

// Reduces any non-zero input to 1, so that a value of 5 reads back as 1.
std::uint8_t as_flag(std::uint8_t v) { return v != 0 ? 1 : 0; }

// clockClass of G.8265.1 by quality level (0..15), for SSM option I and option II.
constexpr std::uint8_t kSsmClassOption1[16] = {110, 84,  82,  90,  90,  90,  96,  104,
                                               110, 110, 110, 110, 110, 110, 110, 110};
constexpr std::uint8_t kSsmClassOption2[16] = {110, 80,  82,  86,  86,  90,  100, 102,
                                               106, 110, 110, 110, 110, 110, 110, 110};

// Holdover thresholds T0..T7 and the 180-day limit T8 of the two oscillator types.
constexpr std::uint32_t kOscillatorTables[2][PTP2_ACCURACY_BANDS] = {
    {7120, 26550, 55125, 148280, 258747, 554725, 897107, 1827262, 15552000},
    {57507, 165206, 296462, 655543, 1073625, 2211754, 3534807, 7134717, 15552000},
};
// Thresholds must rise from first to last, as in the oscillator tables, because computeAccuracy
// looks for the one band that encloses the holdover time.
constexpr CustomAccuracyTable kDefaultCustomTable = {{5, 10, 15, 20, 25, 30, 35, 40, 45}};

constexpr std::uint8_t kAccuracyWithin100ns = 0x21;
// Code of the first holdover band; computeAccuracy adds the band number to it, so bands 0 to 7
// give 0x22 to 0x29.
constexpr std::uint8_t kAccuracyFirstBand = 0x22;
constexpr std::uint8_t kAccuracyWithin25us = 0x2B;
constexpr std::uint8_t kAccuracyBeyond = 0x31;

}  // namespace

std::uint8_t PTP2_ClockItf_T_getProfile() { return get_field(&ptp2::detail::ClockItfState::profile); }
void PTP2_ClockItf_T_setProfile(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::profile, v); }
std::uint8_t PTP2_ClockItf_T_getAddressingMode() { return get_field(&ptp2::detail::ClockItfState::addressingMode); }
void PTP2_ClockItf_T_setAddressingMode(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::addressingMode, v); }
std::uint32_t PTP2_ClockItf_T_getMcastClientTimeout() {
  return get_field(&ptp2::detail::ClockItfState::mcastClientTimeout);
}
void PTP2_ClockItf_T_setMcastClientTimeout(std::uint32_t v) {
  set_field(&ptp2::detail::ClockItfState::mcastClientTimeout, v);
}
std::int8_t PTP2_ClockItf_T_getMcastAnnounceInterval() {
  return get_field(&ptp2::detail::ClockItfState::mcastAnnounceLogInterval);
}
std::int8_t PTP2_ClockItf_T_getMcastSyncInterval() {
  return get_field(&ptp2::detail::ClockItfState::mcastSyncLogInterval);
}
std::int8_t PTP2_ClockItf_T_getMcastDelayRespInterval() {
  return get_field(&ptp2::detail::ClockItfState::mcastDelayRespLogInterval);
}
void PTP2_ClockItf_T_setMcastAnnounceInterval(std::int8_t v) {
  set_field(&ptp2::detail::ClockItfState::mcastAnnounceLogInterval, v);
}
void PTP2_ClockItf_T_setMcastSyncInterval(std::int8_t v) {
  set_field(&ptp2::detail::ClockItfState::mcastSyncLogInterval, v);
}
void PTP2_ClockItf_T_setMcastDelayRespInterval(std::int8_t v) {
  set_field(&ptp2::detail::ClockItfState::mcastDelayRespLogInterval, v);
}
std::int8_t PTP2_ClockItf_T_getReflectorAnnounceInterval() {
  return get_field(&ptp2::detail::ClockItfState::reflectorAnnounceLogInterval);
}
void PTP2_ClockItf_T_setReflectorAnnounceInterval(std::int8_t v) {
  set_field(&ptp2::detail::ClockItfState::reflectorAnnounceLogInterval, v);
}
std::int8_t PTP2_ClockItf_T_getReflectorSyncDelayInterval() {
  return get_field(&ptp2::detail::ClockItfState::reflectorSyncDelayLogInterval);
}
void PTP2_ClockItf_T_setReflectorSyncDelayInterval(std::int8_t v) {
  set_field(&ptp2::detail::ClockItfState::reflectorSyncDelayLogInterval, v);
}
std::uint16_t PTP2_ClockItf_T_getReflectorTimeout() {
  return get_field(&ptp2::detail::ClockItfState::reflectorTimeout);
}
void PTP2_ClockItf_T_setReflectorTimeout(std::uint16_t v) {
  set_field(&ptp2::detail::ClockItfState::reflectorTimeout, v);
}
// Derived from the reflector interval on each call and not stored, so a changed interval takes
// effect at the next read.
std::uint16_t PTP2_ClockItf_T_getKeepAliveFilterValue() {
  return ptp2::keepAliveFilterValue(PTP2_ClockItf_T_getReflectorSyncDelayInterval());
}
// Needs no lock: the build values are handed over when the clock is constructed and are not
// changed here.
std::uint32_t PTP2_ClockItf_T_getMaxClients() { return ptp2::boundClockItf().build().maxClients; }
std::uint8_t PTP2_ClockItf_T_isTwoStep() { return get_field(&ptp2::detail::ClockItfState::twoStep); }
void PTP2_ClockItf_T_setTwoStep(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::twoStep, v); }
std::uint8_t PTP2_ClockItf_T_isAlternateMaster() { return get_field(&ptp2::detail::ClockItfState::alternateMaster); }
void PTP2_ClockItf_T_setAlternateMaster(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::alternateMaster, v); }
std::uint8_t PTP2_ClockItf_T_getDscp() { return get_field(&ptp2::detail::ClockItfState::dscp); }
void PTP2_ClockItf_T_setDscp(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::dscp, v); }

void PTP2_ClockItf_T_getClockIdentity(std::uint8_t* out) {
  if (out == nullptr) {
    return;
  }
  ptp2::ClockItfLock lock;
  std::memcpy(out, clockState().clockIdentity, sizeof clockState().clockIdentity);
}

// Copies the whole identity, so the pointer must be non-null and cover the full field; unlike the
// getter, this function does not test for null.
void PTP2_ClockItf_T_setClockIdentity(const std::uint8_t* identity) {
  ptp2::ClockItfLock lock;
  std::memcpy(clockState().clockIdentity, identity, sizeof clockState().clockIdentity);
}

// Gives 1 only when a previous identity is set. A null out is allowed and turns the call into a
// plain test for its presence.
int PTP2_ClockItf_T_getPreviousClockIdentity(std::uint8_t* out) {
  ptp2::ClockItfLock lock;
  const auto& s = clockState();
  if (s.hasPreviousClockIdentity == 0) {
    return 0;
  }
  if (out != nullptr) {
    std::memcpy(out, s.previousClockIdentity, sizeof s.previousClockIdentity);
  }
  return 1;
}

// Null withdraws the previous identity by clearing its flag. The old octets stay in the state, but
// the getter no longer hands them out.
void PTP2_ClockItf_T_setPreviousClockIdentity(const std::uint8_t* identity) {
  ptp2::ClockItfLock lock;
  auto& s = clockState();
  s.hasPreviousClockIdentity = identity != nullptr ? 1 : 0;
  if (identity != nullptr) {
    std::memcpy(s.previousClockIdentity, identity, sizeof s.previousClockIdentity);
  }
}

std::uint16_t PTP2_ClockItf_T_getNumberPorts() { return 1; }

void PTP2_ClockItf_T_getClockQuality(std::uint8_t* clockClass, std::uint8_t* clockAccuracy,
                                     std::uint16_t* offsetScaledLogVariance) {
  // All three values are read in one lock period, so a concurrent setClockQuality cannot leave the
  // caller with the class of one setting and the accuracy of another.
  ptp2::ClockItfLock lock;
  const auto& s = clockState();
  *clockClass = s.clockClass;
  *clockAccuracy = s.clockAccuracy;
  *offsetScaledLogVariance = s.offsetScaledLogVariance;
}

// Changes class and accuracy together and leaves offsetScaledLogVariance as it is.
void PTP2_ClockItf_T_setClockQuality(std::uint8_t clockClass, std::uint8_t clockAccuracy) {
  ptp2::ClockItfLock lock;
  clockState().clockClass = clockClass;
  clockState().clockAccuracy = clockAccuracy;
}

std::int16_t PTP2_ClockItf_T_getUtcOffset() { return get_field(&ptp2::detail::ClockItfState::currentUtcOffset); }
void PTP2_ClockItf_T_setUtcOffset(std::int16_t v) { set_field(&ptp2::detail::ClockItfState::currentUtcOffset, v); }
std::uint8_t PTP2_ClockItf_T_isUtcOffsetValid() { return get_field(&ptp2::detail::ClockItfState::utcOffsetValid); }

// Writes the value in use and the configured value in one step, so the flag field shows the change
// at once. setPtpTimescale and setTimeSource, in contrast, write only the configured value.
void PTP2_ClockItf_T_setUtcOffsetValid(std::uint8_t flag) {
  ptp2::ClockItfLock lock;
  clockState().utcOffsetValid = flag;
  clockState().utcOffsetValidConfigured = flag;
}

std::uint8_t PTP2_ClockItf_T_getLeap59() { return get_field(&ptp2::detail::ClockItfState::leap59); }
void PTP2_ClockItf_T_setLeap59(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::leap59, v); }
std::uint8_t PTP2_ClockItf_T_getLeap61() { return get_field(&ptp2::detail::ClockItfState::leap61); }
void PTP2_ClockItf_T_setLeap61(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::leap61, v); }
std::uint8_t PTP2_ClockItf_T_isFrequencyTraceable() {
  return get_field(&ptp2::detail::ClockItfState::frequencyTraceable);
}
void PTP2_ClockItf_T_setFrequencyTraceable(std::uint8_t v) {
  set_field(&ptp2::detail::ClockItfState::frequencyTraceable, v);
}
std::uint8_t PTP2_ClockItf_T_isTimeTraceable() { return get_field(&ptp2::detail::ClockItfState::timeTraceable); }
void PTP2_ClockItf_T_setTimeTraceable(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::timeTraceable, v); }
std::uint8_t PTP2_ClockItf_T_isPtpTimescale() { return get_field(&ptp2::detail::ClockItfState::ptpTimescale); }
// Stores the configured value only. isPtpTimescale and getFlagField read the separate ptpTimescale
// field, so a set does not show there by itself.
void PTP2_ClockItf_T_setPtpTimescale(std::uint8_t v) {
  set_field(&ptp2::detail::ClockItfState::ptpTimescaleConfigured, v);
}
std::uint8_t PTP2_ClockItf_T_getTimeSource() { return get_field(&ptp2::detail::ClockItfState::timeSource); }
// As with the timescale, getTimeSource reads another field than the one written here.
void PTP2_ClockItf_T_setTimeSource(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::timeSourceConfigured, v); }
std::uint8_t PTP2_ClockItf_T_getLoadThreshold() { return get_field(&ptp2::detail::ClockItfState::loadThreshold); }

// Accepts 10 to 100 percent, both ends included; 9 or 101 returns 0 and keeps the earlier
// threshold.
int PTP2_ClockItf_T_setLoadThreshold(std::uint8_t percent) {
  if (percent < 10 || percent > 100) {
    return 0;
  }
  set_field(&ptp2::detail::ClockItfState::loadThreshold, percent);
  return 1;
}

void PTP2_ClockItf_T_setTimeValid(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::timeValid, as_flag(v)); }
void PTP2_ClockItf_T_setTimeQuestionable(std::uint8_t v) {
  set_field(&ptp2::detail::ClockItfState::timeQuestionable, as_flag(v));
}
void PTP2_ClockItf_T_getTimeValid(std::uint8_t* out) { *out = get_field(&ptp2::detail::ClockItfState::timeValid); }
void PTP2_ClockItf_T_getTimeQuestionable(std::uint8_t* out) {
  *out = get_field(&ptp2::detail::ClockItfState::timeQuestionable);
}
void PTP2_ClockItf_T_setRefMode(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::refMode, v); }
void PTP2_ClockItf_T_setSystemMode(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::systemMode, v); }
void PTP2_ClockItf_T_setSsmOption(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::ssmOption, v); }
// Any value is stored; ssmClockClass is the place that copes with levels above 15.
void PTP2_ClockItf_T_setPql(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::pql, v); }
// Records the type only. The thresholds that computeAccuracy uses change when loadOscillatorTable
// is called.
void PTP2_ClockItf_T_setOscillatorType(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::oscillatorType, v); }
void PTP2_ClockItf_T_setAccuracyOption(std::uint8_t v) { set_field(&ptp2::detail::ClockItfState::accuracyOption, v); }
void PTP2_ClockItf_T_getPql(std::uint8_t* out) { *out = get_field(&ptp2::detail::ClockItfState::pql); }
void PTP2_ClockItf_T_getSystemMode(std::uint8_t* out) { *out = get_field(&ptp2::detail::ClockItfState::systemMode); }
void PTP2_ClockItf_T_getOscillatorType(std::uint8_t* out) {
  *out = get_field(&ptp2::detail::ClockItfState::oscillatorType);
}
void PTP2_ClockItf_T_getAccuracyOption(std::uint8_t* out) {
  *out = get_field(&ptp2::detail::ClockItfState::accuracyOption);
}
void PTP2_ClockItf_T_setHoldoverSeconds(std::uint32_t v) {
  set_field(&ptp2::detail::ClockItfState::holdoverSeconds, v);
}

// Reads exactly PTP2_OVERRIDE_SLOTS octets, one per slot, so the caller's array must be at least
// that long.
void PTP2_ClockItf_T_setOverrideStates(const std::uint8_t* states) {
  ptp2::ClockItfLock lock;
  std::memcpy(clockState().overrideStates, states, PTP2_OVERRIDE_SLOTS);
}

void PTP2_ClockItf_T_getOverrideStates(std::uint8_t* states) {
  ptp2::ClockItfLock lock;
  std::memcpy(states, clockState().overrideStates, PTP2_OVERRIDE_SLOTS);
}

void PTP2_ClockItf_T_setOverrideParams(std::uint8_t slot, const ClockOverrideParams* params) {
  if (slot >= PTP2_OVERRIDE_SLOTS) {
    return;
  }
  ptp2::ClockItfLock lock;
  clockState().overrideParams[slot] = *params;
}

// A slot out of range returns without writing params and without any error value, so the caller
// should set params beforehand if the slot may be invalid.
void PTP2_ClockItf_T_getOverrideParams(std::uint8_t slot, ClockOverrideParams* params) {
  if (slot >= PTP2_OVERRIDE_SLOTS) {
    return;
  }
  ptp2::ClockItfLock lock;
  *params = clockState().overrideParams[slot];
}

// Builds the PTP flagField, first octet in the high byte. With twoStep, ptpTimescale and
// utcOffsetValid set, and the unicast bit that is always present, the result is 0x0400 + 0x0200 +
// 0x0008 + 0x0004 = 0x060C. One lock period covers all flags, so the field never mixes old and new
// settings.
std::uint16_t PTP2_ClockItf_T_getFlagField() {
  ptp2::ClockItfLock lock;
  const auto& s = clockState();
  struct Bit {
    std::uint8_t flag;
    std::uint16_t bit;
  };
  const Bit bits[] = {
      {s.alternateMaster, 0x0100}, {s.twoStep, 0x0200},      {s.frequencyTraceable, 0x0020},
      {s.timeTraceable, 0x0010},   {s.ptpTimescale, 0x0008}, {s.utcOffsetValid, 0x0004},
      {s.leap59, 0x0002},          {s.leap61, 0x0001},
  };
  std::uint16_t field = 0x0400;  // unicastFlag
  for (const Bit& b : bits) {
    // Most setters store their flag unnormalised, so any non-zero value has to count as set.
    if (b.flag != 0) {
      field = static_cast<std::uint16_t>(field | b.bit);
    }
  }
  return field;
}

// Option 1 selects the first table and every other option value the second: quality level 4 gives
// class 90 under option 1 and 86 otherwise.
std::uint8_t PTP2_ClockItf_T_ssmClockClass() {
  ptp2::ClockItfLock lock;
  const auto& s = clockState();
  // This test also protects the table lookup below, since both tables end at level 15. The answer
  // 110 equals the class of the highest levels.
  if (s.pql > 15) {
    return 110;
  }
  return s.ssmOption == 1 ? kSsmClassOption1[s.pql] : kSsmClassOption2[s.pql];
}

// Turns the holdover time into a clockAccuracy code. A threshold belongs to the band above it:
// with oscillator type 1, 7119 s is below t[0] = 7120 and gives 0x22, 7120 s gives 0x23, and 30000
// s lies between 26550 and 55125, so i = 2 gives 0x24. The call may also write: a holdover time at
// or past the last threshold is set back to it.
std::uint8_t PTP2_ClockItf_T_computeAccuracy() {
  ptp2::ClockItfLock lock;
  auto& s = clockState();
  std::uint32_t t[PTP2_ACCURACY_BANDS];
  // Option 0 uses the loaded oscillator thresholds, whose last limit is stored apart from the
  // first eight and is joined on as t[8]. Other options use the custom table, which already holds
  // all nine.
  if (s.accuracyOption == 0) {
    std::memcpy(t, s.oscillatorThresholds, sizeof s.oscillatorThresholds);
    t[8] = s.holdoverLimit;
  } else {
    std::memcpy(t, s.customAccuracyTable.holdoverSeconds, sizeof t);
  }
  std::uint32_t sec = s.holdoverSeconds;
  // Zero holdover seconds get the best code before any threshold is looked at.
  if (sec == 0) {
    return kAccuracyWithin100ns;
  }
  if (sec < t[0]) {
    return kAccuracyFirstBand;
  }
  for (unsigned i = 1; i <= 7; ++i) {
    if (t[i - 1] <= sec && sec < t[i]) {
      return static_cast<std::uint8_t>(kAccuracyFirstBand + i);
    }
  }
  // With rising thresholds only the second test can apply. The stored count becomes t[8], which
  // satisfies the same test on the next call, so the answer stays the same until the count or the
  // table changes.
  if (sec < t[7] || sec >= t[8]) {
    // The holdover count never runs past the last threshold.
    s.holdoverSeconds = t[8];
    return kAccuracyBeyond;
  }
  return kAccuracyWithin25us;
}

// Accepts types 1 and 2; any other type returns -1 and changes nothing. The custom table is reset
// to its defaults as well, so a custom table has to be set after this call or it is lost.
int PTP2_ClockItf_T_loadOscillatorTable(std::uint8_t type) {
  if (type != 1 && type != 2) {
    return -1;
  }
  ptp2::ClockItfLock lock;
  auto& s = clockState();
  const std::uint32_t* table = kOscillatorTables[type - 1];
  std::memcpy(s.oscillatorThresholds, table, sizeof s.oscillatorThresholds);
  s.holdoverLimit = table[8];
  s.customAccuracyTable = kDefaultCustomTable;
  return 0;
}

void PTP2_ClockItf_T_setCustomAccuracyTable(const CustomAccuracyTable* table) {
  {
    // The lock is released before the trace below, which reads the caller's table, so slow output
    // does not hold up other users of the clock.
    ptp2::ClockItfLock lock;
    clockState().customAccuracyTable = *table;
  }
  PTP2_DEBUG(kClockTrace, "CLOCKITF: Custom Clock Accuracy Table:\n");
  PTP2_DEBUG(kClockTrace, "CLOCKITF: Within 250ns : %d\n", static_cast<int>(table->holdoverSeconds[0]));
  PTP2_DEBUG(kClockTrace, "CLOCKITF: Within 1us   : %d\n", static_cast<int>(table->holdoverSeconds[1]));
  PTP2_DEBUG(kClockTrace, "CLOCKITF: Within 2.5us : %d\n", static_cast<int>(table->holdoverSeconds[2]));
}

void PTP2_ClockItf_T_initDsConfig() {
  ptp2::ClockItfLock lock;
  auto& s = clockState();
  s.portDsConfig = PTP2_PortDsConfig_T{1, 10, 0, 1, 0, 2};
  // Priority1, priority2, domain number and slaveOnly, in the order in which getDefaultDsConfig
  // reads them back.
  const std::uint8_t defaults[4] = {128, 128, 0, 0};
  std::memcpy(s.defaultDsConfig, defaults, sizeof defaults);
}

PTP2_PortDsConfig_T PTP2_ClockItf_T_readPortDsConfig() { return get_field(&ptp2::detail::ClockItfState::portDsConfig); }

void PTP2_ClockItf_T_writePortDsConfig(const PTP2_PortDsConfig_T& config) {
  set_field(&ptp2::detail::ClockItfState::portDsConfig, config);
}

// Fills only these four members; the rest of the caller's data set is left as it was. The
// positions must match those in setDefaultDsConfig and initDsConfig.
void PTP2_ClockItf_T_getDefaultDsConfig(PTP2_DefaultDS_T* ds) {
  ptp2::ClockItfLock lock;
  const auto& c = clockState().defaultDsConfig;
  ds->priority1 = c[0];
  ds->priority2 = c[1];
  ds->domainNumber = c[2];
  ds->slaveOnly = c[3];
}

void PTP2_ClockItf_T_setDefaultDsConfig(const PTP2_DefaultDS_T* ds) {
  ptp2::ClockItfLock lock;
  auto& c = clockState().defaultDsConfig;
  c[0] = ds->priority1;
  c[1] = ds->priority2;
  c[2] = ds->domainNumber;
  c[3] = ds->slaveOnly;
}

// Gives 0 with the hardware's time of day, or -1 when the device cannot be opened or the request
// fails.
int PTP2_ClockItf_T_getTime(PTP2_Time_T* out) {
  int fd;
  {
    // Test and open happen in one lock period, so two threads calling for the first time cannot
    // each open the device and lose a descriptor.
    ptp2::ClockItfLock lock;
    auto& s = clockState();
    if (s.fpgaFd < 0) {
      // Opened on first use and kept for the life of the process; a failed open is tried
      // again on the next call.
      s.fpgaFd = plat::fpga::open_device();
      if (s.fpgaFd < 0) {
        return -1;
      }
    }
    // The descriptor is copied so that the device request can run without the lock.
    fd = s.fpgaFd;
  }
  plat::fpga::TimeOfDay tod{};
  if (plat::fpga::request(fd, plat::fpga::kTimeOfDay, &tod) != 0) {
    return -1;  // the caller's time is left as it was
  }
  out->seconds = tod.seconds;
  out->nanoseconds = tod.nanoseconds;
  // The sign must be set explicitly, because zero in this member would mark the time as negative.
  out->positive = 1;
  return 0;
}

// Enabling releases the packet engine's pause and disabling sets it; the result of the link call
// is passed on unchanged. A clock built without links therefore reports failure here.
int PTP2_ClockItf_T_enablePort(std::uint8_t enable) {
  ptp2::ClockItfLinks& links = ptp2::detail::clockLinks();
  return enable != 0 ? links.packetEngineReleasePause() : links.packetEnginePause();
}

// Clears the servo's history and sets the hardware drift to zero, so that control starts from a
// neutral state. The stored settings are not touched.
void PTP2_ClockItf_T_init() {
  PTP2_ClockItf_T_resetServo();
  PTP2_ClockItf_T_setHardwareDrift(0, 0);
}

void PTP2_ClockItf_T_start() {}
void PTP2_ClockItf_T_reinit() {}
void PTP2_ClockItf_T_destroy() {}
void PTP2_ClockItf_T_setDomain(std::uint8_t) {}
int PTP2_ClockItf_T_isV1HwCompatForced() { return 0; }
// Reports the link as up for every port index, without asking the hardware.
int PTP2_ClockItf_T_isPortLinkUp(std::uint16_t) { return 1; }
void PTP2_ClockItf_T_setDelayAsym(std::uint16_t) {}

void PTP2_ClockItf_T_buildDescription() {
  std::uint8_t mac[6] = {};
  ptp2::detail::clockLinks().getMacAddress(mac);
  char manufacturer[64];
  // The MAC address goes in as 12 upper-case hex digits without separators. The fixed part has 19
  // characters, so the text needs 31 and its terminator, well within the 64 octets.
  std::snprintf(manufacturer, sizeof manufacturer, "KORVANTELIX;QL7700;%02X%02X%02X%02X%02X%02X", mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);
  // Taken after the MAC address is read, so the link call runs outside the lock, and held until
  // all texts are replaced, so a getter cannot pick up a freed one in between.
  ptp2::ClockItfLock lock;
  PTP2_ClockItf_T_freeDescription();  // a second build replaces the texts instead of leaking them
  auto& s = clockState();
  // PTP2_Text_T_new gives null when memory runs out, so each of these texts may be null
  // afterwards.
  s.manufacturerIdentity = PTP2_Text_T_new(manufacturer);
  s.productDescription = PTP2_Text_T_new("Tempovaleric;Grandmaster");
  s.physicalLayerProtocol = PTP2_Text_T_new("IEEE 802.3");
  s.revisionData = PTP2_Text_T_new("R;1.2;1.2");
  s.physicalAddressLength = 6;
}

// Clears each pointer after freeing it, so the destructor or a second call does not free the same
// text again.
void PTP2_ClockItf_T_freeDescription() {
  ptp2::ClockItfLock lock;
  auto& s = clockState();
  for (PTP2_Text_T** text :
       {&s.productDescription, &s.physicalLayerProtocol, &s.manufacturerIdentity, &s.revisionData}) {
    PTP2_Text_T_free(*text);
    *text = nullptr;
  }
}

// Hands out the clock's own text, not a copy: the caller must not free it, and the next build or
// free of the description ends its life. The result is 1 even when the text is null. The three
// getters that follow work the same way.
int PTP2_ClockItf_T_getManufacturerIdentity(PTP2_Text_T** out) {
  *out = get_field(&ptp2::detail::ClockItfState::manufacturerIdentity);
  return 1;
}
int PTP2_ClockItf_T_getProductDescription(PTP2_Text_T** out) {
  *out = get_field(&ptp2::detail::ClockItfState::productDescription);
  return 1;
}
int PTP2_ClockItf_T_getPhysicalLayerProtocol(PTP2_Text_T** out) {
  *out = get_field(&ptp2::detail::ClockItfState::physicalLayerProtocol);
  return 1;
}
int PTP2_ClockItf_T_getRevisionData(PTP2_Text_T** out) {
  *out = get_field(&ptp2::detail::ClockItfState::revisionData);
  return 1;
}

// The caller owns the returned 6 octets and releases them with std::free. When allocation fails
// the result is null and length is not written.
std::uint8_t* PTP2_ClockItf_T_getPhysicalAddress(std::uint16_t* length) {
  auto* copy = static_cast<std::uint8_t*>(std::malloc(6));
  if (copy == nullptr) {
    return nullptr;
  }
  ptp2::detail::clockLinks().getMacAddress(std::span<std::uint8_t, 6>(copy, 6));
  *length = 6;
  return copy;
}

// Protocol and length come from the build values and are written even when the address lookup
// fails. The lookup's 0 for success is turned into this interface's 1, and any failure into 0.
int PTP2_ClockItf_T_getProtocolAddress(std::uint16_t portIndex, PortAddress* out) {
  const ptp2::ClockItfBuild& build = ptp2::boundClockItf().build();
  out->networkProtocol = build.networkProtocol;
  out->addressLength = build.addressLength;
  return getIfaceIpAddr(portIndex, out->address) == 0 ? 1 : 0;
}

// Gives a pointer into the clock's state, valid only while that clock exists, whereas
// getPhysicalAddress asks the links and returns a copy.
int PTP2_ClockItf_T_getPhysicalAddressField(const std::uint8_t** out) {
  *out = clockState().physicalAddress;
  return 1;
}

// Writes 6 octets. Only the fifth depends on the profile: profile 0 gives 00 1B 19 00 00 00, any
// other 00 1B 19 00 01 00.
int PTP2_ClockItf_T_getProfileIdentity(std::uint8_t* out) {
  const std::uint8_t last = PTP2_ClockItf_T_getProfile() != 0 ? 1 : 0;
  const std::uint8_t identity[6] = {0x00, 0x1B, 0x19, 0x00, last, 0x00};
  std::memcpy(out, identity, sizeof identity);
  return 1;
}

// The bound clock interface's servo, under the interface's lock.

int offsetFilter(const PTP2_Time_T* offset) {
  // The servo carries state from one offset to the next, so filter, control and reset calls take
  // the same lock and cannot overlap.
  ptp2::ClockItfLock lock;
  return ptp2::boundClockItf().servo().offsetFilter(offset);
}

void PTP2_ClockItf_T_loopFilter(PTP2_Time_T* output, const PTP2_Time_T* offset) {
  ptp2::ClockItfLock lock;
  ptp2::boundClockItf().servo().loopFilter(output, offset);
}

int PTP2_ClockItf_T_loopControl(PTP2_Time_T* output, const PTP2_Time_T* offset, const PTP2_Time_T* masterTime,
                                const PTP2_Time_T* previousMasterTime, const PTP2_Time_T* syncReceiveTime,
                                const PTP2_Time_T* previousSyncReceiveTime) {
  // Held for the whole computation, so a reset from another thread takes effect before or after a
  // control step, never in the middle of one.
  ptp2::ClockItfLock lock;
  return ptp2::boundClockItf().servo().loopControl(output, offset, masterTime, previousMasterTime, syncReceiveTime,
                                                   previousSyncReceiveTime);
}

void PTP2_ClockItf_T_resetServo() {
  ptp2::ClockItfLock lock;
  ptp2::boundClockItf().servo().reset();
}
