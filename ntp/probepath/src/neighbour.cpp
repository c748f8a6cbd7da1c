/*
 * Turns a 16-byte IPv6 address into text through inet_ntop, or an empty string on failure.
 */
#include "ntp/neighbour.h"

#include <arpa/inet.h>

namespace ntp {

std::string ipv6AddressText(std::span<const std::uint8_t, 16> address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace ntp
