// Build traits of ntpsrv4, the IPv4 NTP daemon: the same shape as every build's traits of the
// family, with the IPv4 port's address type.
#pragma once

#include <cstddef>

#include "platform/ip_address.h"

namespace ntp {

struct BuildTraits {
  // The program; the second packet port's instance runs the same program under the second name.
  static constexpr const char* kProgramName = "ntpsrv4";
  static constexpr const char* kSecondInstanceName = "ntpsrv41";
  // The address family of the packet port: its address helper (text, comparison).
  using Address = plat::Ipv4Address;
  static constexpr int kIpVersion = 4;
  // Bytes of an address in the port records and the templates.
  static constexpr std::size_t kAddressBytes = Address::kBytes;
  // In debug mode the daemon announces itself ("<program><instance> is ready.") once its threads run.
  static constexpr bool kDebugReadyLine = false;
};

}  // namespace ntp
