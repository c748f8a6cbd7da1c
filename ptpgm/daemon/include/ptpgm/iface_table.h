// The interface table of the grandmaster: the IPv6 interfaces of its one packet port.
//
// Row 0 is the PTP interface in use (the multicast interface of Hybrid addressing), row 1 the
// port's own interface (eth1, eth2, eth3 or bond0), rows 2..17 its VLAN sub-interfaces. Start-up
// builds the table once from the parameter daemon (readIfaceConfig); afterwards every thread
// reads it without a lock. The port interface opens a socket pair per enabled row and sizes its
// poll set with the socket count.
//
// This module is the table of the IPv6 builds; a build with another layout brings its own module
// with the same operations. A reflector build (refl6) serves only its reflector VLAN: in VLAN mode
// row 1 takes that VLAN's row (parseVlanIfaceEntry) and row 0, the multicast interface, stays
// disabled in Unicast addressing, with or without VLAN mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ptpgm/address.h"
#include "ptpgm/param_source.h"
#include "svc/ipv6_config.h"

namespace ptpgm {

struct IfaceEntry {
  std::uint8_t enabled = 0;
  std::uint8_t vlanPriority = 0;
  std::uint16_t vlanId = 0;
  std::uint16_t prefixLength = 0;
  std::array<char, 16> name{};  // zero-terminated
  std::array<std::uint8_t, 16> ipv6Addr{};
  std::array<std::uint8_t, 16> netmask{};
  std::array<std::uint8_t, 16> gateway{};
};

// Parameter ids the table is built from.
inline constexpr int kParamIpState = 1011;          // "IOC IP State"
inline constexpr int kParamMcastVlanId = 1034;      // "PTP Multicast VlanId"
inline constexpr int kParamReflectorVlanId = 1160;  // "PTP Reflector VlanId"
inline constexpr int kParamIpv6Config = 1178;       // "IPv6 Config"
inline constexpr int kParamIpv6VlanState = 1182;    // "IPv6 VLAN State"
inline constexpr int kParamIpv6VlanConfig = 1183;   // "Current IPv6 VLAN Config"

// What the build reads besides the parameters: the clock's addressing mode and the reflector
// switch of the shell state, and whether to print the debug lines.
struct IfaceBuildContext {
  std::uint8_t addressingMode = 0;  // 0 Unicast, 1 Multicast, 2 Hybrid
  std::uint8_t reflectorMode = 0;
  bool debug = false;
};

class IfaceTable {
 public:
  static constexpr std::uint16_t kRows = BuildTraits::kIfaceSlots;
  static constexpr std::uint16_t kFirstVlanRow = 2;
  static constexpr std::uint16_t kVlanRows = 16;

  // Builds the table for the Ethernet interface number (1, 2, 3 or 255) from the parameters of
  // (card, engine): 0, or -1 when a read fails or the number is not supported.
  int readIfaceConfig(ParamSource& params, std::uint16_t ethIface, std::uint16_t card, std::uint16_t engine,
                      std::uint8_t vlanMode, const IfaceBuildContext& ctx);
  // Fills VLAN row 2..17 from a "Current IPv6 VLAN Config" text.
  void addVlanIface(std::uint16_t row, std::string_view config, std::uint16_t mcastVlanId, std::uint8_t addressingMode,
                    std::uint8_t reflectorMode, std::string_view label, bool debug);
  // A reflector build's VLAN row 2..17: configured only when its VLAN id is the reflector VLAN id,
  // and then, in Unicast addressing, enabled and counted; row 1 takes its addressing. A row of
  // another VLAN is left as it was.
  void parseVlanIfaceEntry(std::uint16_t row, std::string_view config, std::uint16_t reflectorVlanId,
                           std::uint8_t addressingMode, std::string_view label, bool debug);

  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const;
  int getIfacePriority(std::uint16_t row, std::uint8_t* priority) const;
  int getBaseIfaceName(std::span<char> out) const;
  int getIfaceIndex(std::uint16_t* row) const;
  int getIfaceCount(std::uint16_t* count) const;
  // Row 0; 0 only in Hybrid addressing.
  int getMcastIfaceIndex(std::uint16_t* row, std::uint8_t addressingMode) const;
  int getIfaceName(std::uint16_t row, std::span<char> out) const;
  int getIfaceIpAddr(std::uint16_t row, AddressSpan out) const;
  int getIfaceNetmask(std::uint16_t row, AddressSpan out) const;
  int getIfaceGateway(std::uint16_t row, AddressSpan out) const;
  // -1 only for a row above 17; disabled rows answer too.
  int getIfaceVlan(std::uint16_t row, std::uint16_t* vlanId, std::uint8_t* priority) const;

  const IfaceEntry& row(std::uint16_t i) const { return rows_[i]; }
  std::uint16_t socketCount() const { return socketCount_; }
  bool noInterface() const { return socketCount_ == 0; }

 private:
  bool usable(std::uint16_t row) const { return row < kRows && rows_[row].enabled != 0; }
  // Address, prefix length, netmask and gateway of a row from a parsed IPv6 configuration, as far
  // as each field's leading characters go (a prefix length outside 0..128 is cut to it).
  void takeIpv6Config(const svc::Ipv6Config& config, std::uint16_t row);
  void copyAddressing(IfaceEntry& to, const IfaceEntry& from);
  // Row i's address and name from a parsed VLAN configuration (the name: row 1's, a dot and the id).
  void takeVlanConfig(std::uint16_t row, const svc::VlanConfig& parsed);
  void printVlanRow(std::uint16_t row, std::string_view label) const;

  std::array<IfaceEntry, kRows> rows_{};
  std::uint16_t socketCount_ = 0;
};

// The netmask of a prefix length: that many leading one bits (at most 128).
using svc::prefixToNetmask;

}  // namespace ptpgm
