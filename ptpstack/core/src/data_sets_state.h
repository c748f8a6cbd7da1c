// The process-wide state kept with the current data set: the five time values of the offset
// computation and the path-delay filter (never reset by the data set's initialisation). Shared
// with the tests.
#pragma once

#include <cstdint>

#include "ptpstack/ptp_time.h"

namespace ptp2::detail {

struct CurrentDsTimes {
  PTP2_Time_T masterTime;
  PTP2_Time_T previousMasterTime;
  PTP2_Time_T syncReceiveTime;
  PTP2_Time_T previousSyncReceiveTime;
  PTP2_Time_T masterToSlaveDelay;
};

struct DelayFilterState {
  std::int64_t delaySamples[5];
  std::uint8_t sampleCount;  // warm-up samples taken, up to 5
  std::uint8_t rejectCount;  // consecutive recent rejections, 0 to 4
  std::uint8_t writeIndex;   // next ring slot after the warm-up
};

CurrentDsTimes& currentDsTimes();
DelayFilterState& delayFilterState();

}  // namespace ptp2::detail
