/*
 * Computes the ones' complement Internet checksum over big-endian byte pairs.
 */
#include "svc/inet_checksum.h"

namespace svc {

std::uint16_t inetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  }
  if (i < data.size()) {
    sum += static_cast<std::uint32_t>(data[i] << 8);
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  // The first fold can carry again: 0x1FFFF becomes 0x10000, and this step makes its low half
  // 0x0001.
  sum += sum >> 16;
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace svc
