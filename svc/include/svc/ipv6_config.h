// The IPv6 configuration texts of a packet port, as the parameter daemon hands them over:
//   "IPv6 Config"               "<address>,<prefix length>,<gateway>[,...]"
//   "Current IPv6 VLAN Config"  "<VLAN id>,<priority>,<address>,<prefix length>,<gateway>[,...]"
// Address and gateway are 32 hexadecimal digits (two a byte, byte 0 first), the numbers decimal.
//
// The parse splits a text at its commas and reads each field both ways the daemons take it: as
// far as its leading characters go (what a "%d" or a byte-by-byte hexadecimal read gives) and
// whether the field is well formed as a whole. A daemon fills its own record from that: the NTP
// daemon refuses a text at its first malformed field, the grandmaster takes what the leading
// characters give.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace svc {

inline constexpr std::size_t kIpv6AddressBytes = 16;

using Ipv6Bytes = std::array<std::uint8_t, kIpv6AddressBytes>;

// An address field.
struct HexAddressField {
  Ipv6Bytes bytes{};   // the bytes of the field's leading digit pairs, the rest zero
  int count = 0;       // how many bytes the leading digit pairs gave (at most 16)
  bool whole = false;  // the field is exactly 32 hexadecimal digits
};

// A number field.
struct NumberField {
  // The leading number as "%d" reads it (blanks, a sign, digits), saturated to the range of a
  // 32-bit int; 0 when there is none.
  std::int32_t leading = 0;
  // The field as a plain decimal number: digits only, at least one, at most 32 bits.
  std::optional<std::uint32_t> whole;
};

struct Ipv6Config {
  HexAddressField address;
  bool hasPrefix = false;  // a comma follows the address
  NumberField prefixLength;
  bool hasGateway = false;  // a comma follows the prefix length
  HexAddressField gateway;  // up to the next comma
};

struct VlanConfig {
  NumberField vlanId;
  bool hasPriority = false;  // a comma follows the VLAN id
  NumberField priority;
  bool hasConfig = false;  // a comma follows the priority
  Ipv6Config ipv6;         // of the rest of the text (empty when there is no such comma)
};

// A field missing from the text reads as an empty one.
HexAddressField parseHexAddress(std::string_view field);
NumberField parseNumber(std::string_view field);
Ipv6Config parseIpv6Config(std::string_view text);
VlanConfig parseVlanConfig(std::string_view text);

// The netmask of a prefix length: that many leading one bits (at most 128).
Ipv6Bytes prefixToNetmask(unsigned prefixLength);

}  // namespace svc
