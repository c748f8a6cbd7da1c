// The grandmaster signalling record: the probe's record of the one grandmaster it measures
// (identity, address, resolved Ethernet address, interface and VLAN tag), the unicast service it
// asked for per message type, the grandmaster's entries in the packet engine and the lost-event
// counters of the measurement. Each port holds one.
#pragma once

#include <array>
#include <cstdint>

#include "korv_ptp_records.h"

namespace probe {

// Index of a message type in the record's per-type arrays.
inline constexpr unsigned kGmAnnounce = 0;
inline constexpr unsigned kGmSync = 1;
inline constexpr unsigned kGmDelayResp = 2;
inline constexpr unsigned kGmPdelayResp = 3;
inline constexpr unsigned kGmTypes = 4;

struct PTP2_GmSignalingDS_T {
  std::uint8_t clockIdentity[8];
  // networkProtocol, addressLength and the address bytes: the grandmaster's address text, or its
  // 16 bytes (UDP/IPv6).
  PortAddress address;
  std::array<std::uint8_t, 6> mac;
  std::uint16_t ifIndex;  // probe-interface row: 0 base interface, 1 VLAN interface
  std::uint16_t vlanTag;  // (VLAN priority & 7) << 13 | (VLAN id & 0x1FFF)
  std::uint8_t requested[kGmTypes];
  std::int8_t logInterval[kGmTypes];
  std::uint32_t duration[kGmTypes];
  std::uint32_t clientRamOffset;   // 0: the engine holds no client
  std::uint32_t schedulerOffset;   // 0: no Delay_Req scheduler entry
  std::uint32_t hashRecordOffset;  // 0: no hash record (the IPv6 build keeps one)
  std::int32_t lostAnnounceEvents;
  std::int32_t lostSyncEvents;
  std::int32_t lostDelayEvents;
  std::uint8_t sameSubnet;
};

// Identity, address, MAC and offsets 0; intervals 3, -3, -1, -1; durations 0xFFFFFFFF; Sync and
// Delay_Resp losses -1, so the gap the first received sequenceId shows brings them to 0.
void PTP2_GmSignalingDS_T_init(PTP2_GmSignalingDS_T* gm);
void PTP2_GmSignalingDS_T_clearLostCounts(PTP2_GmSignalingDS_T* gm);

}  // namespace probe
