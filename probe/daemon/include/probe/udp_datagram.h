// One datagram of an IP probe's UDP socket as both IP ports read it: its bytes, the sender's
// socket address and, on the event socket (SO_TIMESTAMP), the kernel's receive time when exactly
// one such control message came with it.
#pragma once

#include <poll.h>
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

// What one poll of the event socket (ready[0]) and the general socket (ready[1]) lets the port
// read: an event message at once, a general message only after an event message or after it has
// waited a pass, so that an event message that arrives meanwhile goes first. generalTurn carries
// that order from pass to pass; read(event) reads one datagram of that socket.
template <class Read>
void readEventFirst(const pollfd (&ready)[2], bool& generalTurn, Read&& read) {
  if ((ready[0].revents & POLLIN) != 0) {
    read(true);
    generalTurn = true;
  }
  if ((ready[1].revents & POLLIN) != 0) {
    if (generalTurn) {
      generalTurn = false;
      read(false);
    } else {
      generalTurn = true;
    }
  }
}

}  // namespace probe
