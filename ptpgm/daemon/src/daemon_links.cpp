#include "ptpgm/daemon_links.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/fd.h"
#include "ptpgm/api.h"

namespace ptpgm {

int systemInterfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) {
  // Looked up by name rather than by walking the indexes 1, 2, ... until one is missing: an
  // interface deleted since boot (a VLAN taken down) leaves a gap that would end such a walk
  // before the interfaces created after it.
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) {
    return -1;
  }
  plat::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock) {
    return -1;
  }
  ifreq req{};
  req.ifr_ifindex = static_cast<int>(index);
  if (::ioctl(sock.get(), SIOCGIFNAME, &req) != 0 || std::strncmp(req.ifr_name, name, IFNAMSIZ) != 0 ||
      ::ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0) {
    return -1;
  }
  std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
  return 0;
}

int DefaultDaemonLinks::injectCommandLine(std::string_view line) {
  if (queueCommandLine(&api_, line) == 0) {
    return -1;
  }
  wakeDispatcher(api_.shell);
  return 0;
}

}  // namespace ptpgm
