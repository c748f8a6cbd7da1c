// The IPv6 probe's grandmaster resolution: the Ethernet address of the grandmaster (on the
// probe interface's subnet) or of the gateway towards it from the kernel's neighbour table, with
// one ICMPv6 echo to make the kernel fill the entry, and whether the grandmaster can be reached
// at all. The table reader, the echo and the subnet test are svc's shared helpers. No address is
// special here: no group or own address gets a fixed MAC.
//
// The engine hands the grandmaster's address as its IPv6 text; the 16-byte forms below do the
// work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "probe/env.h"
#include "probe/iface_select6.h"
#include "svc/icmp_echo.h"
#include "svc/neighbour_table.h"

namespace probe {

class ProbeNet6 : public GrandmasterNet, public svc::NeighbourEnv {
 public:
  // debug is read at each message; runner and clock nullptr: the process-wide ones.
  ProbeNet6(const ProbeIfaceTable6& table, const bool& debug, plat::CommandRunner* runner = nullptr,
            plat::Clock* clock = nullptr)
      : table_(table), debug_(debug), runner_(runner), clock_(clock) {}

  // ---- GrandmasterNet: addresses as IPv6 text; a text that is no IPv6 address fails ----
  int getIfaceIndex() override;
  int checkGrandmasterReachable(int iface, const char* address) override;
  int grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) override;
  int getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) override;
  // One echo to the address on the active row's interface.
  void sendIcmpEcho(const char* address) override;
  // One echo on the active row's interface: to the grandmaster when it is on the row's subnet,
  // else to the row's gateway; nothing without an active row.
  void echoUnresolvedGrandmaster(const char* address) override;

  // ---- 16-byte forms ----
  // The MAC of the grandmaster or its gateway on row iface (one retry) and whether the
  // grandmaster is on the row's subnet: 0 or -1.
  int getGrandmasterMac(int iface, const Ipv6Bytes& grandmaster, std::uint8_t* mac, std::uint8_t* sameSubnet);
  // 0 when the next hop's MAC is known, after one echo and one retried lookup when it is not.
  int checkGrandmasterReachable(int iface, const Ipv6Bytes& grandmaster);
  // One ICMPv6 echo request to address, scoped to the interface: 0 or -1.
  int pingIpv6Host(const char* ifName, const Ipv6Bytes& address);
  // The neighbour-table lookup (every attempt reads the table anew): 0 or -1.
  int lookupNeighbourMac(const char* ifName, const Ipv6Bytes& address, std::uint8_t* mac, std::uint32_t retries);

  // The echo sender (svc's raw ICMPv6 socket; tests record instead): 0 or -1.
  std::function<int(const char* ifName, const Ipv6Bytes& address, std::uint16_t sequence, bool debug)> echo =
      [](const char* ifName, const Ipv6Bytes& address, std::uint16_t sequence, bool debug) {
        return svc::sendIcmpv6Echo(ifName, address.data(), sequence, debug);
      };

  // ---- svc::NeighbourEnv ----
  plat::CommandRunner& runner() override { return runner_ != nullptr ? *runner_ : plat::runner(); }
  plat::Clock& clock() override { return clock_ != nullptr ? *clock_ : plat::clock(); }
  bool debug() override { return debug_; }

 private:
  // The row's name and the address to look up for the grandmaster (itself or the gateway).
  int targetOf(int row, const Ipv6Bytes& grandmaster, char (&name)[16], Ipv6Bytes& target, std::uint8_t* sameSubnet);

  const ProbeIfaceTable6& table_;
  const bool& debug_;
  plat::CommandRunner* runner_;
  plat::Clock* clock_;
  svc::NeighbourTable neighbours_{*this};
  std::atomic<std::uint16_t> sequence_{0};
};

// The 16 bytes of an IPv6 text: false when it is none.
bool parseIpv6Text(const char* text, Ipv6Bytes& out);

}  // namespace probe
