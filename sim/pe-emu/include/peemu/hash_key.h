// The key under which the engine looks a received request up: the frame bytes that the hash
// key words name (offsets of an untagged frame; the engine skips the tag of a tagged one), and
// the engine's 11-bit hash of those bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "peemu/engine_window.h"

namespace peemu {

struct HashKey {
  std::array<std::uint8_t, 16> bytes{};
  bool complete = false;  // a key word carried the end mark
};

// Reads the 16 key words at `keys_start` and takes the bytes from the frame; nothing when a key
// byte lies beyond the frame.
std::optional<HashKey> read_hash_key(EngineWindow& window, std::uint32_t keys_start,
                                     std::span<const std::uint8_t> frame, bool tagged);

// The 11-bit hash (0 to 2047) of a key.
std::uint16_t hash_of_key(const std::array<std::uint8_t, 16>& key);

}  // namespace peemu
