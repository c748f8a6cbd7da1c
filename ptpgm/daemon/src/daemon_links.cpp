#include "ptpgm/daemon_links.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/fd.h"
#include "ptpgm/api.h"

namespace ptpgm {

int systemInterfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) {
  plat::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock) {
    return -1;
  }
  for (int index = 1;; ++index) {
    ifreq req{};
    req.ifr_ifindex = index;
    if (::ioctl(sock.get(), SIOCGIFNAME, &req) != 0) {
      return -1;
    }
    if (std::strncmp(req.ifr_name, name, IFNAMSIZ) != 0) {
      continue;
    }
    if (::ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0) {
      return -1;
    }
    std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
    return 0;
  }
}

int DefaultDaemonLinks::injectCommandLine(std::string_view line) {
  if (queueCommandLine(&api_, line) == 0) {
    return -1;
  }
  wakeDispatcher(api_.shell);
  return 0;
}

}  // namespace ptpgm
