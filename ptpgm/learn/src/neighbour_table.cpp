/*
 * Answers for the multicast group ff02::181 with a fixed MAC and passes every other address on to
 * svc::NeighbourTable.
 */
#include "ptpgm/neighbour_table.h"

#include <cstring>

namespace ptpgm {

bool isPtpMulticastAddress(const std::uint8_t* address) {
  static constexpr std::uint8_t kGroup[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
  return std::memcmp(address, kGroup, sizeof(kGroup)) == 0;
}

int NeighbourTable::lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
                           std::uint8_t refresh) {
  // Tested first, so the group resolves whatever the interface name, retries or refresh.
  if (isPtpMulticastAddress(address)) {
    std::memcpy(mac, kPtpMulticastMac, sizeof(kPtpMulticastMac));
    return 0;
  }
  return svc::NeighbourTable::lookup(name, address, mac, retries, refresh);
}

}  // namespace ptpgm
