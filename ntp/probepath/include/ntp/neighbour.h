// The probe's view of its next hop: the kernel's IPv6 neighbour table as `ip -6 neigh show`
// prints it and the on-link test of an address (the ICMPv6 echo request that makes a silent
// neighbour known is svc/icmp_echo.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ntp {

enum class NeighbourScan {
  kFound,       // a line for the address with a six-byte lladdr: mac holds it
  kNotFound,    // no such line (or only lines without a usable lladdr, as in state FAILED)
  kBadAddress,  // a line's first word is not an IPv6 address: badWord holds it
};

// Walks the table's lines ("<address> [dev <if>] lladdr <mac> [router] <STATE>"): the first line
// whose first word is the wanted address and whose text after "lladdr" gives six hexadecimal
// bytes split at ':' wins. A matching line without them does not end the search.
NeighbourScan scanNeighbourTable(std::string_view table, std::span<const std::uint8_t, 16> wanted,
                                 std::span<std::uint8_t, 6> mac, std::string* badWord);

// 1 when address and destination agree on every bit of mask, else 0.
int isLocalAddress(std::span<const std::uint8_t, 16> address, std::span<const std::uint8_t, 16> mask,
                   std::span<const std::uint8_t, 16> destination);

// The IPv6 text of an address ("fd00::1").
std::string ipv6AddressText(std::span<const std::uint8_t, 16> address);

}  // namespace ntp
