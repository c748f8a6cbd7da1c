// The shape of the port interface in the stack's own tests, which belong to no daemon: the card's
// interface table of 18 rows (the PTP interface, the base interface and 16 VLANs) and the
// receive thread's pause of 5 ms whenever its frame count is a multiple of 10. A daemon's tests
// take their build's values instead.
#pragma once

#include <cstdint>

#include "ptpnet/port_itf.h"

namespace ptp2::testing {

inline constexpr std::uint16_t kTestPortSlots = 18;
inline constexpr net::ReceivePacing kTestReceivePacing{10, 5};

}  // namespace ptp2::testing
