/*
 * Binds the probe's UDP socket to the port's IPv6 address, accepts answers from the configured
 * server and finds the MAC of the next hop towards it. The base class runs the socket and its
 * receiver thread and calls back here for the local address and for each datagram.
 * keepPortAddresses must run before answers are judged, since takeAnswer compares senders with the
 * server address it stores. MAC resolution works apart from that socket: it picks the next hop,
 * reads the kernel's neighbour table and, if the entry is absent, sends an echo request and reads
 * again.
 */
#include "ntp/probe_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ntp/neighbour.h"
#include "ntp/trace.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "svc/icmp_echo.h"
#include "svc/neighbour_table.h"

namespace ntp {

namespace {

// Multiplied by the attempt's number, so the waits grow: 20 ms after the first read, 40 ms after
// the second.
constexpr int kLookupRetryStepMs = 20;

constexpr ProbeSocketPath::Family kUdp6{.domain = AF_INET6,
                                        .protocol = IPPROTO_UDP,
                                        .senderSize = sizeof(sockaddr_in6),
                                        .nonBlocking = true,
                                        .traceAddresses = true};

// Compares the 16 address bytes only; the scope id and port of a sender play no part here.
bool sameAddress(const in6_addr& a, std::span<const std::uint8_t, 16> b) {
  return std::memcmp(a.s6_addr, b.data(), b.size()) == 0;
}

}  // namespace

NtpProbePath::NtpProbePath(NtpServiceState& s, Forward forward) : ProbeSocketPath(s, std::move(forward), kUdp6) {}

// The receiver thread calls this class's takeFrom, so it has to be joined here, before the base
// destructor runs and the override is gone.
NtpProbePath::~NtpProbePath() { portItfClose(); }

// The interface name is read only to make an unreadable record fail here; its value is not kept.
// The server address is fetched last, so a failure of the other two leaves server_ as it was.
int NtpProbePath::keepPortAddresses() {
  std::array<std::uint8_t, 16> own{};
  std::array<char, kIfaceNameSize> iface{};
  const NtpServiceState& s = state();
  if (getPortIpv6Address(s.ports, 0, own) != 0 || getPortIfaceName(s.ports, 0, iface) != 0 ||
      getPortProbeServer(s.ports, 0, server_) != 0) {
    return -1;
  }
  answers().setTexts(ipv6AddressText(server_), ipv6AddressText(own));
  return 0;
}

// A link-local address can be bound only with its interface's index as scope id. if_nametoindex
// gives 0 for an unknown interface, which means no scope.
bool NtpProbePath::localAddress(sockaddr_storage& local, socklen_t& size) const {
  const NtpServiceState& s = state();
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(kNtpPort);
  address.sin6_flowinfo = 0;
  std::memcpy(address.sin6_addr.s6_addr, s.ports[0].ipv6Address.data(), 16);
  address.sin6_scope_id = ::if_nametoindex(s.ports[0].ifaceName.data());
  return toStorage(address, local, size);
}

// The receive path has already checked the sender's family and size, so the storage can be read as
// a sockaddr_in6.
bool NtpProbePath::takeFrom(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                            const KernelRxTime& rx) {
  return takeAnswer(datagram, fromStorage<sockaddr_in6>(from), rx);
}

bool NtpProbePath::takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in6& from,
                              const KernelRxTime& rx) {
  return takeChecked(datagram, sameAddress(from.sin6_addr, server_), ntohs(from.sin6_port), rx);
}

// Reads the table at most retry + 1 times and returns 0 once the address is found, else -1. With
// retry 1 that is two reads, 20 ms apart.
int NtpProbePath::lookupNeighbourMac(const char* iface, std::span<const std::uint8_t, 16> address,
                                     std::span<std::uint8_t, 6> mac, int retry) {
  // exchange tests and sets in one step, so of two simultaneous callers just one goes on. The
  // loser returns without clearing the flag, which belongs to the winner.
  if (lookupBusy_.exchange(true)) {
    ntpTrace(state(), "NTP: ARP access is locked");
    return -1;
  }
  int rc = -1;
  for (int attempt = 1; attempt <= retry + 1; ++attempt) {
    // The table through a pipe: no file on the card holds it.
    const plat::CommandResult table = plat::run_command({"ip", "-6", "neigh", "show", "dev", iface});
    // A failed command is treated like a table without the address: the next attempt may still
    // succeed.
    if (table.ok()) {
      std::string badWord;
      const svc::NeighbourScan scan = svc::scanNeighbourTable(table.output, address, mac, &badWord);
      if (scan == svc::NeighbourScan::kFound) {
        rc = 0;
        break;
      }
      // Text that does not parse as an address ends the lookup at once, with no further attempt.
      if (scan == svc::NeighbourScan::kBadAddress) {
        ntpTrace(state(), "NTP: inet_pton error at converting %s\n", badWord.c_str());
        break;
      }
    }
    // No wait follows the last attempt, since no read comes after it.
    if (retry != 0 && attempt <= retry) {
      plat::sleep_ms(static_cast<std::int64_t>(attempt) * kLookupRetryStepMs);
    }
  }
  // The loop is left by break and not by return, so the flag is released on success and failure
  // alike.
  lookupBusy_ = false;
  return rc;
}

int NtpProbePath::nextHopOf(std::span<const std::uint8_t, 16> destination, NextHop& hop) {
  std::array<std::uint8_t, 16> own{};
  std::array<std::uint8_t, 16> mask{};
  std::array<std::uint8_t, 16> gateway{};
  const NtpServiceState& s = state();
  if (getPortIfaceName(s.ports, 0, hop.iface) != 0 || getPortIpv6Address(s.ports, 0, own) != 0 ||
      getPortNetmask(s.ports, 0, mask) != 0 || getPortGateway(s.ports, 0, gateway) != 0) {
    ntpTrace(s, "Get MAC: something is wrong %s. return -1\n", s.ports[0].ifaceName.data());
    return -1;
  }
  // Only a result of exactly 1 means on-link; with anything else the gateway is taken.
  if (isLocalAddress(own, mask, destination) == 1) {
    std::copy(destination.begin(), destination.end(), hop.address.begin());
  } else {
    hop.address = gateway;
  }
  return 0;
}

// Reads the table only, twice at most. Unlike resolveServerMac it sends nothing to wake an unknown
// neighbour.
int NtpProbePath::getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) {
  NextHop hop;
  if (nextHopOf(destination, hop) != 0) {
    return -1;
  }
  return lookupNeighbourMac(hop.iface.data(), hop.address, mac, 1);
}

// Reports whether the next hop is known; the MAC itself is dropped. The worst case is four table
// reads, with 20 ms between the two of each lookup.
int NtpProbePath::resolveServerMac(std::span<const std::uint8_t, 16> destination) {
  NextHop hop;
  if (nextHopOf(destination, hop) != 0) {
    return -1;
  }
  std::array<std::uint8_t, 6> mac{};
  if (lookupNeighbourMac(hop.iface.data(), hop.address, mac, 1) == 0) {
    return 0;
  }
  (void)pingAddress(hop.address);
  // The echo's own result is ignored because this second lookup decides: sending makes the kernel
  // resolve the neighbour, even if no echo reply comes.
  return lookupNeighbourMac(hop.iface.data(), hop.address, mac, 1);
}

// Sends one echo request and does not wait for a reply, so 0 means sent, not reachable.
int NtpProbePath::pingAddress(std::span<const std::uint8_t, 16> address) {
  const char* iface = state().ports[0].ifaceName.data();
  const unsigned index = ::if_nametoindex(iface);
  if (index == 0) {
    ntpTrace(state(), "NTP: Error getting ifaceName by ifaceIndex");
    return -1;
  }
  // A raw socket needs the CAP_NET_RAW privilege. For ICMPv6 the kernel fills in the checksum,
  // which covers the IPv6 addresses too.
  plat::UniqueFd sock(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (!sock) {
    ntpTrace(state(), "NTP: Error creating ping raw socket");
    return -1;
  }
  const int flags = ::fcntl(sock.get(), F_GETFL, 0);
  // Keeps sendto from holding up the caller when the send buffer is full.
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ntpTrace(state(), "NTP: Error setting nonblock mode on ping socket");
    return -1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = 0;
  to.sin6_flowinfo = 0;
  std::memcpy(to.sin6_addr.s6_addr, address.data(), address.size());
  // Needed when the next hop is a link-local gateway, whose address does not tell the interface.
  to.sin6_scope_id = index;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&to), sizeof to, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    ntpTrace(state(), "NTP: Error getnameinfo");
    return -1;
  }
  // The identifier field has 16 bits, so a pid of 70000 becomes 4464. The atomic sequence counter
  // gives simultaneous calls different numbers.
  const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
  const auto request = svc::buildIcmpv6EchoRequest(identifier, echoSequence_.fetch_add(1));
  if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    ntpTrace(state(), "NTP: Error sending ping packet");
    return -1;
  }
  return 0;
}

}  // namespace ntp
