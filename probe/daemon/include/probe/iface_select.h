// The probe's interface: the base Ethernet interface of its port or, with VLANs, the VLAN
// sub-interface of the configured PTP VLAN id, with its IPv4 addressing. Two rows (0 the base
// interface, 1 the VLAN sub-interface), written once at start-up before any thread starts and
// read afterwards without a lock; the "interface index" the rest of the probe passes around is
// the row number.
#pragma once

#include <array>
#include <cstdint>

#include "probe/param_source.h"

namespace probe {

// Longest text of a name or address field, its terminator excluded.
inline constexpr std::size_t kIfaceTextMax = 15;

struct ProbeIfaceEntry {
  std::uint8_t state = 0;  // 1 in use
  std::uint16_t vlanPriority = 0;
  std::uint16_t vlanId = 0;
  char name[16] = {};
  char ipAddr[16] = {};
  char netmask[16] = {};
  char gateway[16] = {};
};

class ProbeIfaceTable {
 public:
  // Fills the rows for portId 1, 2, 3 or 255 (eth1, eth2, eth3, bond0): 0, or -1 on another
  // portId, a failed read, a configuration text without its fields (or a field of 16 characters
  // or more) and, in VLAN mode, when no row carries the wanted VLAN id.
  int selectProbeInterface(ParamSource& params, int portId, int cardIndex, int instance, bool vlanMode,
                           bool debug = false);

  // 0 on success, -1 otherwise (see each).
  int getIfaceIndex(std::uint16_t* out) const;                                      // the first row in use
  int getActiveIfaceIpAddr(char (&out)[16]) const;                                  // its ipAddr
  int getIfaceName(int row, char (&out)[16]) const;                                 // row in use
  int getIfaceIpAddr(int row, char (&out)[16]) const;                               // row in use
  int getIfaceNetmask(int row, char (&out)[16]) const;                              // row in use
  int getIfaceGateway(int row, char (&out)[16]) const;                              // row in use
  int getIfaceVlan(int row, std::uint16_t* vlanId, std::uint16_t* priority) const;  // any row 0/1
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const;
  int getIfaceVlanPriority(int row, std::uint8_t* out) const;
  // Row 0's name.
  void getBaseIfaceName(char (&out)[16]) const;

  std::array<ProbeIfaceEntry, 2> rows{};
};

}  // namespace probe
