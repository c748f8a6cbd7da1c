/*
 * Supplies the IPv4 half of the probe: the address to bind, the check of who sent an answer, and
 * the next hop's MAC from the ARP cache. Addresses arrive in 16-byte fields and are turned into
 * dotted text for the subnet, ARP and echo helpers. Each resolution reads port record 0 afresh,
 * while answer checking and binding use the copies that keepPortAddresses made, so that call has
 * to come first.
 */
#include "ntp/ipv4_probe_path.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace ntp {

namespace {

// Blocking: the receiver reads only after poll() reported the socket readable.
constexpr ProbeSocketPath::Family kUdp4{
    .domain = AF_INET, .protocol = 0, .senderSize = sizeof(sockaddr_in), .nonBlocking = false, .traceAddresses = false};

std::string fieldText(const std::array<std::uint8_t, kIpv6Bytes>& field) { return ipv4Text(ipv4Of(field)); }

}  // namespace

// ownTest_ is declared before reach_, so it already exists when reach_ is constructed with it.
Ipv4ProbePath::Ipv4ProbePath(NtpServiceState& s, svc::Ipv4NetSystem& net, ProbeForward forward)
    : ProbeSocketPath(s, std::move(forward), kUdp4), reach_(net, ownTest_) {}

// Stops the receiver while this class's takeFrom can still be called; the base destructor would be
// too late.
Ipv4ProbePath::~Ipv4ProbePath() { portItfClose(); }

// The fields are read into locals first, so port is left unchanged when one of them fails.
bool Ipv4ProbePath::readPort(Port& port) const {
  std::array<char, kIfaceNameSize> iface{};
  std::array<std::uint8_t, kIpv6Bytes> address{};
  std::array<std::uint8_t, kIpv6Bytes> mask{};
  std::array<std::uint8_t, kIpv6Bytes> gateway{};
  const NtpServiceState& s = state();
  if (getPortIfaceName(s.ports, 0, iface) != 0 || getPortIpv6Address(s.ports, 0, address) != 0 ||
      getPortNetmask(s.ports, 0, mask) != 0 || getPortGateway(s.ports, 0, gateway) != 0) {
    return false;
  }
  // Guarantees an end for the string built from the array, even if the name fills it.
  iface.back() = '\0';
  port.iface = iface.data();
  port.address = fieldText(address);
  port.netmask = fieldText(mask);
  port.gateway = fieldText(gateway);
  return true;
}

// The subnet test has three outcomes: negative is an error, 1 means the target is its own next
// hop, and anything else selects the gateway.
bool Ipv4ProbePath::nextHop(const Port& port, const char* target, std::string& hop) {
  const int same = reach_.isSameSubnet(port.address.c_str(), port.netmask.c_str(), target);
  if (same < 0) {
    return false;
  }
  hop = same == 1 ? std::string(target) : port.gateway;
  return true;
}

// One read plus up to 300 more. It sends no echo, so it finds only what the cache holds or learns
// meanwhile.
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
  // A single read without retries, so a known neighbour costs neither an echo nor a wait.
  if (reach_.lookupArp(port.iface.c_str(), hop.c_str(), scratch.data(), 0) == 0) {
    return 0;
  }
  (void)reach_.sendIcmpEcho(hop.c_str());
  // Whether the echo could be sent is not checked: the cache decides. With the first read, this
  // makes up to 302 reads. The MAC in scratch is discarded, since only its presence matters.
  return reach_.lookupArp(port.iface.c_str(), hop.c_str(), scratch.data(), kNextHopArpRetries);
}

// Uses the first four bytes and ignores the other twelve, then calls the text overload.
int Ipv4ProbePath::getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) {
  return getNextHopMac(ipv4Text(destination.first<kIpv4Bytes>()).c_str(), mac);
}

int Ipv4ProbePath::resolveServerMac(std::span<const std::uint8_t, 16> destination) {
  return checkServerReachable(ipv4Text(destination.first<kIpv4Bytes>()).c_str());
}

// Pings the given address itself, not the next hop towards it, and does not read the ARP cache.
int Ipv4ProbePath::pingAddress(std::span<const std::uint8_t, 16> address) {
  return reach_.sendIcmpEcho(ipv4Text(address.first<kIpv4Bytes>()).c_str());
}

// Both fields are fetched before anything is copied, so a failure keeps the previous addresses and
// texts.
int Ipv4ProbePath::keepPortAddresses() {
  std::array<std::uint8_t, kIpv6Bytes> own{};
  std::array<std::uint8_t, kIpv6Bytes> server{};
  const NtpServiceState& s = state();
  if (getPortIpv6Address(s.ports, 0, own) != 0 || getPortProbeServer(s.ports, 0, server) != 0) {
    return -1;
  }
  std::copy_n(own.begin(), kIpv4Bytes, own_.begin());
  std::copy_n(server.begin(), kIpv4Bytes, server_.begin());
  answers().setTexts(ipv4Text(server_), ipv4Text(own_));
  return 0;
}

bool Ipv4ProbePath::localAddress(sockaddr_storage& local, socklen_t& size) const {
  std::array<std::uint8_t, kIpv4Bytes> checked{};
  // The address goes to text and back so that one the parser refuses stops the set-up here, before
  // bind.
  if (!parseIpv4Text(ipv4Text(own_), checked)) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kNtpPort);
  // The bytes are already in network order and are copied as they stand; only the port needs
  // htons.
  std::memcpy(&address.sin_addr.s_addr, checked.data(), kIpv4Bytes);
  return toStorage(address, local, size);
}

bool Ipv4ProbePath::takeFrom(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                             const KernelRxTime& rx) {
  return takeAnswer(datagram, fromStorage<sockaddr_in>(from), rx);
}

bool Ipv4ProbePath::takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                               const KernelRxTime& rx) {
  // Both sides hold the address in network byte order, so the raw bytes can be compared. The port
  // is converted to host order for the check that follows.
  const bool fromServer = std::memcmp(&from.sin_addr.s_addr, server_.data(), kIpv4Bytes) == 0;
  return takeChecked(datagram, fromServer, ntohs(from.sin_port), rx);
}

}  // namespace ntp
