// The current values of what the packet-engine driver reads from the rest of the PTP stack
// (sources.h): the port interface's VLAN mode, MAC address and hop limit, the clock's addressing
// mode, two-step flag and the values its templates announce, and the daemon's domain number,
// read through the sources of the driver bound. Where a source is not wired the driver sees no
// VLAN, unicast addressing, domain 0, a one-step clock and zero for every template value.
//
// The daemon's interface table and debug switch are read through the stack's daemon hooks
// (ptpstack/daemon_api.h); the values its templates carry come through the sources.
#pragma once

#include <array>
#include <cstdint>

#include "ptpengine/sources.h"

namespace ptpengine {

// The current values (defaults where a source is not wired).
std::uint8_t engineVlanMode();
std::uint8_t engineAddressingMode();
std::uint8_t engineDomain();
std::array<std::uint8_t, 6> engineMacAddress();
std::uint8_t engineHopLimit();
std::uint8_t engineTwoStep();
TemplateClockValues engineClockValues();
// The reflector's intervals (both 0, which no reflector accepts, where the source is not wired).
ReflectorIntervals engineReflectorIntervals();
// The clock's and the daemon's values with the port's MAC address and hop limit, read once.
TemplateValues engineTemplateValues();
// The same set with the daemon's values as its caller gives them.
TemplateValues engineTemplateValues(const TemplateDaemonValues& daemon);

}  // namespace ptpengine
