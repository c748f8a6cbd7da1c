/*
 * Turns pairs of master and local times into a drift correction for the hardware hook, and gives
 * the PTP stack fixed clock properties. Each drift update forms one rate sample from the two
 * intervals plus the loop output stored by the previous call. A sample within the limits goes into
 * the running total, at once or as a mean of ten; any other clears the total. That state lives in
 * drift between calls, and init clears it together with the hardware's drift.
 */
#include "probe/clock_itf.h"

#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kDriftError = PTP2_DEBUG_ERROR | PTP2_DEBUG_CLOCK_ITF;  // 0xE0004000
// A rate sample must stay below 9 s (before scaling) and below 5 ms per second (after it).
constexpr std::uint64_t kSampleLimitSeconds = 9;
constexpr std::uint32_t kRateLimitNs = 5000000;
constexpr std::uint16_t kMeanSamples = 10;

std::uint64_t magnitude_ns(const PTP2_Time_T& t) { return t.seconds * PTP2_NS_PER_SECOND + t.nanoseconds; }

}  // namespace

void ProbeClockItf::PTP2_ClockItf_T_getClockQuality(std::uint8_t* clockClass, std::uint8_t* clockAccuracy,
                                                    std::uint16_t* offsetScaledLogVariance) const {
  *clockClass = 255;
  *clockAccuracy = 0xFE;
  *offsetScaledLogVariance = 0x6400;
}

void ProbeClockItf::PTP2_ClockItf_T_initDsConfig() {
  // Both initialisers are positional: 20 lands in announceReceiptTimeout, the final 2 in
  // versionNumber and the final 1 below in slaveOnly, so reordering the struct fields changes the
  // defaults.
  portDsConfig = PTP2_PortDsConfig_T{1, 20, 0, 1, 0, 2};
  defaultDsConfig = DefaultDsConfig{255, 255, 0, 1};
}

void ProbeClockItf::PTP2_ClockItf_T_init() {
  counter = 0;
  PTP2_ClockItf_T_resetServo();
  if (PTP2_ClockItf_T_setHardwareDrift(0, 0) == 0) {
    PTP2_DEBUG(kDriftError, "Couldn't set hardware drift\n");
  }
}

void ProbeClockItf::PTP2_ClockItf_T_resetServo() { drift = DriftState{}; }

void ProbeClockItf::PTP2_ClockItf_T_updateDrift(const PTP2_Time_T* output, const PTP2_Time_T* masterNow,
                                                const PTP2_Time_T* masterBefore, const PTP2_Time_T* localNow,
                                                const PTP2_Time_T* localBefore) {
  PTP2_Time_T masterInterval;
  PTP2_Time_T localInterval;
  PTP2_Time_T_subtract(&masterInterval, masterNow, masterBefore);
  PTP2_Time_T_subtract(&localInterval, localNow, localBefore);
  PTP2_Time_T_subtract(&drift.rateSample, &localInterval, &masterInterval);
  PTP2_Time_T_add(&drift.rateSample, &drift.rateSample, &drift.lastLoopOutput);

  // Scaled to a rate per second of master time. Two equal master times give no interval to scale
  // by: such a sample counts as too large, like one of 9 s or more.
  const std::uint64_t interval = magnitude_ns(masterInterval);
  bool scaled = false;
  if (drift.rateSample.seconds < kSampleLimitSeconds && interval != 0) {
    // Below 9 s the product stays under 9e18 and fits 64 bits. Example: 200 ns over a 2 s master
    // interval gives 100 ns per second. Only the magnitude is rewritten, so the sign from the
    // subtraction survives.
    const std::uint64_t q = magnitude_ns(drift.rateSample) * PTP2_NS_PER_SECOND / interval;
    drift.rateSample.seconds = q / PTP2_NS_PER_SECOND;
    drift.rateSample.nanoseconds = static_cast<std::uint32_t>(q % PTP2_NS_PER_SECOND);
    scaled = true;
  }
  // Stored only after the sample is built, because the sample needs the output of the previous
  // call.
  drift.lastLoopOutput = *output;

  // Stays 1, meaning success, on the paths that don't call the hook.
  int hook = 1;
  // The scaled test matters: with a zero master interval the raw sample may be small enough to
  // pass the other two.
  if (scaled && drift.rateSample.seconds == 0 && drift.rateSample.nanoseconds < kRateLimitNs) {
    if (drift.synchronized == 0) {
      PTP2_Time_T_add(&drift.driftTotal, &drift.driftTotal, &drift.rateSample);
      hook = PTP2_ClockItf_T_setHardwareDrift(drift.driftTotal.nanoseconds, drift.driftTotal.positive != 0 ? 1 : 0);
      drift.driftSum = PTP2_Time_T{0, 0, 1};
      drift.sampleCount = 0;
    } else if (drift.sampleCount < kMeanSamples) {
      PTP2_Time_T_add(&drift.driftSum, &drift.driftSum, &drift.rateSample);
      drift.sampleCount = static_cast<std::uint16_t>(drift.sampleCount + 1);
    } else {
      // Reached on the eleventh call: ten samples of 20 ns sum to 200 and add 20 to the total. The
      // eleventh sample itself enters no sum.
      PTP2_Time_T_divide(&drift.driftSum, kMeanSamples);
      PTP2_Time_T_add(&drift.driftTotal, &drift.driftTotal, &drift.driftSum);
      if (drift.driftSum.nanoseconds != 0) {
        hook = PTP2_ClockItf_T_setHardwareDrift(drift.driftTotal.nanoseconds, drift.driftTotal.positive != 0 ? 1 : 0);
      }
      drift.driftSum = PTP2_Time_T{0, 0, 1};
      drift.sampleCount = 0;
    }
  } else {
    hook = PTP2_ClockItf_T_setHardwareDrift(0, 0);
    drift.driftTotal = PTP2_Time_T{0, 0, 1};
  }
  if (hook == 0) {
    PTP2_DEBUG(kDriftError, "Couldn't set hardware drift\n");
  }
}

}  // namespace probe
