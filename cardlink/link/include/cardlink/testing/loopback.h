// A UDP socket on the loopback at a port of the system's choice: the stand-in of a channel's
// socket or of its far end in tests of the channel handling.
#pragma once

#include <sys/socket.h>

#include "cardlink/channels.h"
#include "platform/fd.h"

namespace cardlink::testing {

inline plat::UniqueFd loopback_socket(sockaddr_in& addr) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  addr = set_channel_addr("127.0.0.1", 0);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace cardlink::testing
