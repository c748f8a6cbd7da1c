// The grandmaster's Ethernet address for the packet engine's Delay_Req: the layer-2 PTP
// multicast address when the grandmaster is the PTP multicast group (or the probe's own
// address), else the ARP entry of the grandmaster (same subnet) or of the gateway, with one ICMP
// echo to make the kernel fill the cache. Also whether the grandmaster can be reached at all. The
// address-family helpers (subnet, ARP cache, echo) are svc's IPv4 reachability helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "probe/env.h"
#include "probe/iface_select.h"
#include "probe_build_traits.h"
#include "svc/ipv4_reach.h"

namespace probe {

inline constexpr const char* kPtpMulticastText = BuildTraits::kGrandmasterAddress;
inline constexpr std::array<std::array<std::uint8_t, 6>, 2> kL2MulticastMacs = {{
    {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00},
    {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E},
}};
inline constexpr int kArpRetries = 300;

class ProbeNet : public GrandmasterNet, public svc::OwnAddressTest {
 public:
  ProbeNet(const ProbeIfaceTable& table, const std::uint8_t& mcastAddrIndex, svc::Ipv4NetSystem& system)
      : table_(table), mcastIndex_(mcastAddrIndex), reach_(system, *this) {}

  int getIfaceIndex() override;
  int checkGrandmasterReachable(int iface, const char* address) override;
  int grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) override;
  int getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) override;
  void sendIcmpEcho(const char* address) override { sendEcho(address); }
  // The IP probes echo the active row's gateway first, then the grandmaster.
  void echoUnresolvedGrandmaster(const char* address) override;

  int sendEcho(const char* host) { return reach_.sendIcmpEcho(host); }
  int arpCacheLookup(const char* ifName, const char* target, std::uint8_t* mac, int retries);
  // 1 same subnet, 0 not, -1 when a text does not parse (255.255.255.255 included).
  int isSameSubnet(const char* local, const char* mask, const char* target) {
    return reach_.isSameSubnet(local, mask, target);
  }
  int isPtpMulticastAddress(const char* text) { return svc::isPtpMulticastAddress(text); }
  // 1 for the address of the probe interface's entry.
  int isOwnIpAddress(const char* text) override;

 private:
  bool multicastOrOwn(const char* text) { return reach_.isMulticastOrOwn(text); }
  void multicastMac(std::uint8_t* mac) const;
  // The target to look up for the grandmaster on the row: itself or the gateway.
  int targetOf(int row, const char* grandmaster, char (&name)[16], char (&target)[16], std::uint8_t* sameSubnet);

  const ProbeIfaceTable& table_;
  const std::uint8_t& mcastIndex_;
  svc::Ipv4Reach reach_;
};

}  // namespace probe
