// The engine part of the daemon's unicast client record: what the packet-engine driver reads
// to program one client and the offsets it keeps there. Offsets are relative to their area's
// start and never 0, so 0 means that the client has no such record or entry.
#pragma once

#include <array>
#include <cstdint>

namespace ptpengine {

// A client's address as the engine keys and sends to it, whatever the family: an IPv6 address
// as it is, an IPv4 address (first byte most significant) in the first four bytes of zeroes.
using ClientAddress = std::array<std::uint8_t, 16>;

struct PacketEngineClient {
  ClientAddress address{};                   // the client's address
  std::array<std::uint8_t, 6> macAddress{};  // the client's MAC address
  std::uint16_t ifIndex = 0;                 // interface the client was learnt on
  std::uint16_t vlanTag = 0;
  std::int8_t logAnnounceInterval = 0;
  std::int8_t logSyncInterval = 0;
  std::int8_t logDelayRespInterval = 0;
  std::uint32_t clientRamOffset = 0;    // client record in the client RAM or the extended one
  std::uint32_t announceSchOffset = 0;  // Announce scheduler entry
  std::uint32_t syncSchOffset = 0;      // Sync scheduler entry
  std::uint32_t hashRecordOffset = 0;   // hash record of its Delay_Resp grant
  std::uint16_t announceSequenceId = 0;
  std::uint16_t syncSequenceId = 0;
  std::uint8_t multicast = 0;
  std::uint8_t hybrid = 0;
  std::uint8_t extended = 0;  // the client record lies in the extended client RAM
};

// PTP messageType values of the engine's messages.
inline constexpr std::int32_t kMsgSync = 0;
inline constexpr std::int32_t kMsgFollowUp = 8;
inline constexpr std::int32_t kMsgDelayResp = 9;
inline constexpr std::int32_t kMsgAnnounce = 11;

}  // namespace ptpengine
