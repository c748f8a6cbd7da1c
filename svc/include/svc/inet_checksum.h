// The Internet checksum of a buffer, as ICMPv6 echo requests and the packet engine's templates
// carry it.
#pragma once

#include <cstdint>
#include <span>

namespace svc {

// One's-complement sum of the 16-bit big-endian words (an odd last byte is the high byte of a
// word), carries folded, complemented.
std::uint16_t inetChecksum(std::span<const std::uint8_t> data);

}  // namespace svc
