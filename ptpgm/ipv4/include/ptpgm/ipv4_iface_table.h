// The interface table of the IPv4 grandmaster: the IPv4 interfaces of its one packet port, each
// row with its address, netmask and gateway as dotted texts.
//
// Row 0 is the multicast slot (in Multicast or Hybrid addressing a copy of the interface that
// serves multicast, under the base interface's name), row 1 the port's own interface (eth1, eth2,
// eth3 or bond0), rows 2..17 its 16 fixed VLAN sub-interfaces and rows 18..501 the further
// (non-fixed) VLANs. The row number is the slot that travels with every client and every received
// frame. Start-up builds the table once from the parameter daemon (readIfaceConfig), before any
// thread that reads it starts; afterwards every thread reads it without a lock. The port interface
// opens a socket pair per row in use and sizes its poll set with the socket count.
//
// The IPv4 reflector (BuildTraits::kReflector) serves one VLAN in VLAN mode: the VLAN whose id is
// "PTP Reflector VlanId" (read in place of "PTP Multicast VlanId"). Its row is in use and counted
// for the sockets, row 1 takes its VLAN id, priority, address, netmask and gateway (keeping the
// base name), and every other VLAN row stays unused; without such a VLAN there is no interface.
//
// A row is used only when its configuration text is complete: an address, netmask or gateway
// that is missing or no dotted IPv4 address, a VLAN id outside 1..4094 or a priority outside 0..7
// leaves the row unused (with a debug trace), never half-filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ptpgm_build_traits.h"
#include "svc/param_source.h"

namespace ptpgm {

struct Ipv4IfaceEntry {
  // Every text is zero-terminated within its 16 characters.
  using Text = std::array<char, 16>;

  std::uint8_t inUse = 0;
  std::uint8_t vlanPriority = 0;  // 802.1p priority; 0 without VLAN
  std::uint16_t vlanId = 0;       // 0 without VLAN
  Text name{};                    // "eth2", "bond0", or the base name, "." and the VLAN id
  Text ipAddr{};                  // dotted texts
  Text netmask{};
  Text gateway{};
};

// What the table reads besides the parameters: the clock's addressing mode (0 Unicast,
// 1 Multicast, 2 Hybrid) and whether to print the debug lines.
struct Ipv4IfaceContext {
  std::uint8_t addressingMode = 0;
  bool debug = false;
};

class Ipv4IfaceTable {
 public:
  static constexpr std::uint16_t kRows = BuildTraits::kIfaceSlots;
  static constexpr std::uint16_t kMcastRow = 0;
  static constexpr std::uint16_t kBaseRow = 1;
  static constexpr std::uint16_t kFirstFixedVlanRow = 2;
  static constexpr std::uint16_t kFixedVlanRows = 16;
  static constexpr std::uint16_t kFirstNonFixedVlanRow = kFirstFixedVlanRow + kFixedVlanRows;
  static constexpr std::uint16_t kNonFixedVlanRows = kRows - kFirstNonFixedVlanRow;

  // Parameter ids the table is built from.
  static constexpr int kParamIpState = 1011;             // "IOC IP State"
  static constexpr int kParamVlanState = 1015;           // "VLAN State"
  static constexpr int kParamMcastVlanId = 1034;         // "PTP Multicast VlanId"
  static constexpr int kParamReflectorVlanId = 1160;     // "PTP Reflector VlanId"
  static constexpr int kParamIpConfig = 1094;            // "Current IOC IP Config"
  static constexpr int kParamVlanConfig = 1095;          // "Current VLAN Config"
  static constexpr int kParamNonFixedVlanConfig = 1135;  // "Non-fixed VLAN Config"
  static constexpr int kParamNonFixedVlanCount = 1142;   // "Number of Non-fixed VLAN"

  // Builds the table for the port number (1, 2, 3 or 255) from the parameters of (card, engine):
  // 0, or -1 when a read fails or no port has the number.
  int readIfaceConfig(svc::ParamSource& params, std::uint16_t portNumber, std::uint16_t card, std::uint16_t engine,
                      std::uint8_t vlanMode, const Ipv4IfaceContext& ctx);

  // The copying accessors write a zero-terminated text into out; they answer -1 for a row above
  // 501, a row not in use, or a buffer too small for the text.
  int getIfaceName(std::uint16_t row, std::span<char> out) const;
  int getIfaceIpAddr(std::uint16_t row, std::span<char> out) const;
  int getIfaceNetmask(std::uint16_t row, std::span<char> out) const;
  int getIfaceGateway(std::uint16_t row, std::span<char> out) const;
  int getIfaceVlanPriority(std::uint16_t row, std::uint8_t* priority) const;
  // VLAN id and priority of any row, in use or not; -1 only for a row above 501.
  int getIfaceVlan(std::uint16_t row, std::uint16_t* vlanId, std::uint16_t* priority) const;
  // The first row in use among 1..501 with this VLAN id (row 0 is never answered).
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const;
  // The name of row 1, the port's own interface.
  int getBaseIfaceName(std::span<char> out) const;
  // Row 1.
  int getIfaceIndex(std::uint16_t* row) const;
  int getIfaceCount(std::uint16_t* count) const;
  // Row 0; 0 only in Hybrid addressing.
  int getMcastIfaceIndex(std::uint16_t* row, std::uint8_t addressingMode) const;

  // Row i (i < kRows).
  const Ipv4IfaceEntry& row(std::uint16_t i) const { return rows_[i]; }
  // The sockets the port interface opens: a pair per counted row, one more for row 0 in use.
  std::uint16_t socketCount() const { return socketCount_; }
  // No interface to serve: no socket at all, or Multicast addressing without the multicast row.
  bool noInterface() const { return noInterface_ != 0; }

 private:
  struct VlanConfig;
  bool usable(std::uint16_t row) const { return row < kRows && rows_[row].inUse != 0; }
  int readPlainConfig(svc::ParamSource& params, std::uint16_t card, std::uint16_t engine, const Ipv4IfaceContext& ctx);
  int readVlanConfig(svc::ParamSource& params, std::uint16_t card, std::uint16_t engine, const Ipv4IfaceContext& ctx);
  // Enters a VLAN row's parsed text and, as the addressing mode says, uses it.
  void takeVlanRow(std::uint16_t row, const VlanConfig& config, long mcastVlanId, const Ipv4IfaceContext& ctx,
                   const char* list);

  std::array<Ipv4IfaceEntry, kRows> rows_{};
  std::uint16_t socketCount_ = 0;
  std::uint8_t noInterface_ = 0;
};

}  // namespace ptpgm
