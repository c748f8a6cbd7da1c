// What the status reads' sources share: the rows several of them read and the bonded pair's
// active port. Private to this library.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/paths.h"

namespace paramdb::detail {

inline constexpr std::uint16_t kVlanMode = 1009;
inline constexpr std::uint16_t kIpState = 1011;
inline constexpr std::uint16_t kClockId = 1025;
inline constexpr std::uint16_t kRedundancy = 1049;
inline constexpr std::uint16_t kRedundancyPort = 1050;

inline constexpr const char* kActiveSlave = "/sys/class/net/bond0/bonding/active_slave";

// The first word of the bonded pair's active-slave file; false when it cannot be opened.
inline bool active_slave(std::string* word) {
  std::ifstream in(plat::card_path(kActiveSlave));
  if (!in) {
    return false;
  }
  in >> *word;
  return true;
}

}  // namespace paramdb::detail
