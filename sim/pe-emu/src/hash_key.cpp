/*
 * Builds a frame's lookup key from the byte offsets listed in engine memory, then reduces it to an
 * 11-bit hash by parity masks. The two steps are separate, so a hash can also be taken of a key
 * that came from no frame.
 */
#include "peemu/hash_key.h"

#include <bit>

#include "engine_layout.h"

namespace peemu {
namespace {

using detail::kTagBytes;

constexpr std::uint32_t kKeyWords = 16;
constexpr std::uint32_t kKeyEnd = 0x8000;
constexpr std::uint32_t kKeyOffset = 0x7FFF;
constexpr std::size_t kTagStart = 12;

// One row per hash bit; a bit is the parity of the key words under the row's masks.
constexpr std::array<std::array<std::uint32_t, 4>, 11> kMasks = {{
    {0x821D872B, 0x5FC0777C, 0xCE6AF155, 0x7B807380},
    {0xBC8907BC, 0x68FB7D5C, 0x8F2D3E85, 0xEEDDEF59},
    {0x2C3185CA, 0x3F13E8F2, 0xD91D83CD, 0x003C003A},
    {0xA8FFC969, 0x809DEE93, 0x7E7222DA, 0xF2D8EAD8},
    {0x155E1854, 0x1D33C0E5, 0x8482DF9F, 0x81008C80},
    {0x494A6F66, 0x16DC2454, 0xF2104D87, 0x7FBF8079},
    {0x96ABB5AC, 0xAD66E1F1, 0x5E1C9E92, 0x4209B987},
    {0xAF6B1EA9, 0x37A5CFF9, 0xC473DAF3, 0xFB8E780F},
    {0x3D8DD5C6, 0xE852DF74, 0x2222895E, 0x3D8C3B4A},
    {0xBCBEAA7C, 0xBA162992, 0xFAA8FC68, 0xD7A0C2C0},
    {0x05ACC0CE, 0xEAB7C9B3, 0x8151FB1B, 0x6FE37D53},
}};

}  // namespace

std::optional<HashKey> read_hash_key(EngineWindow& window, std::uint32_t keys_start,
                                     std::span<const std::uint8_t> frame, bool tagged) {
  HashKey key;
  // Sixteen words without an end mark leave complete false, yet the key is still returned.
  for (std::uint32_t i = 0; i < kKeyWords && !key.complete; ++i) {
    const std::uint32_t w = window.read(keys_start + 4 * i);
    std::size_t at = w & kKeyOffset;
    // Offsets are written for untagged frames: word 0x801D ends the key with byte 29, or byte 33
    // when tagged.
    if (tagged && at >= kTagStart) {
      at += kTagBytes;
    }
    if (at >= frame.size()) {
      return std::nullopt;
    }
    key.bytes[i] = frame[at];
    key.complete = (w & kKeyEnd) != 0;
  }
  return key;
}

std::uint16_t hash_of_key(const std::array<std::uint8_t, 16>& k) {
  // Word j holds key bytes 15 - 4j down to 12 - 4j, the first of them most significant.
  std::array<std::uint32_t, 4> words{};
  // A 4-byte key lies wholly in word 3: C0 A8 01 0A gives 0x0A01A8C0, met only by the last mask
  // column.
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t top = 15 - 4 * j;
    words[j] = (std::uint32_t{k[top]} << 24) | (std::uint32_t{k[top - 1]} << 16) | (std::uint32_t{k[top - 2]} << 8) |
               k[top - 3];
  }
  std::uint16_t hash = 0;
  for (std::size_t row = 0; row < kMasks.size(); ++row) {
    std::uint32_t x = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // XOR keeps the combined parity of the four masked words, so one bit count per row suffices.
      x ^= words[j] & kMasks[row][j];
    }
    hash = static_cast<std::uint16_t>(hash | ((std::popcount(x) & 1) << row));
  }
  return hash;
}

}  // namespace peemu
