/*
 * Finds the MAC for a client's IPv4 address in the ARP cache and checks whether the client can be
 * reached. A client on the interface row's subnet is looked up itself, one elsewhere through the
 * row's gateway, and a special address gets the PTP multicast MAC without a lookup. The
 * reachability check takes the same path but answers a miss with an ICMP echo, which makes the
 * kernel resolve the target, and then looks again. Callers share the table of atomic marks that
 * limits these echoes.
 */
#include "ptpgm/ipv4_client_macs.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace ptpgm {

namespace {

constexpr std::uint8_t kHybridAddressing = 2;
constexpr std::int64_t kSecondNs = 1'000'000'000;

void answerMulticast(std::uint8_t* mac) { std::memcpy(mac, kIpv4PtpMulticastMac.data(), kIpv4PtpMulticastMac.size()); }

}  // namespace

int Ipv4ClientMacs::isOwnIpAddress(const char* text) {
  if (env_.addressingMode() != kHybridAddressing) {
    return 0;
  }
  AddressValue address{};
  if (!Address::fromText(text, address)) {
    syslog(LOG_ERR, "Invalid client local IP Address");
    std::printf("ERR-NET: Invalid client local IP Address: %s\n", text);
    return 0;
  }
  return env_.isOwnIpAddress(address.data()) == 1 ? 1 : 0;
}

int Ipv4ClientMacs::lookupArpMac(const char* ifName, const char* address, std::uint8_t* mac, int retries) {
  if (special(address)) {
    answerMulticast(mac);
    return 0;
  }
  return reach_.lookupArp(ifName, address, mac, retries);
}

int Ipv4ClientMacs::targetOf(std::uint16_t slot, const char* address, LearnIfaceRow& row, Address::Text& target,
                             std::uint8_t* isLocal) {
  if (env_.ifaceRow(slot, row) != 0) {
    return -1;
  }
  Address::Text own{};
  Address::Text mask{};
  const int same = reach_.isSameSubnet(Address::toText(row.address, own), Address::toText(row.netmask, mask), address);
  if (same < 0) {
    return -1;
  }
  *isLocal = same == 1 ? 1 : 0;
  if (same == 1) {
    std::snprintf(target.data(), target.size(), "%s", address);
  } else {
    (void)Address::toText(row.gateway, target);
  }
  return 0;
}

int Ipv4ClientMacs::getClientMac(std::uint16_t slot, const char* address, std::uint8_t* mac, std::uint8_t* isLocal) {
  if (special(address)) {
    *isLocal = 1;
    answerMulticast(mac);
    return 0;
  }
  LearnIfaceRow row;
  Address::Text target{};
  if (targetOf(slot, address, row, target, isLocal) != 0) {
    return -1;
  }
  // isLocal is already set here, so it holds even when the lookup misses and returns -1.
  return lookupArpMac(row.name.data(), target.data(), mac, 0);
}

int Ipv4ClientMacs::checkClientReachable(std::uint16_t slot, const char* address, int retries) {
  if (special(address)) {
    return 0;
  }
  LearnIfaceRow row;
  Address::Text target{};
  std::uint8_t isLocal = 0;
  if (targetOf(slot, address, row, target, &isLocal) != 0) {
    return -1;
  }
  std::uint8_t mac[6];
  if (lookupArpMac(row.name.data(), target.data(), mac, 0) == 0) {
    return 0;
  }
  echo(target.data());
  // This lookup runs even when the echo was held back, because an earlier echo may have filled the
  // cache by now. Negative retries count as 0.
  return lookupArpMac(row.name.data(), target.data(), mac, retries > 0 ? retries : 0) == 0 ? 0 : -1;
}

void Ipv4ClientMacs::echo(const char* text) {
  if (special(text)) {
    return;
  }
  std::uint32_t address = 0;
  if (!svc::parseIpv4Text(text, &address)) {
    return;
  }
  const auto second = static_cast<std::uint32_t>(env_.clock().now_ns() / kSecondNs);
  const std::uint64_t mark = (static_cast<std::uint64_t>(address) << 32) | second;
  // A slot whose echo was this second refuses every target for the rest of it, so no target gets
  // two echoes in a second even when targets share a slot.
  const std::uint32_t key = ntohl(address);
  // The multiplication spreads neighbouring addresses over the high bits, and the shift keeps
  // those as the index.
  std::atomic<std::uint64_t>& slot = echoes_[static_cast<std::uint32_t>(key * 2654435761u) >> kEchoSlotShift];
  std::uint64_t last = slot.load();
  // A failed exchange reloads last, so a thread that lost the race to another echo in this second
  // sees the new mark and returns without sending.
  do {
    if (last != 0 && static_cast<std::uint32_t>(last) == second) {
      return;
    }
  } while (!slot.compare_exchange_weak(last, mark));
  (void)reach_.sendIcmpEcho(text);
}

int Ipv4ClientMacs::cachedMac(const char* ifName, ConstAddressSpan target, std::uint8_t* mac) {
  Address::Text text{};
  return lookupArpMac(ifName, Address::toText(target, text), mac, 0);
}

void Ipv4ClientMacs::ping(const char*, ConstAddressSpan target) {
  Address::Text text{};
  echo(Address::toText(target, text));
}

}  // namespace ptpgm
