/*
 * Finds the Ethernet address to use for an IPv4 grandmaster. A multicast address or the probe's
 * own needs no lookup and gets the PTP multicast MAC. For other addresses targetOf picks the next
 * hop from the interface table, the grandmaster itself or the gateway, and ARP resolves that hop.
 * The reachability check adds an echo between two lookups to prompt the resolution.
 */
#include "probe/gm_address.h"

#include <cstdio>
#include <cstring>

namespace probe {

int ProbeNet::getIfaceIndex() {
  std::uint16_t row = 0;
  return table_.getIfaceIndex(&row) == 0 ? row : -1;
}

int ProbeNet::getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) {
  return table_.getIfaceVlan(iface, vlanId, priority);
}

// Answers 0 as well when the interface or its address cannot be read, so the address is then
// treated as foreign.
int ProbeNet::isOwnIpAddress(const char* text) {
  std::uint16_t row = 0;
  char own[16];
  if (table_.getIfaceIndex(&row) != 0 || table_.getIfaceIpAddr(row, own) != 0) {
    return 0;
  }
  return svc::isSameIpv4Address(text, own);
}

void ProbeNet::multicastMac(std::uint8_t* mac) const {
  if constexpr (BuildTraits::kModeFromProfile) {
    // The IPv4 PTP group's Ethernet address.
    static constexpr std::uint8_t kIpv4GroupMac[6] = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};
    std::memcpy(mac, kIpv4GroupMac, 6);
  } else {
    // An index of 2 or more falls back to the first address.
    std::memcpy(mac, kL2MulticastMacs[mcastIndex_ < 2 ? mcastIndex_ : 0].data(), 6);
  }
}

int ProbeNet::arpCacheLookup(const char* ifName, const char* target, std::uint8_t* mac, int retries) {
  if (multicastOrOwn(target)) {
    multicastMac(mac);
    return 0;
  }
  return reach_.lookupArp(ifName, target, mac, retries);
}

int ProbeNet::targetOf(int row, const char* grandmaster, char (&name)[16], char (&target)[16],
                       std::uint8_t* sameSubnet) {
  char ip[16];
  char mask[16];
  char gateway[16];
  if (table_.getIfaceName(row, name) != 0 || table_.getIfaceIpAddr(row, ip) != 0 ||
      table_.getIfaceNetmask(row, mask) != 0 || table_.getIfaceGateway(row, gateway) != 0) {
    return -1;
  }
  const int same = isSameSubnet(ip, mask, grandmaster);
  if (same < 0) {
    return -1;
  }
  *sameSubnet = same == 1 ? 1 : 0;
  // Dotted IPv4 text has at most 15 characters, so it fits with its terminator.
  std::snprintf(target, sizeof target, "%s", same == 1 ? grandmaster : gateway);
  return 0;
}

int ProbeNet::grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) {
  if (multicastOrOwn(address)) {
    *sameSubnet = 1;
    multicastMac(mac);
    return 0;
  }
  char name[16];
  char target[16];
  if (targetOf(iface, address, name, target, sameSubnet) != 0) {
    return -1;
  }
  return arpCacheLookup(name, target, mac, kArpRetries);
}

void ProbeNet::echoUnresolvedGrandmaster(const char* address) {
  if constexpr (BuildTraits::kModeFromProfile) {
    std::uint16_t row = 0;
    char gateway[16];
    if (table_.getIfaceIndex(&row) == 0 && table_.getIfaceGateway(row, gateway) == 0) {
      sendEcho(gateway);
    }
  }
  sendEcho(address);
}

int ProbeNet::checkGrandmasterReachable(int iface, const char* address) {
  if (multicastOrOwn(address)) {
    return 0;
  }
  char name[16];
  char target[16];
  std::uint8_t same = 0;
  if (targetOf(iface, address, name, target, &same) != 0) {
    return -1;
  }
  std::uint8_t mac[6];
  // No retries: an entry already known answers without any traffic.
  if (arpCacheLookup(name, target, mac, 0) == 0) {
    return 0;
  }
  // Sending to the next hop makes the kernel resolve its MAC, which the retried lookup then waits
  // for.
  sendEcho(target);
  return arpCacheLookup(name, target, mac, kArpRetries);
}

}  // namespace probe
