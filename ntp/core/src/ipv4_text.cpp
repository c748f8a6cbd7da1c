/*
 * Converts IPv4 text to four bytes or a 32-bit number, and back. Text longer than kIpv4TextMax is
 * refused; the rest is copied into a zero-filled array one byte larger, which ends it with a null
 * as a string_view need not.
 */
#include "ntp/ipv4_text.h"

#include <cstring>

#include "platform/ip_address.h"
#include "svc/ipv4_reach.h"

namespace ntp {

bool parseIpv4Text(std::string_view text, std::span<std::uint8_t, kIpv4Bytes> out) {
  if (text.size() > kIpv4TextMax) {
    return false;
  }
  std::array<char, kIpv4TextMax + 1> bounded{};
  text.copy(bounded.data(), text.size());
  std::uint32_t network = 0;
  if (!svc::parseIpv4Text(bounded.data(), &network)) {
    return false;
  }
  std::memcpy(out.data(), &network, kIpv4Bytes);
  return true;
}

bool parseDottedQuad(std::string_view text, std::span<std::uint8_t, kIpv4Bytes> out) {
  if (text.size() > kIpv4TextMax) {
    return false;
  }
  std::array<char, kIpv4TextMax + 1> bounded{};
  text.copy(bounded.data(), text.size());
  return plat::Ipv4Address::fromText(bounded.data(), out);
}

// The first byte becomes the highest: {10, 0, 0, 1} gives 0x0A000001. On failure refId is set to 0
// along with the -1.
int parseServerAddress(std::string_view text, std::uint32_t* refId) {
  std::array<std::uint8_t, kIpv4Bytes> a{};
  if (!parseIpv4Text(text, a)) {
    *refId = 0;
    return -1;
  }
  *refId = static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
           static_cast<std::uint32_t>(a[2]) << 8 | a[3];
  return 0;
}

std::string ipv4Text(std::span<const std::uint8_t, kIpv4Bytes> address) {
  plat::Ipv4Address::Text text{};
  return plat::Ipv4Address::toText(address, text);
}

}  // namespace ntp
