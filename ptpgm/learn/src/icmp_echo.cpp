/*
 * Sends a single ICMPv6 Echo Request on a raw socket that lives only for the call. A return of 0
 * means that the kernel took the packet, not that anyone answered; -1 covers a failure to open,
 * configure or send.
 */
#include "ptpgm/icmp_echo.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "svc/icmp_echo.h"

namespace ptpgm {

int sendEchoRequest(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug) {
  const int fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) {
    if (debug) {
      std::printf("PTP: Error creating ping raw socket\n");
    }
    return -1;
  }
  // With O_NONBLOCK set, a send that finds no buffer space fails at once instead of holding the
  // caller.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    if (debug) {
      std::printf("PTP: Error setting nonblock mode on ping socket\n");
    }
    ::close(fd);
    return -1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, address, 16);
  // A link-local destination is ambiguous without the interface index.
  to.sin6_scope_id = ::if_nametoindex(ifName);
  const auto msg = svc::buildIcmpv6EchoRequest(static_cast<std::uint16_t>(::getpid()), sequence);
  int rc = 0;
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    if (debug) {
      std::printf("PTP: Failed to send ping packet. Error: %s\n", std::strerror(errno));
    }
    rc = -1;
  }
  ::close(fd);
  return rc;
}

}  // namespace ptpgm
