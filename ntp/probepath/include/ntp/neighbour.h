// The probe's view of its next hop: the on-link test of an address (the kernel's IPv6 neighbour
// table is read through svc/neighbour_table.h, and the ICMPv6 echo request that makes a silent
// neighbour known is svc/icmp_echo.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "svc/neighbour_table.h"

namespace ntp {

// 1 when address and destination agree on every bit of mask, else 0 (svc's subnet test).
inline int isLocalAddress(std::span<const std::uint8_t, 16> address, std::span<const std::uint8_t, 16> mask,
                          std::span<const std::uint8_t, 16> destination) {
  return svc::isSameSubnet6(address, mask, destination);
}

// The IPv6 text of an address ("fd00::1").
std::string ipv6AddressText(std::span<const std::uint8_t, 16> address);

}  // namespace ntp
