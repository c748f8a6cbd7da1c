// The build's values that the daemon's PTP stack objects are created with: the clock interface
// (client bound, networkProtocol and address length of the port's protocol address), the port
// interface (one slot per interface-table row, the receive thread's pacing) and the packet-engine
// driver (the build of the engine's records, tables and templates). The stack serves
// several families and names no build; the daemon's main, and its tests, hand these in.
#pragma once

#include <cstdint>

#include "ptpengine/build.h"
#include "ptpgm/address.h"
#include "ptpgm_build_traits.h"
#include "ptpnet/port_itf.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

inline constexpr ptp2::ClockItfBuild kClockItfBuild{BuildTraits::kClientBound, BuildTraits::kNetworkProtocol,
                                                    static_cast<std::uint16_t>(Address::kBytes),
                                                    BuildTraits::kAnnounceIntervalMin};
inline constexpr std::uint16_t kPortSlots = BuildTraits::kIfaceSlots;
inline constexpr ptp2::net::ReceivePacing kReceivePacing{BuildTraits::kReceivePacingFrames,
                                                         BuildTraits::kReceivePacingPauseMs};

// The driver's build for the program: the IPv4 reflector's or the IPv4 grandmaster's; the IPv6
// reflector's, with its reflector set; or the IPv6 grandmaster's or its reflector mode's as the
// start-up's reflector flag names it.
inline const ptpengine::EngineBuild& engineBuild(std::uint8_t reflector) {
  if constexpr (BuildTraits::kIpVersion == 4 && BuildTraits::kReflector) {
    (void)reflector;
    return ptpengine::ipv4ReflectorBuild();
  } else if constexpr (BuildTraits::kIpVersion == 4) {
    (void)reflector;
    return ptpengine::ipv4GmBuild();
  } else if constexpr (BuildTraits::kReflector) {
    (void)reflector;
    return ptpengine::ipv6ReflectorSetBuild();
  } else {
    return ptpengine::ipv6EngineBuild(reflector);
  }
}

}  // namespace ptpgm
