#include "tod/real_env.h"

#include "korv_istate.h"
#include "korv_ntp.h"
#include "korv_ptp.h"
#include "platform/clock.h"
#include "platform/fpga.h"

namespace tod {

int RealParams::get(int id, std::string& value, std::uint8_t& status) {
  char buf[ISTATE_VALUE_MAX + 1] = {};
  const int rc = istate_get_param(id, 0, 0, 0, buf, &status);
  if (rc == 0) {
    value = buf;
  }
  return rc;
}

int RealParams::set(int id, const std::string& value, std::uint8_t& status) {
  return istate_set_param(id, 0, 0, 0, value.c_str(), &status);
}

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
