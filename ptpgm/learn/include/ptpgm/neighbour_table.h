// The kernel's IPv6 neighbour table as the grandmaster reads it: svc's table reader
// (svc/neighbour_table.h: "ip -6 neigh show" through the command runner, the interface name
// checked, one caller at a time) with the PTP multicast group answered without the table.
#pragma once

#include <cstdint>

#include "ptpgm/learn_env.h"
#include "svc/neighbour_table.h"

namespace ptpgm {

using svc::isValidIfaceName;

// The PTP multicast group FF02::181.
bool isPtpMulticastAddress(const std::uint8_t* address);

inline constexpr std::uint8_t kPtpMulticastMac[6] = {0x33, 0x33, 0x00, 0x00, 0x01, 0x81};

class NeighbourTable : public svc::NeighbourTable {
 public:
  explicit NeighbourTable(LearnEnv& env) : svc::NeighbourTable(env) {}

  // svc's lookup; the PTP multicast group gives its group MAC at once.
  int lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
             std::uint8_t refresh);
};

}  // namespace ptpgm
