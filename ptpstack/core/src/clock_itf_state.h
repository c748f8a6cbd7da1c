// The clock interface's record, shared by the two sources of the clock interface (its accessors
// and its system-mode evaluation) and their tests. Everything else goes through the accessors.
#pragma once

#include <cstdint>
#include <mutex>

#include "ptpstack/clock_itf.h"
#include "ptpstack/ptp_time.h"
#include "ptpstack/utils.h"

namespace ptp2::detail {

struct ClockItfState {
  // Configuration.
  std::uint8_t profile = 0;
  std::uint8_t addressingMode = 0;
  std::uint32_t mcastClientTimeout = 300;
  std::int8_t mcastAnnounceLogInterval = -1;
  std::int8_t mcastSyncLogInterval = -1;
  std::int8_t mcastDelayRespLogInterval = -1;
  // The reflector's Announce and Sync-Delay intervals and the time a reflector node lives without
  // a Delay_Req reaching the daemon (seconds); set by the reflector's start-up.
  std::int8_t reflectorAnnounceLogInterval = 0;
  std::int8_t reflectorSyncDelayLogInterval = 0;
  std::uint16_t reflectorTimeout = 0;
  std::uint8_t loadThreshold = 90;
  std::uint8_t twoStep = 0;
  std::uint8_t alternateMaster = 0;
  std::uint8_t dscp = 0;
  std::uint8_t clockIdentity[8] = {};
  // The identity of the instance before the last change of the configured one, if known.
  std::uint8_t previousClockIdentity[8] = {};
  std::uint8_t hasPreviousClockIdentity = 0;
  PTP2_PortDsConfig_T portDsConfig{1, 10, 0, 1, 0, 2};
  std::uint8_t defaultDsConfig[4] = {128, 128, 0, 0};  // priority1, priority2, domain, slaveOnly

  // Time properties: configured and announced copies.
  std::int16_t currentUtcOffset = 34;
  std::uint8_t utcOffsetValidConfigured = 0;
  std::uint8_t utcOffsetValid = 0;
  std::uint8_t leap59 = 0;
  std::uint8_t leap61 = 0;
  std::uint8_t frequencyTraceable = 0;
  std::uint8_t timeTraceable = 0;
  std::uint8_t ptpTimescaleConfigured = 0;
  std::uint8_t ptpTimescale = 0;
  std::uint8_t timeSourceConfigured = PTP2_TIME_SOURCE_HAND_SET;
  std::uint8_t timeSource = PTP2_TIME_SOURCE_HAND_SET;

  // Timing-engine state inputs.
  std::uint8_t systemMode = 1;
  std::uint8_t refMode = 1;
  std::uint8_t timeValid = 0;
  std::uint8_t timeQuestionable = 1;
  std::uint8_t ssmOption = 1;
  std::uint8_t pql = 15;
  std::uint8_t oscillatorType = 0;
  std::uint8_t accuracyOption = 0;
  std::uint32_t holdoverSeconds = 0;
  std::uint32_t oscillatorThresholds[8] = {};
  std::uint32_t holdoverLimit = 0;
  CustomAccuracyTable customAccuracyTable{};
  std::uint8_t overrideStates[PTP2_OVERRIDE_SLOTS] = {};
  ClockOverrideParams overrideParams[PTP2_OVERRIDE_SLOTS] = {};

  // Announced clock quality and the state machine's memory.
  std::uint8_t clockClass = 52;
  std::uint8_t clockAccuracy = 0xFE;
  std::uint16_t offsetScaledLogVariance = 0x6400;
  std::uint8_t bridgeClockClass = 110;
  std::uint8_t lastAccuracy = 0x21;
  std::uint8_t holdoverCounting = 1;
  std::uint8_t appliedMode = 1;

  // Clock description.
  PTP2_Text_T* manufacturerIdentity = nullptr;
  PTP2_Text_T* productDescription = nullptr;
  PTP2_Text_T* physicalLayerProtocol = nullptr;
  PTP2_Text_T* revisionData = nullptr;
  std::uint8_t physicalAddress[6] = {0x0A, 0x7C, 0x3E, 0x00, 0x00, 0x1B};
  std::uint16_t physicalAddressLength = 6;

  int fpgaFd = -1;  // the hardware clock device, -1 until opened
};

// The bound clock interface's record and links. Every accessor takes the lock.
inline ClockItfState& clockState() { return boundClockItf().state(); }
inline ClockItfLinks& clockLinks() { return boundClockItf().links(); }

}  // namespace ptp2::detail
