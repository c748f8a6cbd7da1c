// Build traits of tsmon4, the IPv4 PTP probe: the same shape as every build's traits of the
// family, with its program names, its grandmaster taken from the configured address and the
// timeouts of its frame analyser and record start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ip_address.h"

namespace probe {

struct BuildTraits {
  // The program; the second packet port's instance runs under this name.
  static constexpr const char* kProgramName = "tsmon4";
  static constexpr const char* kSecondInstanceName = "tsmon41";
  // The grandmaster is reached over UDP/IPv4.
  using Address = plat::Ipv4Address;
  // The PTP multicast group; as text, the grandmaster of multicast mode.
  static constexpr Address::Value kMulticastGroup = Address::kPtpMulticast;
  static constexpr const char* kGrandmasterAddress = "224.0.1.129";
  // In unicast mode the grandmaster is the dotted address configured for it (1068).
  static constexpr bool kGrandmasterFromParameter = true;
  // Any probe profile (1102) is taken and only chooses the mode: unicast for profiles 0, 3 and 6,
  // multicast for every other; the clock's profile byte holds that flag (1 multicast). The start-up
  // keeps no domain bounds or periodic role check.
  static constexpr bool kModeFromProfile = true;
  // The networkProtocol of the port's PTP addresses (1: UDP/IPv4, the address as dotted text).
  static constexpr std::uint16_t kNetworkProtocol = 1;
  static constexpr std::uint16_t kGrandmasterNetworkProtocol = 1;
  // The interface table holds IPv4 texts and the grandmaster's address comes from elsewhere.
  static constexpr bool kIpv6Interfaces = false;
  // The start-up reads whether the engine fills Delay_Req frames to full size (1158).
  static constexpr bool kPaddedFrameParameter = true;
  // The start-up's pause between the grandmaster's "s" line and its "u s r" line.
  static constexpr int kSessionStepMs = 1;
  // Pending events of the environment queue and of each port's event ring.
  static constexpr std::uint32_t kEnvQueueSize = 4096;
  static constexpr std::uint32_t kPortEventRingSize = 4096;
  // Port ticks come every other 1 ms tick event.
  static constexpr std::uint32_t kPortTickMs = 2;
  static constexpr std::size_t kForeignMasterMax = 10;
  // Seconds without an Announce after which the timestamp lists are emptied: [0] unicast mode,
  // where the grandmaster's grant keeps Announce coming, [1] multicast mode.
  static constexpr std::int64_t kAnnounceTimeoutSeconds[2] = {2, 9};
  // The frame analyser keeps frames with the unicastFlag in unicast mode and without it in
  // multicast mode (the clock interface's profile byte holds the multicast-mode flag).
  static constexpr bool kUnicastFlagByMode = true;
  // The clock interface's profile byte (1) puts the frame analyser in multicast mode.
  static constexpr bool kMulticastModes = true;
  // Per-packet records start once the timer has counted more seconds than this.
  static constexpr std::uint32_t kRecordWarmUpSeconds = 12;
  // Per-packet lines only: no sample lists, no "m," summary line and no time-error alarm (82);
  // parameter 1093 is one switch of the probe's flow (every non-zero value, and debug mode).
  static constexpr bool kPerSecondSamples = false;
};

}  // namespace probe
