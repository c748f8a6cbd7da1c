/*
 * Reads one datagram from a socket into the caller's buffer and, for event sockets, pairs it with
 * the kernel's receive timestamp.
 */
#include "probe/udp_datagram.h"

#include <sys/time.h>
#include <sys/uio.h>

#include <cstring>

#include "probe/l2_port.h"

namespace probe {

bool receiveUdpDatagram(int fd, bool event, std::span<std::uint8_t> buffer, UdpDatagram& out) {
  out = UdpDatagram{};
  // Room for exactly one SCM_TIMESTAMP message.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timeval))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (event) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) {
    return false;
  }
  // An empty datagram succeeds with 0 bytes; one longer than the buffer is cut to the buffer's
  // size.
  out.bytes = static_cast<std::size_t>(n);
  if (event) {
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // Without a matching stamp the datagram is still delivered, with `stamped` left as the reset
    // above set it.
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
        c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
      timeval tv{};
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      out.time = l2ReceiveTime(tv.tv_sec, tv.tv_usec);
      out.stamped = true;
    }
  }
  return true;
}

}  // namespace probe
