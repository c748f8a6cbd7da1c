#include "cardlink/real_env.h"

#include "korv_alarm.h"
#include "korv_istate.h"
#include "platform/fpga.h"
#include "svc/iface_link.h"

namespace cardlink {

std::string RealCardSource::card_name() {
  const char* name = istate_get_card_name();
  return name != nullptr ? name : "";
}

bool RealCardSource::status_word(std::uint32_t& out) {
  const int fd = plat::fpga::open_device();
  if (fd < 0) {
    return false;
  }
  std::uint32_t word = 0;
  const int rc = plat::fpga::request(fd, plat::fpga::kStatusWord, &word);
  plat::fpga::close_device(fd);
  if (rc != 0) {
    return false;
  }
  out = word;
  return true;
}

int ccom_get_link_state(const char* ifname) { return svc::get_iface_link_state(ifname); }

int RealCardSource::link_state(const char* ifname) { return ccom_get_link_state(ifname); }

bool RealParamSource::get(int id, int ind1, int ind2, int ind3, std::string& value) {
  char buf[ISTATE_VALUE_MAX + 1] = {};
  std::uint8_t status = 0xFF;
  if (istate_get_param(id, ind1, ind2, ind3, buf, &status) != 0 || status != 0) {
    return false;
  }
  value = buf;
  return true;
}

int RealAlarmSink::send_event(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
  return ::send_event(id, instance, state, value);
}

}  // namespace cardlink
