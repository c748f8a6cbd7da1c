// What the sources of the probes' driver share and do not export: their error lines, the fields
// of the probe's Delay_Req that the templates of every build carry, and the IP builds' frame
// offsets and sources.
#pragma once

#include <syslog.h>

#include <cstddef>
#include <cstdint>

#include "platform/log.h"
#include "probeengine/l2_probe.h"

namespace probeengine::detail {

inline void logError(const char* message) { plat::log_msg(LOG_ERR, "%s", message); }

// ---- Delay_Req template ------------------------------------------------------------------------
// Ethernet header: offsets of the untagged frame; a tag (0x8100 and the tag control field) at 12
// moves everything after it four bytes on.
inline constexpr std::size_t kSourceMac = 6;
inline constexpr std::uint16_t kEtherVlan = 0x8100;
inline constexpr std::size_t kTagBytes = 4;
// PTP header: offsets from the header's start, and the values the probe sends.
inline constexpr std::uint8_t kDelayReqType = 0x01;  // transportSpecific 0, Delay_Req
inline constexpr std::uint8_t kVersionPtp = 0x02;
inline constexpr std::size_t kPtpLength = 2;
inline constexpr std::uint16_t kDelayReqLength = 44;
inline constexpr std::size_t kPtpDomain = 4;
inline constexpr std::size_t kPtpIdentity = 20;
inline constexpr std::size_t kPtpPort = 28;
inline constexpr std::uint16_t kOwnPortNumber = 1;

// ---- IP builds ---------------------------------------------------------------------------------
// The IP header in the untagged frame; ipAt() moves an offset of the untagged frame behind a tag.
inline constexpr std::size_t kIp = 14;
inline constexpr std::uint8_t kProtocolUdp = 17;

inline std::size_t ipAt(std::uint8_t vlan, std::size_t offset) { return offset + (vlan != 0 ? kTagBytes : 0); }

// The part of an IP build's sources that the layer-2 build it leans on reads.
template <class Sources>
L2ProbeSources commonOf(const Sources& s) {
  return L2ProbeSources{
      .vlanMode = s.vlanMode,
      .macAddress = s.macAddress,
      .clockIdentity = s.clockIdentity,
      .domainNumber = s.domainNumber,
  };
}

}  // namespace probeengine::detail
