// One datagram of an IP probe's UDP socket as both IP ports read it: its bytes, the sender's
// socket address and, on the event socket (SO_TIMESTAMP), the kernel's receive time when exactly
// one such control message came with it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "ptpstack/ptp_time.h"

namespace probe {

struct UdpDatagram {
  std::size_t bytes = 0;
  sockaddr_storage from{};
  PTP2_Time_T time{};
  bool stamped = false;
};

// Reads one datagram into buffer (what does not fit is cut off): false when the read failed.
bool receiveUdpDatagram(int fd, bool event, std::span<std::uint8_t> buffer, UdpDatagram& out);

}  // namespace probe
