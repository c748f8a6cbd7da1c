#include "tod/real_env.h"

#include "korv_alarm.h"
#include "korv_ccom.h"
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

int RealAlarms::send_event(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
  return ::send_event(id, instance, state, value);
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

int RealImcLink::forward_ack(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                             std::uint8_t& flag) {
  return ccom_forward_ack(card, daemon_id, msg.data(), static_cast<int>(msg.size()), &flag);
}

int RealSystemTime::set(std::int64_t unix_seconds) { return plat::set_system_time(unix_seconds, 0); }

}  // namespace tod
