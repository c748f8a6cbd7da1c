/*
 * Parses comma-separated configuration texts into structs, never failing as a whole: each field
 * keeps what could be read, and flags tell whether a comma followed. parseVlanConfig takes two
 * numbers off the front and leaves the rest to parseIpv6Config. Both rely on nextField shortening
 * rest, so the calls must follow the order of the fields in the text.
 */
#include "svc/ipv6_config.h"

#include "platform/hex_text.h"

namespace svc {

namespace {

constexpr std::size_t kAddressDigits = 2 * kIpv6AddressBytes;
constexpr unsigned kPrefixBits = 8 * kIpv6AddressBytes;
constexpr std::int64_t kLeadingMax = 0x7FFFFFFF;
constexpr std::uint64_t kWholeMax = 0xFFFFFFFF;

// Splits off the text up to the next comma: the field, with rest the text after the comma
// (empty when there is none).
std::string_view nextField(std::string_view& rest, bool& hadComma) {
  // Without a comma this is npos, and substr then takes the whole text.
  const std::size_t comma = rest.find(',');
  const std::string_view field = rest.substr(0, comma);
  hadComma = comma != std::string_view::npos;
  rest = hadComma ? rest.substr(comma + 1) : std::string_view{};
  return field;
}

// Lenient: skips blanks, takes one sign and stops at the first non-digit, so "-12ab" gives -12 and
// no digits give 0.
std::int32_t leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capped at each digit, so a text of any length cannot overflow value.
    if (value > kLeadingMax) {
      value = kLeadingMax;
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Strict: a blank, a sign or an empty field gives nullopt, and so does 4294967296, one past the
// largest value.
std::optional<std::uint32_t> wholeNumber(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kWholeMax) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

HexAddressField parseHexAddress(std::string_view field) {
  HexAddressField out;
  // Stops at 16 bytes, at a pair that is not hex or at a lone last digit: "20010g" leaves count 2
  // with 0x20, 0x01.
  for (std::size_t i = 0; out.count < static_cast<int>(kIpv6AddressBytes) && i + 1 < field.size(); i += 2) {
    const int hi = plat::hex_digit(field[i]);
    const int lo = plat::hex_digit(field[i + 1]);
    if (hi < 0 || lo < 0) {
      break;
    }
    out.bytes[static_cast<std::size_t>(out.count++)] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The length counts too: 34 hex digits also fill 16 bytes but are not whole.
  out.whole = field.size() == kAddressDigits && out.count == static_cast<int>(kIpv6AddressBytes);
  return out;
}

NumberField parseNumber(std::string_view field) { return NumberField{leadingNumber(field), wholeNumber(field)}; }

Ipv6Config parseIpv6Config(std::string_view text) {
  Ipv6Config out;
  std::string_view rest = text;
  out.address = parseHexAddress(nextField(rest, out.hasPrefix));
  out.prefixLength = parseNumber(nextField(rest, out.hasGateway));
  bool more = false;
  // Text after a third comma is dropped; more is not looked at.
  out.gateway = parseHexAddress(nextField(rest, more));
  return out;
}

VlanConfig parseVlanConfig(std::string_view text) {
  VlanConfig out;
  std::string_view rest = text;
  out.vlanId = parseNumber(nextField(rest, out.hasPriority));
  out.priority = parseNumber(nextField(rest, out.hasConfig));
  // Without a second comma rest is empty, and both IPv6 flags come out false.
  out.ipv6 = parseIpv6Config(rest);
  return out;
}

Ipv6Bytes prefixToNetmask(unsigned prefixLength) {
  Ipv6Bytes mask{};
  // The limit keeps i / 8 inside mask for lengths above 128.
  const unsigned bits = prefixLength > kPrefixBits ? kPrefixBits : prefixLength;
  for (unsigned i = 0; i < bits; ++i) {
    // Fills each byte from its top bit: length 10 gives 0xFF, 0xC0, then zeros.
    mask[i / 8] = static_cast<std::uint8_t>(mask[i / 8] | (0x80u >> (i % 8)));
  }
  return mask;
}

}  // namespace svc
