// The IPv6 probe's interface table: the base Ethernet interface of its port with the IPv6
// addressing of the port or, with VLANs, of the configured PTP VLAN, and the grandmaster's IPv6
// address. Addresses are 16 bytes in network order. Row 0 is the row the probe uses; row 1 is
// scratch space while a configuration text is read. Written once at start-up before any thread
// starts and read afterwards without a lock; the "interface index" the rest of the probe passes
// around is the row number.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "probe/param_source.h"
#include "svc/ipv6_config.h"

namespace probe {

using Ipv6Bytes = svc::Ipv6Bytes;

struct ProbeIfaceEntry6 {
  std::uint8_t state = 0;  // 1 in use
  std::uint16_t vlanPriority = 0;
  std::uint16_t vlanId = 0;
  std::uint16_t prefixLength = 0;
  char name[16] = {};
  Ipv6Bytes address{};
  Ipv6Bytes netmask{};
  Ipv6Bytes gateway{};
  Ipv6Bytes grandmaster{};  // row 0
};

// The IPv6 text of an address ("2001:db8::1").
std::string ipv6Text(const Ipv6Bytes& address);

class ProbeIfaceTable6 {
 public:
  // Fills the rows for portId 1, 2, 3 or 255 (eth1, eth2, eth3, bond0): 0, or -1 on another
  // portId, a failed read and, in VLAN mode, when no slot carries the wanted VLAN id. A
  // configuration text that is not an address, a prefix length up to 128 and a gateway leaves
  // row 0 unused (and a VLAN slot unchosen). probeIpLine receives the "ProbeIP" information line
  // of the port's own configuration (without VLAN mode) when it is set.
  int selectProbeInterface(ParamSource& params, int portId, int cardIndex, int instance, bool vlanMode,
                           bool debug = false, std::string* probeIpLine = nullptr);

  // 0 on success, -1 when the row is above 1 or not in use (getIfaceVlan: above 1 only).
  int getIfaceIndex(std::uint16_t* out) const;  // the first row in use
  int getActiveIfaceIpv6Addr(Ipv6Bytes& out) const;
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const;
  int getIfaceVlanPriority(int row, std::uint8_t* out) const;
  int getIfaceName(int row, char (&out)[16]) const;
  int getIfaceIpv6Addr(int row, Ipv6Bytes& out) const;
  int getIfaceNetmask(int row, Ipv6Bytes& out) const;
  int getIfaceGateway(int row, Ipv6Bytes& out) const;
  int getIfaceGmIpv6Addr(int row, Ipv6Bytes& out) const;
  int getIfaceVlan(int row, std::uint16_t* vlanId, std::uint16_t* priority) const;
  // Row 0's name (the name the port's sockets are scoped to).
  void getBaseIfaceName(char (&out)[16]) const;

  std::array<ProbeIfaceEntry6, 2> rows{};
};

// A row's addressing from a configuration text "<32 hex digits>,<prefix>,<32 hex digits>":
// false (row untouched) when the text is not well formed or the prefix is above 128.
bool parseProbeIpv6Config(std::string_view text, ProbeIfaceEntry6& row);
bool takeIpv6Config(const svc::Ipv6Config& config, ProbeIfaceEntry6& row);

}  // namespace probe
