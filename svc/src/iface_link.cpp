/*
 * Asks the kernel through the ethtool ioctl whether an interface has link: 1 or 0, or -1 when the
 * socket or the ioctl fails.
 */
#include "svc/iface_link.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/fd.h"
#include "platform/log.h"

namespace svc {

int get_iface_link_state(const char* ifname) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    plat::log_text(plat::kLogLocal4Debug, "Failed opening socket");
    return -1;
  }
  ethtool_value link{};
  link.cmd = ETHTOOL_GLINK;
  ifreq ifr{};
  // ifr starts zeroed and its last name byte is never written, so an overlong name is cut but
  // stays terminated.
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&link);
  if (::ioctl(fd.get(), SIOCETHTOOL, &ifr) != 0) {
    return -1;
  }
  return link.data != 0 ? 1 : 0;
}

}  // namespace svc
