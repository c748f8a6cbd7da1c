// The probe's clock interface: everything the PTP engine asks about the local clock. The probe
// only observes a grandmaster, so most questions have constant answers and the hardware controls
// do nothing; the drift estimate of the servo still runs, so its figures can be printed and
// traced. One object per process, created by main and handed to the engine environment.
#pragma once

#include <cstdint>

#include "ptpstack/clock_itf.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/ptp_time.h"

namespace probe {

// The probe's part of the servo: the drift estimate.
struct DriftState {
  std::uint8_t synchronized = 0;
  PTP2_Time_T rateSample{0, 0, 1};      // newest frequency sample, ns per s
  PTP2_Time_T driftTotal{0, 0, 1};      // accumulated drift handed to the hardware hook
  PTP2_Time_T driftSum{0, 0, 1};        // samples collected for the next mean
  PTP2_Time_T lastLoopOutput{0, 0, 1};  // loop output of the previous update
  std::uint16_t sampleCount = 1;
};

// Stored default data-set members (priority1, priority2, domainNumber, slaveOnly).
struct DefaultDsConfig {
  std::uint8_t priority1 = 0;
  std::uint8_t priority2 = 0;
  std::uint8_t domainNumber = 0;
  std::uint8_t slaveOnly = 0;
};

class ProbeClockItf {
 public:
  virtual ~ProbeClockItf() = default;

  // ---- Hooks with fixed answers ----
  void PTP2_ClockItf_T_enablePort(std::uint8_t /*enable*/) {}
  int PTP2_ClockItf_T_isLinkUp(std::uint16_t /*port*/) const { return 1; }
  // One port; tests of several ports answer more.
  virtual std::uint16_t PTP2_ClockItf_T_getNumberPorts() const { return 1; }
  // The probe steers no clock: the hook only answers 1. Tests replace it to watch the calls.
  virtual int PTP2_ClockItf_T_setHardwareDrift(std::uint32_t /*magnitude*/, std::uint8_t /*sign*/) { return 1; }
  std::int32_t PTP2_ClockItf_T_getStoredDrift() const { return 0; }
  std::uint8_t PTP2_ClockItf_T_isTwoStep() const { return 0; }
  void PTP2_ClockItf_T_getClockQuality(std::uint8_t* clockClass, std::uint8_t* clockAccuracy,
                                       std::uint16_t* offsetScaledLogVariance) const;
  std::int16_t PTP2_ClockItf_T_getUtcOffset() const { return 33; }
  std::uint8_t PTP2_ClockItf_T_isUtcOffsetValid() const { return 1; }
  std::uint8_t PTP2_ClockItf_T_getLeap59() const { return 0; }
  std::uint8_t PTP2_ClockItf_T_getLeap61() const { return 0; }
  std::uint8_t PTP2_ClockItf_T_isFrequencyTraceable() const { return 0; }
  std::uint8_t PTP2_ClockItf_T_isTimeTraceable() const { return 0; }
  std::uint8_t PTP2_ClockItf_T_isPtpTimescale() const { return 1; }
  std::uint8_t PTP2_ClockItf_T_getTimeSource() const { return PTP2_TIME_SOURCE_HAND_SET; }
  std::int8_t PTP2_ClockItf_T_getDelayReqInterval(std::uint16_t /*port*/) const { return 4; }
  int PTP2_ClockItf_T_isV1HwCompatForced() const { return 0; }
  void PTP2_ClockItf_T_setDomain(std::uint8_t /*domain*/) {}
  void PTP2_ClockItf_T_setDelayAsym(std::uint16_t /*port*/) {}
  void PTP2_ClockItf_T_adjustClock(const PTP2_Time_T* /*output*/, std::int8_t /*value*/) {}
  void PTP2_ClockItf_T_start() {}
  void PTP2_ClockItf_T_reinit() {}
  void PTP2_ClockItf_T_destroy() {}
  void PTP2_ClockItf_T_freeDescription() {}

  // The hardware clock (the FPGA's time of day); 0, or -1 when it cannot be read.
  virtual int PTP2_ClockItf_T_getTime(PTP2_Time_T* out) { return ::PTP2_ClockItf_T_getTime(out); }

  // ---- Stored values ----
  std::uint8_t profile = 0;         // 4 "Ethernet-Default", 5 "ITU G.8275.1"
  std::uint8_t addressingMode = 0;  // the probe stores 1, Multicast
  std::uint8_t mcastAddrIndex = 0;  // 0 01:1B:19:00:00:00, 1 01:80:C2:00:00:0E
  // The time-error alarm's threshold in ns (parameter 1157 when the monitor is on).
  std::uint32_t monitorThreshold = 100;
  std::uint8_t dscp = 0;
  std::uint8_t clockIdentity[8] = {};
  PTP2_PortDsConfig_T portDsConfig{};
  DefaultDsConfig defaultDsConfig{};
  // Category word of the debug message being printed.
  std::uint32_t debugCategory = 0;

  // The probe's defaults in the stored configuration: port members 1, 20, 0, E2E, 0, 2; default
  // members 255, 255, domain 0, slave only.
  void PTP2_ClockItf_T_initDsConfig();
  // The six configurable members of a port data set from / into the stored configuration.
  template <class PortDs>
  void PTP2_ClockItf_T_getPortDsConfig(std::uint16_t /*portNumber*/, PortDs* ds) const {
    ptp2::applyPortDsConfig(portDsConfig, ds);
  }
  template <class PortDs>
  void PTP2_ClockItf_T_setPortDsConfig(std::uint16_t /*portNumber*/, const PortDs* ds) {
    portDsConfig = ptp2::portDsConfigOf(ds);
  }
  void PTP2_Debug_init() { debugCategory = 0; }
  void PTP2_Debug_setCategory(std::uint32_t category) { debugCategory = category; }

  // ---- Servo ----
  // Clears the counter, resets the servo and sets the hardware drift to 0.
  void PTP2_ClockItf_T_init();
  void PTP2_ClockItf_T_resetServo();
  // One drift step after a servo step: the rate of the local clock against the master's over the
  // last Sync interval, accumulated into the drift (before synchronisation every sample, after it
  // the mean of ten).
  void PTP2_ClockItf_T_updateDrift(const PTP2_Time_T* output, const PTP2_Time_T* masterNow,
                                   const PTP2_Time_T* masterBefore, const PTP2_Time_T* localNow,
                                   const PTP2_Time_T* localBefore);

  DriftState drift;
  std::uint32_t counter = 0;
};

}  // namespace probe
