#include "cardlink/real_env.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "korv_alarm.h"
#include "korv_istate.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"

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

int ccom_get_link_state(const char* ifname) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    plat::log_text(plat::kLogLocal4Debug, "Failed opening socket");
    return -1;
  }
  ethtool_value link{};
  link.cmd = ETHTOOL_GLINK;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&link);
  if (::ioctl(fd.get(), SIOCETHTOOL, &ifr) != 0) {
    return -1;
  }
  return link.data != 0 ? 1 : 0;
}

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
