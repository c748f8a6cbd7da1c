// What the port interface and its transports share: the debug masks of their lines (the port
// interface's module bit) and the socket close of a transport's slots.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "ptpstack/debug.h"

namespace ptp2::net::detail {

inline constexpr std::uint32_t kDebugError = PTP2_DEBUG_ERROR | PTP2_DEBUG_PORT_ITF;  // 0xE0000800
inline constexpr std::uint32_t kDebugInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT_ITF;    // 0x40000800

// Closes a socket that is open and marks it closed.
inline void close_socket(int& sock) {
  if (sock >= 0) {
    ::close(sock);
  }
  sock = -1;
}

}  // namespace ptp2::net::detail
