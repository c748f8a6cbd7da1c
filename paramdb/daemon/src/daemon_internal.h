// What the daemon's sources share. Private to this library.
#pragma once

#include <cstdint>

namespace paramdb::detail {

// Row of the timing engine's loop state, which the supervision loop keeps up to date.
inline constexpr std::uint16_t kLoopStateId = 2025;

}  // namespace paramdb::detail
