/*
 * The IPv6 counterpart of the grandmaster resolution: it turns address text into bytes, picks the
 * next hop and reads that hop's MAC from the neighbour lookup. The const char* methods parse first
 * and fail on bad text, then pass the bytes on. targetOf makes the choice between grandmaster and
 * gateway for both the resolver and the reachability check.
 */
#include "probe/gm_address6.h"

#include <arpa/inet.h>

#include <cstdio>

namespace probe {

bool parseIpv6Text(const char* text, Ipv6Bytes& out) {
  // inet_pton returns 1 only for a valid address; null is caught first because it must not be
  // passed on.
  return text != nullptr && ::inet_pton(AF_INET6, text, out.data()) == 1;
}

int ProbeNet6::getIfaceIndex() {
  std::uint16_t row = 0;
  return table_.getIfaceIndex(&row) == 0 ? row : -1;
}

int ProbeNet6::getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) {
  return table_.getIfaceVlan(iface, vlanId, priority);
}

int ProbeNet6::lookupNeighbourMac(const char* ifName, const Ipv6Bytes& address, std::uint8_t* mac,
                                  std::uint32_t retries) {
  return neighbours_.lookup(ifName, address.data(), mac, retries, 1);
}

int ProbeNet6::pingIpv6Host(const char* ifName, const Ipv6Bytes& address) {
  // Without an echo function the ping fails with -1. The atomic increment gives concurrent callers
  // different sequence numbers.
  return echo ? echo(ifName, address, sequence_.fetch_add(1), debug_) : -1;
}

int ProbeNet6::targetOf(int row, const Ipv6Bytes& grandmaster, char (&name)[16], Ipv6Bytes& target,
                        std::uint8_t* sameSubnet) {
  Ipv6Bytes own{};
  Ipv6Bytes mask{};
  Ipv6Bytes gateway{};
  if (table_.getIfaceName(row, name) != 0 || table_.getIfaceIpv6Addr(row, own) != 0 ||
      table_.getIfaceNetmask(row, mask) != 0 || table_.getIfaceGateway(row, gateway) != 0) {
    return -1;
  }
  // Any result but 1 counts as off the subnet and selects the gateway. With own address
  // 2001:db8::5 and a /64 mask, 2001:db8::9 is reached directly and 2001:db8:1::9 through the
  // gateway.
  const bool same = svc::isSameSubnet6(own, mask, grandmaster) == 1;
  *sameSubnet = same ? 1 : 0;
  target = same ? grandmaster : gateway;
  return 0;
}

int ProbeNet6::getGrandmasterMac(int iface, const Ipv6Bytes& grandmaster, std::uint8_t* mac, std::uint8_t* sameSubnet) {
  char name[16];
  Ipv6Bytes target{};
  if (targetOf(iface, grandmaster, name, target, sameSubnet) != 0) {
    return -1;
  }
  return lookupNeighbourMac(name, target, mac, 1);
}

int ProbeNet6::checkGrandmasterReachable(int iface, const Ipv6Bytes& grandmaster) {
  char name[16];
  Ipv6Bytes target{};
  std::uint8_t same = 0;
  if (targetOf(iface, grandmaster, name, target, &same) != 0) {
    return -1;
  }
  std::uint8_t mac[6];
  // Tries what is already known first, and pings only when that fails. The ping's own result is
  // ignored because the second lookup decides.
  if (lookupNeighbourMac(name, target, mac, 0) == 0) {
    return 0;
  }
  (void)pingIpv6Host(name, target);
  return lookupNeighbourMac(name, target, mac, 1) == 0 ? 0 : -1;
}

int ProbeNet6::checkGrandmasterReachable(int iface, const char* address) {
  Ipv6Bytes grandmaster{};
  return parseIpv6Text(address, grandmaster) ? checkGrandmasterReachable(iface, grandmaster) : -1;
}

int ProbeNet6::grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) {
  Ipv6Bytes grandmaster{};
  return parseIpv6Text(address, grandmaster) ? getGrandmasterMac(iface, grandmaster, mac, sameSubnet) : -1;
}

// Pings the given address itself, on the probe's interface, and gives up silently if the text or
// the interface is unusable.
void ProbeNet6::sendIcmpEcho(const char* address) {
  std::uint16_t row = 0;
  char name[16];
  Ipv6Bytes host{};
  if (!parseIpv6Text(address, host) || table_.getIfaceIndex(&row) != 0 || table_.getIfaceName(row, name) != 0) {
    return;
  }
  (void)pingIpv6Host(name, host);
}

// Unlike sendIcmpEcho, this pings the next hop: for a grandmaster on another subnet that is the
// gateway, whose MAC is the one the resolver looks up.
void ProbeNet6::echoUnresolvedGrandmaster(const char* address) {
  std::uint16_t row = 0;
  Ipv6Bytes grandmaster{};
  char name[16];
  Ipv6Bytes target{};
  std::uint8_t same = 0;
  if (!parseIpv6Text(address, grandmaster) || table_.getIfaceIndex(&row) != 0 ||
      targetOf(row, grandmaster, name, target, &same) != 0) {
    return;
  }
  (void)pingIpv6Host(name, target);
}

}  // namespace probe
