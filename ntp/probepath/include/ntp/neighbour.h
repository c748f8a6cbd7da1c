// The probe's view of its next hop: the kernel's IPv6 neighbour table as `ip -6 neigh show`
// prints it, the on-link test of an address, and the ICMPv6 echo request that makes a silent
// neighbour known.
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

// ICMPv6 echo request (big-endian, offsets in bytes):
//    0  1  type 128
//    1  1  code 0
//    2  2  checksum: the Internet checksum of the 72 bytes with this field 0
//    4  2  identifier
//    6  2  sequence number
//    8 64  zero data
inline constexpr std::size_t kEchoRequestBytes = 72;
inline constexpr std::uint8_t kEchoRequestType = 128;
std::array<std::uint8_t, kEchoRequestBytes> buildEchoRequest(std::uint16_t identifier, std::uint16_t sequence);

// The IPv6 text of an address ("fd00::1").
std::string ipv6AddressText(std::span<const std::uint8_t, 16> address);

}  // namespace ntp
