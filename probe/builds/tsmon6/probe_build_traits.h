// Build traits of tsmon6, the IPv6 PTP probe: the same shape as every build's traits of the
// family, with its program names, its grandmaster taken from the interface table as a 16-byte
// address, its 20-byte port addresses and the timeouts of its start-up and frame analyser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ip_address.h"

namespace probe {

struct BuildTraits {
  // The program; the second packet port's instance runs under this name.
  static constexpr const char* kProgramName = "tsmon6";
  static constexpr const char* kSecondInstanceName = "tsmon61";
  // The grandmaster is reached over UDP/IPv6.
  using Address = plat::Ipv6Address;
  // The PTP group; no mode of this build serves it (the port refuses a multicast profile).
  static constexpr Address::Value kMulticastGroup = Address::kPtpMulticast;
  static constexpr const char* kGrandmasterAddress = "ff02::181";
  // The grandmaster is the unicast address configured for it (1153, kept in the interface table).
  static constexpr bool kGrandmasterFromParameter = true;
  // The probe profile (1102) chooses the mode as in the IPv4 probe; only the unicast profiles 0,
  // 3 and 6 get past the port's start. No domain bounds or periodic role check.
  static constexpr bool kModeFromProfile = true;
  // The networkProtocol of the port's PTP addresses (2: UDP/IPv6, 16 address bytes).
  static constexpr std::uint16_t kNetworkProtocol = 2;
  static constexpr std::uint16_t kGrandmasterNetworkProtocol = 2;
  // The interface table holds IPv6 addressing and the grandmaster's address.
  static constexpr bool kIpv6Interfaces = true;
  // No padded Delay_Req frames: 1158 is not read.
  static constexpr bool kPaddedFrameParameter = false;
  // The start-up's pause between the grandmaster's "s" line and its "u s r" line.
  static constexpr int kSessionStepMs = 100;
  // Pending events of the environment queue and of each port's event ring.
  static constexpr std::uint32_t kEnvQueueSize = 4096;
  static constexpr std::uint32_t kPortEventRingSize = 4096;
  // Port ticks come every other 1 ms tick event.
  static constexpr std::uint32_t kPortTickMs = 2;
  static constexpr std::size_t kForeignMasterMax = 10;
  // Seconds without an Announce after which the timestamp lists are emptied, in either mode.
  static constexpr std::int64_t kAnnounceTimeoutSeconds[2] = {2, 2};
  // The frame analyser keeps only frames with the unicastFlag: the clock interface's profile
  // byte (the multicast-mode flag) is always 0 once the port is open.
  static constexpr bool kUnicastFlagByMode = true;
  // No multicast mode: the frame analyser keeps only unicast frames and its 2 s timeout
  // whatever the profile byte says.
  static constexpr bool kMulticastModes = false;
  // Per-packet records start once the timer has counted more seconds than this.
  static constexpr std::uint32_t kRecordWarmUpSeconds = 12;
  // Per-packet lines only, as the IPv4 probe.
  static constexpr bool kPerSecondSamples = false;
};

}  // namespace probe
