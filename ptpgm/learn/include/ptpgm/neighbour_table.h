// The kernel's IPv6 neighbour table as the grandmaster reads it: "ip -6 neigh show" run through
// the command runner (argument vector, the interface name checked), its output kept as the
// table's last reading, and lookups of one address's MAC in it (svc/neighbour_table.h). One
// caller at a time: a caller that finds the table busy fails at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ptpgm/learn_env.h"

namespace ptpgm {

// A name the neighbour command may take: 1..15 characters of letters, digits, '.', '_' and '-',
// not starting with '-'.
bool isValidIfaceName(std::string_view name);

// The PTP multicast group FF02::181.
bool isPtpMulticastAddress(const std::uint8_t* address);

inline constexpr std::uint8_t kPtpMulticastMac[6] = {0x33, 0x33, 0x00, 0x00, 0x01, 0x81};

class NeighbourTable {
 public:
  explicit NeighbourTable(LearnEnv& env) : env_(env) {}

  // The MAC of address from the table of interface name. retries 0 and refresh 0 read the last
  // reading without running "ip"; otherwise every attempt (retries + 1) reads the table anew,
  // with waits of k x 20 ms after a failed attempt k when retries is not 0.
  int lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
             std::uint8_t refresh);
  // Reads the whole table (all interfaces): 0, or -1 when "ip" fails or the table is busy.
  int refreshAll();

 private:
  class Hold;
  LearnEnv& env_;
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  bool haveReading_ = false;
  std::string reading_;
};

}  // namespace ptpgm
