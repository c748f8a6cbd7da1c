// Build traits of ntpsrv6, the IPv6 NTP daemon: what the family's parts are compiled against. The
// IPv4 build brings a header of the same name and shape.
#pragma once

#include <cstddef>

namespace ntp {

struct BuildTraits {
  // The program; the second packet port's instance runs under this name followed by "1".
  static constexpr const char* kProgramName = "ntpsrv6";
  static constexpr const char* kSecondInstanceName = "ntpsrv61";
  // Address family of the packet port: 6 for IPv6, 4 for IPv4.
  static constexpr int kIpVersion = 6;
  // Bytes of an address in the port records and the templates.
  static constexpr std::size_t kAddressBytes = 16;
};

}  // namespace ntp
