// The command-register sequences that both packet-engine drivers run to let a programmed engine
// run, to pause and release its traffic and to stop it. The programs differ only in what their
// traffic is: the grandmaster and the NTP daemon keep receiving while transmission pauses or
// stops, load the latency compensation when they start and set the UDP blockers when they stop
// (so the card's own stack sees no request while nobody answers); the layer-2 probe switches
// reception together with transmission.
//
// Each sequence runs under the driver's command-register lock and stops at its first failed
// step (the step has logged its own line), returning -1; 0 when every step succeeded.
#pragma once

#include <cstdint>

namespace ptpengine {

struct TrafficSteps {
  bool receiveWithTransmit = false;  // reception follows transmission (else it stays on)
  bool latencyCompensation = true;   // loaded as the last step of a start
  bool blockersOnStop = true;        // the UDP blockers set once transmission is off
};

// The grandmaster's and the NTP daemon's traffic.
inline constexpr TrafficSteps kServerTraffic{};
// The layer-2 probe's traffic.
inline constexpr TrafficSteps kProbeTraffic{true, false, false};

// Once the tables and templates are loaded: the loaded template page made active, transmission
// as `transmit` says, reception, the transaction-capture and engine resets released, the NTP
// timebase and extended addressing as given and the latency compensation where the program
// loads it.
std::int32_t engineRunSteps(const TrafficSteps& traffic, std::uint8_t transmit, std::uint8_t ntpTimebase,
                            std::uint8_t extAddress);
// Transmission (and reception where it follows) on (non-zero) or off: a release or a pause.
std::int32_t engineTrafficSteps(const TrafficSteps& traffic, std::uint8_t on);
// Traffic off, then the UDP blockers where the program sets them (their failures are ignored).
std::int32_t engineStopSteps(const TrafficSteps& traffic);

}  // namespace ptpengine
