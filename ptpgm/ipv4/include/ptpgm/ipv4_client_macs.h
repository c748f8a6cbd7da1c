// Client address learning of the IPv4 builds: the MAC the packet engine must send to for each
// client, from the kernel's ARP cache (SIOCGARP) and ICMP echo requests that make the kernel
// resolve a silent client or gateway (svc/ipv4_reach.h). The client's own MAC when it is on the
// interface row's subnet, the gateway's otherwise; the PTP multicast group and the own address
// (row 0 in Hybrid addressing) answer 01:00:5E:00:01:81 and are never looked up.
//
// It is also the client-MAC cycle's resolver (client_mac_cycle.h), over which the composition
// root builds the cycle, and the UDP/IPv4 transport's reachability check of every unicast sender
// (ptpnet/udp4_transport.h), which it hands the transport. Echo requests go out at most once per target and second,
// whatever asks for them, so that frames from spoofed senders cost little.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "ptpgm/client_mac_cycle.h"
#include "ptpgm/learn_env.h"
#include "ptpnet/udp4_transport.h"
#include "svc/ipv4_reach.h"

namespace ptpgm {

inline constexpr std::array<std::uint8_t, 6> kIpv4PtpMulticastMac = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};

class Ipv4ClientMacs : public MacResolver, public svc::OwnAddressTest, public ptp2::net::ClientReachability {
 public:
  // Slots of the echo limit: one target per slot and second.
  static constexpr std::size_t kEchoSlots = 1024;
  static constexpr int kEchoSlotShift = 22;  // the top 10 bits of a multiplicative hash

  Ipv4ClientMacs(LearnEnv& env, svc::Ipv4NetSystem& system) : env_(env), reach_(system, *this) {}

  // The MAC of a client when the engine creates it, and whether it is local: one ARP lookup of the
  // client (local) or the gateway, no echo. 0 or -1 (a row that cannot be read, an address that
  // does not parse, a miss).
  int getClientMac(std::uint16_t slot, const char* address, std::uint8_t* mac, std::uint8_t* isLocal);
  // 0 when the ARP cache holds the MAC of the client (local) or of its gateway; else one echo
  // request to it and the lookup again with retries. The MAC is not kept. The transport asks it
  // for each unicast frame's sender (2 retries); the frame is posted whatever it answers.
  int checkClientReachable(std::uint16_t slot, const char* address, int retries) override;
  // The ARP cache's MAC of the address on the interface, tried retries + 1 times: 0 or -1.
  int lookupArpMac(const char* ifName, const char* address, std::uint8_t* mac, int retries);
  // 1 for row 0's address in Hybrid addressing, else 0.
  int isOwnIpAddress(const char* text) override;

  // ---- The cycle's resolver ------------------------------------------------------------------
  int cachedMac(const char* ifName, ConstAddressSpan target, std::uint8_t* mac) override;
  void ping(const char* ifName, ConstAddressSpan target) override;

 private:
  bool special(const char* text) { return reach_.isMulticastOrOwn(text); }
  // The subnet test of the slot's row: the row's name and the target to look up (the client or
  // the gateway) as texts; -1 when the row cannot be read or an address does not parse.
  int targetOf(std::uint16_t slot, const char* address, LearnIfaceRow& row, Address::Text& target,
               std::uint8_t* isLocal);
  // One echo request unless the target had one this second.
  void echo(const char* text);

  LearnEnv& env_;
  svc::Ipv4Reach reach_;
  // Per slot: the target's address (high half) and the second (low half) of its last echo.
  std::array<std::atomic<std::uint64_t>, kEchoSlots> echoes_{};
};

}  // namespace ptpgm
