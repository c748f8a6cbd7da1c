// What the engine's sources share privately.
#pragma once

#include <cstdint>

namespace probe::detail {

// The byte an unset port identity is filled with ('0'): the best port's of the environment and a
// passive port's master alike.
inline constexpr std::uint8_t kUnsetIdentityByte = 0x30;

}  // namespace probe::detail
