// The clock servo: offset filter, proportional-integral loop filter and the clock hooks. The
// grandmaster never feeds it a measured offset; its state is reset at every environment
// (re)initialisation. One per clock interface (ptp2::ClockItf::servo()); the PTP2_ClockItf_T_*
// servo operations (ptpstack/clock_itf.h) work on the bound clock interface's servo under its
// lock. The servo knows nothing of the clock interface that holds it: it calls only its clock
// hooks below, which keep no state.
#pragma once

#include <cstdint>

#include "ptpstack/ptp_time.h"

namespace ptp2 {
namespace detail {

struct ServoState {
  std::uint8_t synchronized = 0;
  std::int32_t absMaxOffset = 0;  // ns
  PTP2_Time_T previousOutput{0, 0, 1};
  PTP2_Time_T previousOffset{0, 0, 1};
  PTP2_Time_T drift[4] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  std::uint16_t sampleCount = 1;
  std::uint8_t driftStepOff = 1;  // the drift step is built off
};

}  // namespace detail

class ClockServo {
 public:
  // 1 normal, 2 offset too large (3, pass through, is never produced).
  int offsetFilter(const PTP2_Time_T* offset);
  void loopFilter(PTP2_Time_T* output, const PTP2_Time_T* offset);
  // One servo step for a measured offset; 1, or 0 for an undefined filter result.
  int loopControl(PTP2_Time_T* output, const PTP2_Time_T* offset, const PTP2_Time_T* masterTime,
                  const PTP2_Time_T* previousMasterTime, const PTP2_Time_T* syncReceiveTime,
                  const PTP2_Time_T* previousSyncReceiveTime);
  void reset() { state_ = detail::ServoState{}; }

  detail::ServoState& state() { return state_; }

 private:
  detail::ServoState state_;
};

}  // namespace ptp2

// The servo's clock hooks. In this system the clock adjustment and the drift step are built off:
// the hooks keep no state.
void PTP2_ClockItf_T_adjustClock(const PTP2_Time_T* output, std::int8_t value);
int PTP2_ClockItf_T_setHardwareDrift(std::uint32_t magnitude, std::uint8_t sign);  // 1
std::int32_t PTP2_ClockItf_T_getHardwareDrift();                                   // 0
void PTP2_ClockItf_T_updateDrift(const PTP2_Time_T* output, const PTP2_Time_T* masterTime,
                                 const PTP2_Time_T* previousMasterTime, const PTP2_Time_T* syncReceiveTime,
                                 const PTP2_Time_T* previousSyncReceiveTime);
