/*
 * Carries PTP messages over UDP/IPv6, with a general and an event socket for each slot. Opening a
 * slot binds both sockets, joins the group if it is slot 0, and registers them with the port's
 * epoll set. A readable socket is mapped back to its slot, read, and its datagram delivered with
 * the sender's address. Sending splits at slot 0, which goes to the multicast group, while other
 * slots send general messages to one address using an interface index remembered from earlier. The
 * port's slotOpen flags and the socket tables are shared by all these steps.
 */
#include "ptpnet/udp6_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "port_shared.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace {

using ptp2::net::detail::close_socket;
using ptp2::net::detail::kDebugError;
using ptp2::net::detail::kDebugInfo;

// FF02::181, the link-local group of PTP over UDP/IPv6.
constexpr std::array<std::uint8_t, 16> kPtpIpv6Group = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};

// Returns a bound, non-blocking socket, or a negative code for the step that failed: -1 create, -2
// non-blocking, -3 address reuse, -4 bind. A failed step closes the descriptor, so the caller has
// nothing to release. If out is given, it receives the bound address, but only on success.
int open_socket(ptp2::net::IfaceLookup& lookup, std::span<const std::uint8_t, 16> address, const char* ifName,
                std::uint16_t port, sockaddr_in6* out) {
  using ptp2::net::progress;
  int sock = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (sock < 0) {
    progress("PORTITF: failed to create socket.");
    return -1;
  }
  int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(sock);
    progress("PORTITF: failed to set socket to non-blocking.");
    return -2;
  }
  int on = 1;
  // Has to come before bind, which is where address reuse is decided.
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(sock);
    progress("PORTITF: failed to set socket option SO_REUSEADDR.");
    return -3;
  }
  if (debugMode() != 0) {
    std::printf("Port Interface: Trying to bind to interface name: %s\n", ifName);
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(port);
  local.sin6_flowinfo = 0;
  std::memcpy(local.sin6_addr.s6_addr, address.data(), 16);
  // A link-local address such as the PTP group is only meaningful together with an interface, so
  // the scope names it.
  local.sin6_scope_id = lookup.indexOf(ifName);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(sock);
    progress("PORTITF: failed to bind socket.");
    return -4;
  }
  if (out != nullptr) {
    *out = local;
  }
  return sock;
}

}  // namespace

namespace ptp2::net {

// A socket entry of -1 means no socket; slot numbers index all three tables directly.
Udp6Transport::Udp6Transport(std::uint16_t slots, bool servesMulticast)
    : generalSocket_(slots, -1),
      eventSocket_(slots, -1),
      routes_(slots, SendRoute{}),
      servesMulticast_(servesMulticast) {}

// Overwrites the entries but keeps their number, so slot numbers stay valid indexes.
void Udp6Transport::forgetRoutes() { routes_.assign(routes_.size(), SendRoute{}); }

// Cuts a long name to fit and always terminates it. The slot is not checked here, so callers pass
// one within the table.
void Udp6Transport::rememberRoute(unsigned slot, const char* name, unsigned index) {
  SendRoute& r = routes_[slot];
  std::snprintf(r.name, sizeof r.name, "%s", name);
  r.index = index;
}

// Creates both unicast sockets of a slot whose slotOpen flag the caller has already set. Every
// failure here ends in port.fatal(), unlike a missing address or name, which the callers treat as
// a closed slot.
void Udp6Transport::openSlot(PortItf& port, unsigned slot, std::span<const std::uint8_t, 16> address,
                             const char* name) {
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot convert IPv6 address from binary to ascii.\n");
    port.fatal();
  }
  generalSocket_[slot] = open_socket(port.lookup(), address, name, PTP2_PORT_ITF_GENERAL_PORT, nullptr);
  if (generalSocket_[slot] < 0) {
    // Puts back the one value that means no socket, so the codes -2 to -4 do not stay in the
    // table.
    generalSocket_[slot] = -1;
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket for PTP general port.\n");
    port.fatal();
  }
  eventSocket_[slot] = open_socket(port.lookup(), address, name, PTP2_PORT_ITF_EVENT_PORT, nullptr);
  if (eventSocket_[slot] < 0) {
    eventSocket_[slot] = -1;
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket for PTP event port.\n");
    port.fatal();
  }
  if (debugMode() != 0) {
    std::printf(
        "PORTITF: successfully created event and general sockets bound to unicast interface index: %d, "
        "name: %s, ip: %s\n",
        static_cast<int>(slot), name, text);
  }
  // Remembering the index now spares the first send a lookup. If the lookup finds nothing, the
  // stored 0 counts as not remembered.
  rememberRoute(slot, name, port.lookup().indexOf(name));
  const int set = port.record().epollSet;
  if (PTP2_PortItf_T_epollAdd(set, generalSocket_[slot], EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add general socket to Q\n");
    port.fatal();
  }
  if (PTP2_PortItf_T_epollAdd(set, eventSocket_[slot], EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add event socket to Q\n");
    port.fatal();
  }
}

// Opens slot 0 on the interface of row 0. That row's address must exist but is only printed; the
// sockets are bound to the group address. A missing address or name just leaves the slot closed,
// while a socket failure is fatal.
void Udp6Transport::openMulticastSlot(PortItf& port) {
  PTP2_PortItf_T& itf = port.record();
  char name[IFNAMSIZ];
  std::array<std::uint8_t, 16> address{};
  if (getIfaceIpAddr(0, address) != 0 || getIfaceName(0, name) != 0) {
    itf.slotOpen[0] = 0;
    PTP2_DEBUG(kDebugError, "Multicast: failed to get interface address or name.\n");
    return;
  }
  // Ends the name whatever the call left in its last octet; the other callers of getIfaceName do
  // the same.
  name[IFNAMSIZ - 1] = '\0';
  itf.slotOpen[0] = 1;
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);

  // Points at the members to fill, so that one loop sets up the general and the event socket in
  // the same way.
  struct Pair {
    std::uint16_t udpPort;
    int* sock;
    sockaddr_in6* dest;
    const char* createFailure;
  };
  const Pair pairs[] = {
      {PTP2_PORT_ITF_GENERAL_PORT, &generalSocket_[0], &multicastGeneralDest_,
       "Multicast: failed to create socket for PTP general port.\n"},
      {PTP2_PORT_ITF_EVENT_PORT, &eventSocket_[0], &multicastEventDest_,
       "Multicast: failed to create socket for PTP event port.\n"},
  };
  for (const Pair& p : pairs) {
    // Receives the group address, port and scope used for the bind. The same value later serves as
    // the destination of multicast sends.
    sockaddr_in6 bound{};
    *p.sock = open_socket(port.lookup(), kPtpIpv6Group, name, p.udpPort, &bound);
    if (*p.sock < 0) {
      *p.sock = -1;
      PTP2_DEBUG(kDebugError, "%s", p.createFailure);
      port.fatal();
    }
    // Every IPv6 multicast address starts with the octet FF.
    if (bound.sin6_addr.s6_addr[0] != 0xFF) {
      PTP2_DEBUG(kDebugError, "Multicast: This address does not seem to be a multicast address.\n");
      port.fatal();
    }
    if (PTP2_PortItf_T_joinMulticast(*p.sock, &bound) != 0) {
      PTP2_DEBUG(kDebugError, "Multicast: failed to set socket options.\n");
      port.fatal();
    }
    *p.dest = bound;
  }
  if (debugMode() != 0) {
    std::printf(
        "Multicast: successfully created event and general sockets bound to multicast interface index: 0, "
        "name: %s, ip: %s\n",
        name, text);
  }
  const int set = itf.epollSet;
  if (PTP2_PortItf_T_epollAdd(set, generalSocket_[0], EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add multicast general socket to Q\n");
    port.fatal();
  }
  if (PTP2_PortItf_T_epollAdd(set, eventSocket_[0], EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add multicast event socket to Q\n");
    port.fatal();
  }
}

// Outside reflector mode slot n belongs to interface row n, and a row without an address or name
// is marked closed. That loop starts at 1 and leaves slot 0 alone.
void Udp6Transport::openSlots(PortItf& port) {
  PTP2_PortItf_T& itf = port.record();
  char name[IFNAMSIZ];
  std::array<std::uint8_t, 16> address{};
  if (reflectorMode() != 0) {
    if (servesMulticast_) {
      openMulticastSlot(port);
    }
    // A reflector serves on the PTP interface in use only: row 0, where the grandmaster's reflector
    // mode puts its reflector VLAN, or else row 1, which a reflector build's table gives the
    // reflector VLAN (its row 0 serves multicast only, never in Unicast addressing).
    itf.slotOpen[1] = 0;
    // The first row with both an address and a name wins, and its sockets go into slot 1 either
    // way: if row 0 has no address but row 1 does, slot 1 serves row 1. If neither qualifies, slot
    // 1 stays closed.
    for (std::uint16_t row : {std::uint16_t{0}, std::uint16_t{1}}) {
      if (getIfaceIpAddr(row, address) == 0 && getIfaceName(row, name) == 0) {
        name[IFNAMSIZ - 1] = '\0';
        itf.slotOpen[1] = 1;
        openSlot(port, 1, address, name);
        break;
      }
    }
    return;
  }
  for (unsigned slot = 1; slot < slots(); ++slot) {
    auto index = static_cast<std::uint16_t>(slot);
    if (getIfaceIpAddr(index, address) == 0 && getIfaceName(index, name) == 0) {
      name[IFNAMSIZ - 1] = '\0';
      itf.slotOpen[slot] = 1;
      openSlot(port, slot, address, name);
    } else {
      itf.slotOpen[slot] = 0;
    }
  }
}

// With leaveEpoll set, each socket is taken out of the epoll set before it is closed, because
// removal needs a descriptor that is still open. The slotOpen flag is not changed here.
void Udp6Transport::closeSlot(PortItf& port, unsigned slot, bool leaveEpoll) {
  if (!leaveEpoll) {
    close_socket(generalSocket_[slot]);
    close_socket(eventSocket_[slot]);
    return;
  }
  const int set = port.record().epollSet;
  PTP2_PortItf_T_epollRemove(set, generalSocket_[slot]);
  close_socket(generalSocket_[slot]);
  if (eventSocket_[slot] > 0) {
    PTP2_PortItf_T_epollRemove(set, eventSocket_[slot]);
    close_socket(eventSocket_[slot]);
  }
}

// Finds the slot that owns a descriptor, or returns slots() if none does, a value deliverDatagram
// rejects. The >= 0 tests keep a sock of -1 from matching an entry without a socket.
std::uint16_t Udp6Transport::slotOf(int sock) const {
  for (unsigned i = 0; i < slots(); ++i) {
    if ((generalSocket_[i] >= 0 && generalSocket_[i] == sock) || (eventSocket_[i] >= 0 && eventSocket_[i] == sock)) {
      return static_cast<std::uint16_t>(i);
    }
  }
  return slots();
}

// Reads one datagram and returns true if it was delivered, so a caller can repeat with again set
// until it gets false. On such a repeat an empty queue is the normal end and is not logged; on a
// first read every failure is. A datagram longer than the buffer is cut to its size.
bool Udp6Transport::receive(PortItf& port, int sock, std::uint16_t slot, bool again) {
  std::array<std::uint8_t, PTP2_PORT_ITF_RX_BUFFER> buffer;
  sockaddr_in6 from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = ::recvfrom(sock, buffer.data(), buffer.size(), again ? MSG_DONTWAIT : 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    if (!again || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't receive data\n");
    }
    return false;
  }
  deliverDatagram(port, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from, slot);
  return true;
}

// Sets the traffic class on both sockets of every open slot, slot 0 included. The first failure
// returns -1, and slots already handled keep the new value.
int Udp6Transport::applyTrafficClass(PortItf& port, std::uint8_t value) {
  const PTP2_PortItf_T& itf = port.record();
  // The option takes an int. The value is used unshifted as the whole octet, so DSCP 46 has to be
  // given as 46 << 2 = 184.
  int tclass = value;
  for (unsigned i = 0; i < slots(); ++i) {
    if (itf.slotOpen[i] == 0) {
      continue;
    }
    int slot = static_cast<int>(i);
    if (::setsockopt(generalSocket_[i], IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0) {
      // Taken before logging, since the log calls may change errno.
      const char* error = std::strerror(errno);
      plat::log_msg(LOG_ERR,
                    "PORTITF: Can't set new dscp value %d on general socket on interface index %d. Error: %s\n", tclass,
                    slot, error);
      PTP2_DEBUG(kDebugError,
                 "PORTITF: Can't set new dscp value %d on general socket on interface index %d. Error: %s\n", tclass,
                 slot, error);
      return -1;
    }
    if (::setsockopt(eventSocket_[i], IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0) {
      const char* error = std::strerror(errno);
      plat::log_msg(LOG_ERR, "PORTITF: Can't set new dscp value %d on event socket on interface index %d. Error: %s\n",
                    tclass, slot, error);
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new dscp value %d on event socket on interface index %d. Error: %s\n",
                 tclass, slot, error);
      return -1;
    }
  }
  return 0;
}

int Udp6Transport::applyHopLimit(PortItf& port, std::uint8_t value) {
  const PTP2_PortItf_T& itf = port.record();
  int hops = value;
  // Starts at 1 because this option governs unicast only; the multicast sockets get their hop
  // limit when they join the group.
  for (unsigned i = 1; i < slots(); ++i) {
    if (itf.slotOpen[i] == 0) {
      continue;
    }
    if (::setsockopt(generalSocket_[i], IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new HOPS value on general socket\n");
      return -1;
    }
    if (::setsockopt(eventSocket_[i], IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new HOPS value on event socket\n");
      return -1;
    }
  }
  return 0;
}

// Sync and Delay_Req leave through the event socket to the event port, all other types through the
// general pair. Unlike a unicast send, no trailer is added. The port number serves only the error
// message.
void Udp6Transport::sendMulticast(std::uint16_t portNumber, const PTP2_Message* msg) {
  bool event = msg->messageType == PTP2_MSG_SYNC || msg->messageType == PTP2_MSG_DELAY_REQ;
  int sock = event ? eventSocket_[0] : generalSocket_[0];
  const sockaddr_in6& dest = event ? multicastEventDest_ : multicastGeneralDest_;
  ssize_t sent = ::sendto(sock, msg->data, msg->dataLength, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  if (sent < 0) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: Could not send data on port %d\n", static_cast<int>(portNumber));
  }
}

void Udp6Transport::send(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) {
  if (ifIndex == 0) {
    sendMulticast(portNumber, msg);
    return;
  }
  // Event types have the lowest type values, up to Pdelay_Resp. Unicast sends use only the general
  // socket, so these are refused.
  if (msg->messageType <= PTP2_MSG_PDELAY_RESP) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't send event messages\n");
    return;
  }
  char name[IFNAMSIZ];
  // The range test comes first, as ifIndex is then used to index the route and socket tables.
  if (ifIndex >= slots() || getIfaceName(ifIndex, name) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot get interface name\n");
    return;
  }
  name[IFNAMSIZ - 1] = '\0';
  SendRoute& route = routes_[ifIndex];
  // A remembered index counts only while the row still has the same interface name; after a change
  // of name it is looked up again.
  const bool remembered = route.index != 0 && std::strncmp(route.name, name, sizeof route.name) == 0;
  unsigned index = remembered ? route.index : port.lookup().indexOf(name);
  if (index == 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot get interface index\n");
    return;
  }
  if (port.record().slotOpen[ifIndex] == 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send data\n");
    return;
  }
  sockaddr_in6 dest{};
  dest.sin6_family = AF_INET6;
  dest.sin6_port = htons(PTP2_PORT_ITF_GENERAL_PORT);
  dest.sin6_flowinfo = 0;
  // The address is taken as 16 raw octets, not as text.
  std::memcpy(dest.sin6_addr.s6_addr, msg->address.address, 16);
  dest.sin6_scope_id = index;

  // The message, then two zero octets; the header's messageLength keeps the message's length.
  std::array<std::uint8_t, PTP2_PORT_ITF_MAX_LENGTH + PTP2_PORT_ITF_TRAILER> datagram{};
  // A 54-octet message leaves as 56 octets; the zeros come from the array's initialisation.
  std::size_t length = msg->dataLength + PTP2_PORT_ITF_TRAILER;
  std::memcpy(datagram.data(), msg->data, msg->dataLength);

  ssize_t sent = ::sendto(generalSocket_[ifIndex], datagram.data(), length, 0, reinterpret_cast<const sockaddr*>(&dest),
                          sizeof dest);
  // A freshly looked-up index is stored even if the send failed, and is not retried, since asking
  // again at once would tell nothing new.
  if (!remembered) {
    rememberRoute(ifIndex, name, index);
  } else if (sent < 0) {
    // The interface may have gone or come back under another index since it was remembered:
    // ask the system again, as a send without the remembered index would have.
    const unsigned now = port.lookup().indexOf(name);
    // Storing 0 when the interface is gone makes the next send look it up afresh.
    route.index = now;
    if (now == 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Cannot get interface index\n");
      return;
    }
    // One retry, and only under a new index: if 4 was remembered and the interface is now 7, the
    // message goes out again with scope 7. If the index is unchanged, the first failure is
    // reported below.
    if (now != index) {
      dest.sin6_scope_id = now;
      sent = ::sendto(generalSocket_[ifIndex], datagram.data(), length, 0, reinterpret_cast<const sockaddr*>(&dest),
                      sizeof dest);
    }
  }
  if (sent < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send data\n");
  } else if (static_cast<std::size_t>(sent) < length) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send all data\n");
  } else if (PTP2_Debug_isEnabled(kDebugInfo)) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, dest.sin6_addr.s6_addr, text, sizeof text);
    PTP2_DEBUG(kDebugInfo, "PORTITF: Send data successfully to %s\n", text);
  }
}

// Hands a datagram on with its sender as protocol 2 and 16 raw address octets. The sender's UDP
// port and scope are not passed on.
void deliverDatagram(const PortItf& port, std::span<const std::uint8_t> datagram, const sockaddr_in6& from,
                     std::uint16_t slot) {
  // Also catches the slots() that slotOf returns for an unknown socket.
  if (slot >= port.slots()) {
    PTP2_DEBUG(kDebugError, "PORTITF: interface index error\n");
    return;
  }
  PortAddress source{};
  source.networkProtocol = 2;
  source.addressLength = 16;
  std::memcpy(source.address, from.sin6_addr.s6_addr, sizeof source.address);
  deliverFrame(port, datagram, source, slot);
}

}  // namespace ptp2::net

// Gives code without a port object the same socket setup and return codes, using the lookup of the
// bound port interface.
int PTP2_PortItf_T_openSocket(std::span<const std::uint8_t, 16> address, const char* ifName, std::uint16_t port,
                              sockaddr_in6* out) {
  return open_socket(ptp2::boundPortItf().lookup(), address, ifName, port, out);
}

// Joins the group on the PTP interface and prepares the socket for sending to it. Returns 0, or -3
// to -7 for the step that failed. The socket stays open on failure and still belongs to the
// caller. Errors go to stderr whatever the debug mask.
int PTP2_PortItf_T_joinMulticast(int sock, const sockaddr_in6* group) {
  ptp2::net::PortItf& port = ptp2::boundPortItf();
  unsigned index = port.lookup().indexOf(ptpIfaceName());
  if (index == 0) {
    std::fprintf(stderr, "Multicast: failed to find interface index for %s\n", ptpIfaceName());
    return -3;
  }
  ipv6_mreq membership{};
  membership.ipv6mr_multiaddr = group->sin6_addr;
  membership.ipv6mr_interface = index;
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) != 0) {
    std::fprintf(stderr, "Multicast: Can't add membership\n");
    return -4;
  }
  // Keeps multicasts sent from this socket from being looped back to listeners on the same host.
  int loop = 0;
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    std::fprintf(stderr, "Multicast: Can't disable loopback\n");
    return -5;
  }
  // Read once at joining. Without it, multicast would go out with the system's default hop limit
  // of 1.
  int hops = port.record().hopLimit;
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
    std::fprintf(stderr, "Multicast: Can't set hops\n");
    return -6;
  }
  // Joining selects only where the group is received; the interface for outgoing multicast is a
  // separate setting.
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
    std::fprintf(stderr, "Multicast: Can't set multicast interface index\n");
    return -7;
  }
  return 0;
}
