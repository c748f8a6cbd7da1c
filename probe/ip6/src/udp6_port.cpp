/*
 * Runs the probe's two UDP/IPv6 sockets. open() checks the setup, prepares and binds the sockets
 * and, as its last step, starts the receiver thread, which polls both and hands each datagram it
 * reads to the deliver callback. send() works on the caller's thread: udp6Outgoing decides what
 * leaves, and the general socket carries it. close() ends the thread before it releases the
 * sockets, and open() calls it first and on failures after the sockets are made. The callback runs
 * on the receiver thread, so it must not call close(), which joins that thread.
 */
#include "probe/udp6_port.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "probe/l2_port.h"
#include "probe/udp_datagram.h"
#include "probe_build_traits.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kPortItfTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT_ITF;
constexpr std::uint32_t kPortItfError = PTP2_DEBUG_ERROR | PTP2_DEBUG_PORT_ITF;
// Bounds how long close() waits for an idle receiver: the stop flag is seen at the latest when
// this poll timeout ends.
constexpr int kReceiveWaitMs = 1000;

// Relies on the event types having the lowest numbers in PTP: Sync is 0 and Pdelay_Resp 3, while
// Follow_Up starts the general ones at 8.
bool isEventMessage(std::uint8_t type) { return type <= PTP2_MSG_PDELAY_RESP; }

// Takes 16 address octets in network order, but the port in host order.
sockaddr_in6 inet6Address(const std::uint8_t* address, std::uint16_t port, unsigned scope) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_flowinfo = 0;
  std::memcpy(a.sin6_addr.s6_addr, address, 16);
  a.sin6_scope_id = scope;
  return a;
}

// The format must take a %d and then a %s. Call it directly after the failed call and before
// close(), which can overwrite errno.
void traceErrno(const char* format) { PTP2_DEBUG(kPortItfError, format, errno, std::strerror(errno)); }

}  // namespace

// Has three outcomes: bytes to send, a refusal text, or both empty, which send() treats as nothing
// to do and not as an error.
Udp6Outgoing udp6Outgoing(const PTP2_Message* message) {
  Udp6Outgoing out;
  if (message == nullptr) {
    out.refusal = "PORTITF: PTP2_Message * msg == NULL\n";
    return out;
  }
  if (isEventMessage(message->messageType)) {
    out.refusal = "PORTITF: Can't send event messages\n";
    return out;
  }
  // A destination of another protocol or a message without data is passed over without a trace.
  if (message->address.networkProtocol != BuildTraits::kNetworkProtocol || message->data == nullptr) {
    return out;
  }
  std::memcpy(out.destination.data(), message->address.address, out.destination.size());
  if (std::all_of(out.destination.begin(), out.destination.end(), [](std::uint8_t b) { return b == 0; })) {
    out.refusal = "PORTITF: Probe Dest IPv6 address is all zero, return\n";
    return out;
  }
  out.bytes.assign(message->data, message->data + message->dataLength);
  // Adds the suffix to the copy, so the caller's message keeps its length: 54 bytes leave as 56,
  // the last two zero.
  out.bytes.resize(out.bytes.size() + kUdp6Suffix, 0);
  return out;
}

PortAddress udp6SenderAddress(std::span<const std::uint8_t, 16> address) {
  PortAddress a{};
  a.networkProtocol = BuildTraits::kNetworkProtocol;
  a.addressLength = 16;
  std::memcpy(a.address, address.data(), 16);
  return a;
}

int Udp6ProbePort::open(const ProbePortSetup& setup, Deliver deliver) {
  // Stops a receiver left from an earlier open() before deliver_ and ifName_ change, since that
  // thread reads deliver_.
  close();
  deliver_ = std::move(deliver);
  ifName_ = setup.ifName;
  in6_addr own{};
  if (setup.ifName.empty() || ::inet_pton(AF_INET6, setup.ifAddress.c_str(), &own) != 1) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot get iface ip\n");
    return -1;
  }
  // The clock's profile byte holds the multicast-mode flag; this port serves unicast only.
  if (setup.profile != 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Wrong profile\n");
    return -1;
  }
  event_.reset(::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
  general_.reset(::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
  if (!event_.valid() || !general_.valid()) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot create socket\n");
    close();
    return -1;
  }
  const int on = 1;
  // SO_REUSEADDR has to be set before bind() to have an effect on it.
  for (const plat::UniqueFd* fd : {&general_, &event_}) {
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      traceErrno("PORTITF: Set Reuse address = %d    %s\n");
      close();
      return -1;
    }
  }
  // IP_TOS on an IPv6 socket only marks IPv4 traffic; the traffic class of what this port sends
  // is IPV6_TCLASS, set to the same byte.
  const int tos = setup.dscp;
  // The options take the whole traffic class byte, so setup.dscp is already shifted: 0xB8 is DSCP
  // 46 in the upper six bits.
  for (const plat::UniqueFd* fd : {&general_, &event_}) {
    if (::setsockopt(fd->get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0 ||
        ::setsockopt(fd->get(), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) != 0) {
      traceErrno("PORTITF: Set TOS = %d    %s\n");
      close();
      return -1;
    }
  }
  const unsigned scope = ::if_nametoindex(setup.ifName.c_str());
  const sockaddr_in6 general = inet6Address(own.s6_addr, kPtp6GeneralPort, scope);
  const sockaddr_in6 event = inet6Address(own.s6_addr, kPtp6EventPort, scope);
  if (::bind(general_.get(), reinterpret_cast<const sockaddr*>(&general), sizeof general) != 0 ||
      ::bind(event_.get(), reinterpret_cast<const sockaddr*>(&event), sizeof event) != 0) {
    traceErrno("PORTITF: Cannot bind port errno = %d    %s\n");
    close();
    return -1;
  }
  if (::setsockopt(event_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: setsockopt failed on setting SO_TIMESTAMP option\n");
    close();
    return -1;
  }
  // close() above left the flag true; without this reset the new thread would leave its loop at
  // once.
  stop_ = false;
  receiver_ = std::thread([this] { receive(); });
  return 0;
}

void Udp6ProbePort::close() {
  stop_ = true;
  if (receiver_.joinable()) {
    receiver_.join();
  }
  // Only after the join, because the receiver polls these descriptors, and a closed number could
  // be given to another file.
  event_.reset();
  general_.reset();
}

int Udp6ProbePort::send(const PTP2_Message& message) {
  const Udp6Outgoing out = udp6Outgoing(&message);
  if (!out.refusal.empty()) {
    PTP2_DEBUG(kPortItfError, "%s", out.refusal.c_str());
    return -1;
  }
  if (out.bytes.empty()) {
    return 0;
  }
  if (ifName_.empty()) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot get interface name\n");
    return -1;
  }
  // Looked up for each message, so an interface created again under the same name is found with
  // its new index.
  const unsigned scope = ::if_nametoindex(ifName_.c_str());
  if (scope == 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot get interface index\n");
    return -1;
  }
  const sockaddr_in6 peer = inet6Address(out.destination.data(), kPtp6GeneralPort, scope);
  const ssize_t sent = ::sendto(general_.get(), out.bytes.data(), out.bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (sent < 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot send data\n");
    return -1;
  }
  if (static_cast<std::size_t>(sent) < out.bytes.size()) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot send all data\n");
    return -1;
  }
  char text[INET6_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET6, out.destination.data(), text, sizeof text);
  PTP2_DEBUG(kPortItfTrace, "PORTITF: Send data successfully to %s\n", text);
  return 0;
}

void Udp6ProbePort::receive() {
  // Set when an event message was read, or when a general message waited a pass.
  bool generalTurn = false;
  while (!stop_) {
    pollfd p[2] = {{event_.get(), POLLIN, 0}, {general_.get(), POLLIN, 0}};
    // A timeout or a failed poll goes back to the loop condition, which is where stop_ is checked.
    if (::poll(p, 2, kReceiveWaitMs) <= 0) {
      continue;
    }
    readEventFirst(p, generalTurn,
                   [this](bool event) { receiveUnicast(event ? event_.get() : general_.get(), event); });
  }
}

void Udp6ProbePort::receiveUnicast(int fd, bool event) {
  std::uint8_t data[kUdp6ReceiveMax];
  UdpDatagram d;
  if (!receiveUdpDatagram(fd, event, data, d)) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Can't receive data\n");
    return;
  }
  sockaddr_in6 from{};
  std::memcpy(&from, &d.from, sizeof from);
  // The span and the time pointer refer to locals of this call, so the callback must copy what it
  // keeps. The time is null when the datagram has no stamp.
  if (deliver_) {
    deliver_(std::span<const std::uint8_t>(data, d.bytes), d.stamped ? &d.time : nullptr,
             udp6SenderAddress(std::span<const std::uint8_t, 16>(from.sin6_addr.s6_addr, 16)));
  }
}

}  // namespace probe
