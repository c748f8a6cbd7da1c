#include "ntp/probe_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ntp/neighbour.h"
#include "ntp/trace.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/daemon.h"
#include "svc/icmp_echo.h"
#include "svc/neighbour_table.h"

namespace ntp {

namespace {

constexpr std::size_t kReceiveBufferBytes = 1000;
constexpr int kReceiveWaitMs = 1000;
constexpr int kLookupRetryStepMs = 20;
constexpr int kSetupFailureStatus = 255;

bool sameAddress(const in6_addr& a, std::span<const std::uint8_t, 16> b) {
  return std::memcmp(a.s6_addr, b.data(), b.size()) == 0;
}

}  // namespace

NtpProbePath::NtpProbePath(NtpServiceState& s, Forward forward)
    : s_(s), forward_(forward ? std::move(forward) : cardLinkForward()), answers_(s) {}

NtpProbePath::~NtpProbePath() { portItfClose(); }

int NtpProbePath::portItfInit() {
  if (s_.ntpMode != kNtpModeClient) {
    return 0;
  }
  if (keepPortAddresses() != 0) {
    return -1;
  }
  ntpTrace(s_, "Interface IP: %s\n", ownText_.c_str());
  ntpTrace(s_, "Probe Server IP: %s\n", serverText_.c_str());
  return openProbeSocket();
}

int NtpProbePath::keepPortAddresses() {
  std::array<std::uint8_t, 16> own{};
  std::array<char, kIfaceNameSize> iface{};
  if (getPortIpv6Address(s_.ports, 0, own) != 0 || getPortIfaceName(s_.ports, 0, iface) != 0 ||
      getPortProbeServer(s_.ports, 0, server_) != 0) {
    return -1;
  }
  ownText_ = ipv6AddressText(own);
  serverText_ = ipv6AddressText(server_);
  answers_.setTexts(serverText_, ownText_);
  return 0;
}

void NtpProbePath::failSetup(const char* trace) {
  ntpTrace(s_, "%s", trace);
  receiverStop_ = 1;
  socket_.reset();
  plat::exit_process(kSetupFailureStatus);
}

int NtpProbePath::openProbeSocket() {
  socket_.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket_) {
    failSetup("PORTITF: Cannot create socket");
    return -1;
  }
  const int flags = ::fcntl(socket_.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    failSetup("PORTITF: failed to set socket to non-blocking.");
    return -1;
  }
  const int on = 1;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int err = errno;
    ntpTrace(s_, "PORTITF: Set Reuse address = %d    %s\n", err, std::strerror(err));
    failSetup("");
    return -1;
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(kNtpPort);
  local.sin6_flowinfo = 0;
  std::memcpy(local.sin6_addr.s6_addr, s_.ports[0].ipv6Address.data(), 16);
  local.sin6_scope_id = ::if_nametoindex(s_.ports[0].ifaceName.data());
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    failSetup("PORTITF: Cannot bind port");
    return -1;
  }
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
    failSetup("PORTITF: setsockopt failed on setting SO_TIMESTAMP option");
    return -1;
  }
  receiverStop_ = 0;
  answers_.reset();
  if (!receiver_.start("ntp-receiver", [this] { receiveLoop(); })) {
    failSetup("Can't create NTP network receiver thread, abort");
    return -1;
  }
  opened_ = true;
  return 0;
}

void NtpProbePath::portItfClose() {
  if (!opened_) {
    return;
  }
  receiverStop_ = 1;
  receiver_.join();
  socket_.reset();
  opened_ = false;
}

void NtpProbePath::receiveLoop() {
  while (receiverStop_.load() == 0) {
    pollfd p{socket_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, plat::scaled_ms(kReceiveWaitMs));
    if (n > 0 && (p.revents & POLLIN) != 0) {
      portItfReceive();
    }
  }
}

void NtpProbePath::portItfReceive() {
  std::array<std::uint8_t, kReceiveBufferBytes> buffer{};
  sockaddr_in6 from{};
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(timeval))> control{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket_.get(), &msg, 0);
  if (n < 0) {
    ntpTrace(s_, "PORTITF: Can't receive data");
    return;
  }
  const KernelRxTime rx = kernelRxTime(msg);
  const bool fromInet6 = msg.msg_namelen >= sizeof from && from.sin6_family == AF_INET6;
  if (!fromInet6) {
    return;
  }
  (void)takeAnswer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from, rx);
}

bool NtpProbePath::takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in6& from,
                              const KernelRxTime& rx) {
  const std::optional<std::string> line =
      answers_.take(datagram, sameAddress(from.sin6_addr, server_), ntohs(from.sin6_port), rx);
  if (!line) {
    return false;
  }
  (void)sendReportLine(*line);
  return true;
}

int NtpProbePath::sendReportLine(std::string_view line) { return sendProbeLine(s_, forward_, line); }

int NtpProbePath::lookupNeighbourMac(const char* iface, std::span<const std::uint8_t, 16> address,
                                     std::span<std::uint8_t, 6> mac, int retry) {
  if (lookupBusy_.exchange(true)) {
    ntpTrace(s_, "NTP: ARP access is locked");
    return -1;
  }
  int rc = -1;
  for (int attempt = 1; attempt <= retry + 1; ++attempt) {
    // The table through a pipe: no file on the card holds it.
    const plat::CommandResult table = plat::run_command({"ip", "-6", "neigh", "show", "dev", iface});
    if (table.ok()) {
      std::string badWord;
      const svc::NeighbourScan scan = svc::scanNeighbourTable(table.output, address, mac, &badWord);
      if (scan == svc::NeighbourScan::kFound) {
        rc = 0;
        break;
      }
      if (scan == svc::NeighbourScan::kBadAddress) {
        ntpTrace(s_, "NTP: inet_pton error at converting %s\n", badWord.c_str());
        break;
      }
    }
    if (retry != 0 && attempt <= retry) {
      plat::sleep_ms(static_cast<std::int64_t>(attempt) * kLookupRetryStepMs);
    }
  }
  lookupBusy_ = false;
  return rc;
}

int NtpProbePath::nextHopOf(std::span<const std::uint8_t, 16> destination, NextHop& hop) {
  std::array<std::uint8_t, 16> own{};
  std::array<std::uint8_t, 16> mask{};
  std::array<std::uint8_t, 16> gateway{};
  if (getPortIfaceName(s_.ports, 0, hop.iface) != 0 || getPortIpv6Address(s_.ports, 0, own) != 0 ||
      getPortNetmask(s_.ports, 0, mask) != 0 || getPortGateway(s_.ports, 0, gateway) != 0) {
    ntpTrace(s_, "Get MAC: something is wrong %s. return -1\n", s_.ports[0].ifaceName.data());
    return -1;
  }
  if (isLocalAddress(own, mask, destination) == 1) {
    std::copy(destination.begin(), destination.end(), hop.address.begin());
  } else {
    hop.address = gateway;
  }
  return 0;
}

int NtpProbePath::getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) {
  NextHop hop;
  if (nextHopOf(destination, hop) != 0) {
    return -1;
  }
  return lookupNeighbourMac(hop.iface.data(), hop.address, mac, 1);
}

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
  return lookupNeighbourMac(hop.iface.data(), hop.address, mac, 1);
}

int NtpProbePath::pingAddress(std::span<const std::uint8_t, 16> address) {
  const char* iface = s_.ports[0].ifaceName.data();
  const unsigned index = ::if_nametoindex(iface);
  if (index == 0) {
    ntpTrace(s_, "NTP: Error getting ifaceName by ifaceIndex");
    return -1;
  }
  plat::UniqueFd sock(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (!sock) {
    ntpTrace(s_, "NTP: Error creating ping raw socket");
    return -1;
  }
  const int flags = ::fcntl(sock.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ntpTrace(s_, "NTP: Error setting nonblock mode on ping socket");
    return -1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = 0;
  to.sin6_flowinfo = 0;
  std::memcpy(to.sin6_addr.s6_addr, address.data(), address.size());
  to.sin6_scope_id = index;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&to), sizeof to, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    ntpTrace(s_, "NTP: Error getnameinfo");
    return -1;
  }
  const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
  const auto request = svc::buildIcmpv6EchoRequest(identifier, echoSequence_.fetch_add(1));
  if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    ntpTrace(s_, "NTP: Error sending ping packet");
    return -1;
  }
  return 0;
}

}  // namespace ntp
