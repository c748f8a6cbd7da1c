// Build traits of ucgm6, the IPv6 unicast grandmaster: the bounds, record sizes and address type
// that the grandmaster's base modules are compiled against. The other builds of the family (the
// IPv4 grandmaster, the IPv6 and IPv4 reflectors) each bring a header of the same name and shape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ptpgm {

struct BuildTraits {
  static constexpr const char* kProgramName = "ucgm6";
  // Address family of the packet port: 6 for IPv6, 4 for IPv4.
  static constexpr int kIpVersion = 6;
  static constexpr bool kReflector = false;
  // The PTP multicast group of the packet port (FF02::181), the one source besides the
  // addressed client that a management response may come from.
  static constexpr std::uint8_t kPtpMulticastAddress[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
};

}  // namespace ptpgm
