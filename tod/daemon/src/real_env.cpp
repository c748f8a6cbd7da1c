/*
 * Passes each leap-second call and clock setting straight to the NTP, PTP or platform function and
 * hands back its return value unchanged. Nothing is checked, logged or retried here, so callers
 * must deal with failures themselves.
 */
#include "tod/real_env.h"

#include "korv_ntp.h"
#include "korv_ptp.h"
#include "platform/clock.h"
#include "platform/fpga.h"

namespace tod {

int RealLeaps::ntp_set_leap_event(std::uint16_t instance, std::int32_t pending) {
  return NTP_setLeapEvent(instance, pending);
}

int RealLeaps::ptp_arm_leap_event(std::uint16_t instance, std::int32_t pending) {
  return PTP_armLeapEvent(instance, pending);
}

int RealLeaps::ptp_arm_leap_second_event(std::uint16_t instance, std::uint16_t utc_offset, std::uint8_t valid,
                                         std::int8_t pending) {
  return PTP_armLeapSecondEvent(instance, utc_offset, valid, pending);
}

int RealSystemTime::set(std::int64_t unix_seconds) { return plat::set_system_time(unix_seconds, 0); }

}  // namespace tod
