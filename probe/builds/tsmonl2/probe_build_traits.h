// Build traits of tsmonl2, the layer-2 PTP probe: every constant in which the family's builds
// differ, which the parts that read traits are compiled against. The IPv4 and IPv6 probes bring a
// header of the same name and shape in their own folders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ip_address.h"

namespace probe {

struct BuildTraits {
  // The program; the second packet port's instance runs under this name followed by "1".
  static constexpr const char* kProgramName = "tsmonl2";
  static constexpr const char* kSecondInstanceName = "tsmonl21";
  // The address family of the grandmaster's address: its address helper (text, comparison, PTP
  // group). The layer-2 probe names its grandmaster by IPv4 address.
  using Address = plat::Ipv4Address;
  // The PTP multicast group, and as text the grandmaster address the probe asks for.
  static constexpr Address::Value kMulticastGroup = Address::kPtpMulticast;
  static constexpr const char* kGrandmasterAddress = "224.0.1.129";
  // The grandmaster is always the group: the address configured for it (1068) is read but not used.
  static constexpr bool kGrandmasterFromParameter = false;
  // The probe profile (1102) must be one of the layer-2 profiles and is kept as the clock's
  // profile; the hop limit, domain bounds, monitoring and role check are the layer-2 probe's.
  static constexpr bool kModeFromProfile = false;
  // The networkProtocol of the port's PTP addresses (1: the address as text).
  static constexpr std::uint16_t kNetworkProtocol = 1;
  // Network protocol of a grandmaster address set from the console (1: the address as text).
  static constexpr std::uint16_t kGrandmasterNetworkProtocol = 1;
  // The interface table holds IPv4 texts and the grandmaster's address comes from elsewhere.
  static constexpr bool kIpv6Interfaces = false;
  // The start-up reads whether the engine fills Delay_Req frames to full size (1158).
  static constexpr bool kPaddedFrameParameter = false;
  // The start-up's pause between the grandmaster's "s" line and its "u s r" line.
  static constexpr int kSessionStepMs = 1;
  // Pending events of the environment queue and of each port's event ring.
  static constexpr std::uint32_t kEnvQueueSize = 4096;
  static constexpr std::uint32_t kPortEventRingSize = 4096;
  // Port ticks come every other 1 ms tick event.
  static constexpr std::uint32_t kPortTickMs = 2;
  static constexpr std::size_t kForeignMasterMax = 10;
  // Seconds without an Announce after which the timestamp lists are emptied, in unicast and in
  // multicast mode (the layer-2 probe has the one).
  static constexpr std::int64_t kAnnounceTimeoutSeconds[2] = {18, 18};
  // The frame analyser keeps only frames without the unicastFlag (the probe has no unicast mode).
  static constexpr bool kUnicastFlagByMode = false;
  // The profile byte never puts this build's frame analyser in multicast mode (no unicastFlag
  // test by mode here).
  static constexpr bool kMulticastModes = false;
  // Per-packet records and samples start once the timer has counted more seconds than this.
  static constexpr std::uint32_t kRecordWarmUpSeconds = 5;
  // The per-second measurement: the Sync and Delay sample lists the handlers fill, the "m,"
  // summary line and the time-error alarm (82); parameter 1093 asks for forward (1) or backward
  // (2) records.
  static constexpr bool kPerSecondSamples = true;
};

}  // namespace probe
