// The clock interface's build in the stack's own tests, which belong to no daemon: 1005 unicast
// clients and a UDP/IPv6 protocol address (networkProtocol 2, 16 octets). A daemon's tests take
// their build's values instead.
#pragma once

#include "ptpstack/clock_itf.h"

namespace ptp2::testing {

inline constexpr ClockItfBuild kTestClockBuild{1005, 2, 16};

}  // namespace ptp2::testing
