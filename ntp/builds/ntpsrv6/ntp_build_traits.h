// Build traits of ntpsrv6, the IPv6 NTP daemon: every constant in which the family's builds
// differ, which the parts that read traits are compiled against.
#pragma once

#include <cstddef>

#include "platform/ip_address.h"

namespace ntp {

struct BuildTraits {
  // The program; the second packet port's instance runs the same program under the second name.
  static constexpr const char* kProgramName = "ntpsrv6";
  static constexpr const char* kSecondInstanceName = "ntpsrv61";
  // The address family of the packet port: its address helper (text, comparison).
  using Address = plat::Ipv6Address;
  static constexpr int kIpVersion = 6;
  // Bytes of an address in the port records and the templates.
  static constexpr std::size_t kAddressBytes = Address::kBytes;
  // In debug mode the daemon announces itself ("<program><instance> is ready.") once its threads run.
  static constexpr bool kDebugReadyLine = true;
};

}  // namespace ntp
