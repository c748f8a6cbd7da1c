/*
 * Builds the CRC table at compile time, so CCRC16::Update needs one lookup per byte.
 */
#include "enginelink/crc16.h"

#include <array>

namespace enginelink {
namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      // For i = 1, seven shifts bring v to 0x8000; the eighth leaves 0x1021 after the cast to 16
      // bits.
      v = (v & 0x8000) != 0 ? (v << 1) ^ 0x1021 : v << 1;
    }
    t[i] = static_cast<std::uint16_t>(v);
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kTable = makeTable();

}  // namespace

const std::uint16_t* CCRC16::Table() { return kTable.data(); }

}  // namespace enginelink
