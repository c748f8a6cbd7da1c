#include "ntp/neighbour.h"

#include <arpa/inet.h>

namespace ntp {

int isLocalAddress(std::span<const std::uint8_t, 16> address, std::span<const std::uint8_t, 16> mask,
                   std::span<const std::uint8_t, 16> destination) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    if ((address[i] & mask[i]) != (destination[i] & mask[i])) {
      return 0;
    }
  }
  return 1;
}

std::string ipv6AddressText(std::span<const std::uint8_t, 16> address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace ntp
