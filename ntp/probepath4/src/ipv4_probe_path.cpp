#include "ntp/ipv4_probe_path.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "ntp/trace.h"
#include "platform/clock.h"
#include "platform/daemon.h"

namespace ntp {

namespace {

constexpr std::size_t kReceiveBufferBytes = 1000;
constexpr int kReceiveWaitMs = 1000;
constexpr int kSetupFailureStatus = 255;

std::string fieldText(const std::array<std::uint8_t, kIpv6Bytes>& field) { return ipv4Text(ipv4Of(field)); }

}  // namespace

Ipv4ProbePath::Ipv4ProbePath(NtpServiceState& s, svc::Ipv4NetSystem& net, ProbeForward forward)
    : s_(s), forward_(forward ? std::move(forward) : cardLinkForward()), reach_(net, ownTest_), answers_(s) {}

Ipv4ProbePath::~Ipv4ProbePath() { portItfClose(); }

bool Ipv4ProbePath::readPort(Port& port) const {
  std::array<char, kIfaceNameSize> iface{};
  std::array<std::uint8_t, kIpv6Bytes> address{};
  std::array<std::uint8_t, kIpv6Bytes> mask{};
  std::array<std::uint8_t, kIpv6Bytes> gateway{};
  if (getPortIfaceName(s_.ports, 0, iface) != 0 || getPortIpv6Address(s_.ports, 0, address) != 0 ||
      getPortNetmask(s_.ports, 0, mask) != 0 || getPortGateway(s_.ports, 0, gateway) != 0) {
    return false;
  }
  iface.back() = '\0';
  port.iface = iface.data();
  port.address = fieldText(address);
  port.netmask = fieldText(mask);
  port.gateway = fieldText(gateway);
  return true;
}

bool Ipv4ProbePath::nextHop(const Port& port, const char* target, std::string& hop) {
  const int same = reach_.isSameSubnet(port.address.c_str(), port.netmask.c_str(), target);
  if (same < 0) {
    return false;
  }
  hop = same == 1 ? std::string(target) : port.gateway;
  return true;
}

int Ipv4ProbePath::getNextHopMac(const char* target, std::span<std::uint8_t, 6> mac) {
  Port port;
  std::string hop;
  if (!readPort(port) || !nextHop(port, target, hop)) {
    return -1;
  }
  return reach_.lookupArp(port.iface.c_str(), hop.c_str(), mac.data(), kNextHopArpRetries);
}

int Ipv4ProbePath::checkServerReachable(const char* target) {
  Port port;
  std::string hop;
  if (!readPort(port) || !nextHop(port, target, hop)) {
    return -1;
  }
  std::array<std::uint8_t, 6> scratch{};
  if (reach_.lookupArp(port.iface.c_str(), hop.c_str(), scratch.data(), 0) == 0) {
    return 0;
  }
  (void)reach_.sendIcmpEcho(hop.c_str());
  return reach_.lookupArp(port.iface.c_str(), hop.c_str(), scratch.data(), kNextHopArpRetries);
}

int Ipv4ProbePath::getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) {
  return getNextHopMac(ipv4Text(destination.first<kIpv4Bytes>()).c_str(), mac);
}

int Ipv4ProbePath::resolveServerMac(std::span<const std::uint8_t, 16> destination) {
  return checkServerReachable(ipv4Text(destination.first<kIpv4Bytes>()).c_str());
}

int Ipv4ProbePath::pingAddress(std::span<const std::uint8_t, 16> address) {
  return reach_.sendIcmpEcho(ipv4Text(address.first<kIpv4Bytes>()).c_str());
}

int Ipv4ProbePath::sendReportLine(std::string_view line) { return sendProbeLine(s_, forward_, line); }

int Ipv4ProbePath::keepPortAddresses() {
  std::array<std::uint8_t, kIpv6Bytes> own{};
  std::array<std::uint8_t, kIpv6Bytes> server{};
  if (getPortIpv6Address(s_.ports, 0, own) != 0 || getPortProbeServer(s_.ports, 0, server) != 0) {
    return -1;
  }
  std::copy_n(own.begin(), kIpv4Bytes, own_.begin());
  std::copy_n(server.begin(), kIpv4Bytes, server_.begin());
  answers_.setTexts(ipv4Text(server_), ipv4Text(own_));
  return 0;
}

int Ipv4ProbePath::portItfInit() {
  if (s_.ntpMode != kNtpModeClient) {
    return 0;
  }
  if (keepPortAddresses() != 0) {
    return -1;
  }
  return openProbeSocket();
}

void Ipv4ProbePath::failSetup(const char* trace) {
  ntpTrace(s_, "%s", trace);
  receiverStop_ = 1;
  socket_.reset();
  plat::exit_process(kSetupFailureStatus);
}

int Ipv4ProbePath::openProbeSocket() {
  // Blocking: the receiver reads only after poll() reported the socket readable.
  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) {
    failSetup("PORTITF: Cannot create socket");
    return -1;
  }
  const int on = 1;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int err = errno;
    ntpTrace(s_, "PORTITF: Set Reuse address = %d    %s\n", err, std::strerror(err));
    failSetup("");
    return -1;
  }
  const std::string own = ipv4Text(own_);
  std::array<std::uint8_t, kIpv4Bytes> checked{};
  if (!parseIpv4Text(own, checked)) {
    failSetup("PORTITF: Invalid IP Address");
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kNtpPort);
  std::memcpy(&local.sin_addr.s_addr, checked.data(), kIpv4Bytes);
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

void Ipv4ProbePath::portItfClose() {
  if (!opened_) {
    return;
  }
  receiverStop_ = 1;
  receiver_.join();
  socket_.reset();
  opened_ = false;
}

void Ipv4ProbePath::receiveLoop() {
  while (receiverStop_.load() == 0) {
    pollfd p{socket_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, plat::scaled_ms(kReceiveWaitMs));
    if (n > 0 && (p.revents & POLLIN) != 0) {
      portItfReceive();
    }
  }
}

void Ipv4ProbePath::portItfReceive() {
  std::array<std::uint8_t, kReceiveBufferBytes> buffer{};
  sockaddr_in from{};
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
  if (msg.msg_namelen < sizeof from || from.sin_family != AF_INET) {
    return;
  }
  (void)takeAnswer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from, kernelRxTime(msg));
}

bool Ipv4ProbePath::takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                               const KernelRxTime& rx) {
  const bool fromServer = std::memcmp(&from.sin_addr.s_addr, server_.data(), kIpv4Bytes) == 0;
  const std::optional<std::string> line = answers_.take(datagram, fromServer, ntohs(from.sin_port), rx);
  if (!line) {
    return false;
  }
  (void)sendReportLine(*line);
  return true;
}

}  // namespace ntp
