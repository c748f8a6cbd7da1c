// The IPv4 build's addresses: the parameters hand them over as dotted texts (at most 15
// characters), the port records keep them in numeric form, network order, in the first four bytes
// of their address fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ntp {

inline constexpr std::size_t kIpv4Bytes = 4;
// The longest dotted text: "255.255.255.255".
inline constexpr std::size_t kIpv4TextMax = 15;

// The address of a dotted text as inet_addr reads it: false (out untouched) for a text of 16
// characters or more, one that does not convert, and 255.255.255.255.
bool parseIpv4Text(std::string_view text, std::span<std::uint8_t, kIpv4Bytes> out);

// The address of a field of a port's configuration: a dotted quad of at most 15 characters
// (255.255.255.255 included, as a netmask may be); false (out untouched) otherwise.
bool parseDottedQuad(std::string_view text, std::span<std::uint8_t, kIpv4Bytes> out);

// The probe's reference identifier: the server's address bytes in written order as a big-endian
// word (10.1.2.3 gives 0x0A010203). -1 with 0 in refId when the text is no address.
int parseServerAddress(std::string_view text, std::uint32_t* refId);

// The dotted text of an address.
std::string ipv4Text(std::span<const std::uint8_t, kIpv4Bytes> address);

// The IPv4 address held in an address field of a port record.
template <std::size_t N>
std::span<const std::uint8_t, kIpv4Bytes> ipv4Of(const std::array<std::uint8_t, N>& field) {
  static_assert(N >= kIpv4Bytes);
  return std::span<const std::uint8_t, kIpv4Bytes>(field.data(), kIpv4Bytes);
}
template <std::size_t N>
std::span<std::uint8_t, kIpv4Bytes> ipv4Of(std::array<std::uint8_t, N>& field) {
  static_assert(N >= kIpv4Bytes);
  return std::span<std::uint8_t, kIpv4Bytes>(field.data(), kIpv4Bytes);
}

}  // namespace ntp
