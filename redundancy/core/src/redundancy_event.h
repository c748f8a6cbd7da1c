// The alarm event the daemon raises and clears. Private to this library.
#pragma once

#include <cstdint>

namespace hsbd::detail {

// The redundancy event: instance 1 the peer's heartbeat, instances 2 and 3 the PTP state transfer
// of port 0 and port 1.
inline constexpr std::uint32_t kRedundancyEvent = 67;

}  // namespace hsbd::detail
