// The grandmaster's Ethernet address for the packet engine's Delay_Req: the layer-2 PTP
// multicast address when the grandmaster is the PTP multicast group (or the probe's own
// address), else the ARP entry of the grandmaster (same subnet) or of the gateway, with one ICMP
// echo to make the kernel fill the cache. Also whether the grandmaster can be reached at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "probe/env.h"
#include "probe/iface_select.h"
#include "probe_build_traits.h"

namespace probe {

inline constexpr const char* kPtpMulticastText = BuildTraits::kGrandmasterAddress;
inline constexpr std::array<std::array<std::uint8_t, 6>, 2> kL2MulticastMacs = {{
    {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00},
    {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E},
}};
inline constexpr int kArpRetries = 300;

// What the resolution asks of the system: the kernel's ARP table and the ICMP echo.
class NetSystem {
 public:
  virtual ~NetSystem() = default;
  // 0 with a non-zero MAC of the IPv4 address (network order) on the interface, asking up to
  // retries + 1 times; -1 otherwise.
  virtual int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) = 0;
  // One 192-byte echo request to the host; 0 when sent.
  virtual int icmpEcho(const char* host) = 0;
};

// SIOCGARP on an IPv4 datagram socket, and a raw ICMP socket.
NetSystem& realNetSystem();

class ProbeNet : public GrandmasterNet {
 public:
  ProbeNet(const ProbeIfaceTable& table, const std::uint8_t& mcastAddrIndex, NetSystem& system)
      : table_(table), mcastIndex_(mcastAddrIndex), system_(system) {}

  int getIfaceIndex() override;
  int checkGrandmasterReachable(int iface, const char* address) override;
  int grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) override;
  int getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) override;
  void sendIcmpEcho(const char* address) override { sendEcho(address); }

  int sendEcho(const char* host);
  int arpCacheLookup(const char* ifName, const char* target, std::uint8_t* mac, int retries);
  // 1 same subnet, 0 not, -1 when a text does not parse (255.255.255.255 included).
  int isSameSubnet(const char* local, const char* mask, const char* target);
  int isPtpMulticastAddress(const char* text);
  int isOwnIpAddress(const char* text);

 private:
  bool multicastOrOwn(const char* text) { return isPtpMulticastAddress(text) == 1 || isOwnIpAddress(text) == 1; }
  void multicastMac(std::uint8_t* mac) const;
  // The target to look up for the grandmaster on the row: itself or the gateway.
  int targetOf(int row, const char* grandmaster, char (&name)[16], char (&target)[16], std::uint8_t* sameSubnet);

  const ProbeIfaceTable& table_;
  const std::uint8_t& mcastIndex_;
  NetSystem& system_;
};

}  // namespace probe
