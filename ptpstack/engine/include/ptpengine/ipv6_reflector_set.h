// The operations of the IPv6 layout with a reflector set (Ipv6ReflectorSetBuild, build.h) in the
// driver's request names: its field-descriptor headers and reserved record, its six filters and
// both protocol sets. The driver reaches them through the build; tests name them here.
//
// Frame half-word indexes below are those of the untagged frame (Ethernet, IPv6, UDP, PTP); the
// tagged frame carries 2 more half-words after the Ethernet addresses.
#pragma once

#include <cstdint>

namespace ptpengine::ipv6refl {

// Record slots of the client RAM: 32-byte records from offset 128 to the area's end.
inline constexpr std::uint32_t kClientRamSlots = 1276;

// The field-descriptor header at 0 (where record half-words 4-15 go in a sent frame: the client's
// MAC, its IPv6 address and the Announce control word), the second header at 24 and the reserved
// record at 64 ("reg write failed on programming client header").
std::int32_t programClientHeader(std::uint8_t vlan);

// Filter area offsets of the six filters.
inline constexpr std::uint32_t kFilterOffset = 0;
inline constexpr std::uint32_t kSequenceIdFilterOffset = 128;
inline constexpr std::uint32_t kKeepAliveFilterOffset = 256;
inline constexpr std::uint32_t kReflectorFilterOffset = 384;
inline constexpr std::uint32_t kUdpBlockerOffset = 512;
inline constexpr std::uint32_t kUdpVlanBlockerOffset = 640;

// Writes the six filters for the current domain, VLAN mode, two-step flag and reflector
// intervals; nothing at all when the intervals give no rate mask ("PTP: Convert rate filter
// failed").
std::int32_t loadFilters();

// Writes the entry of message type 0, 8, 9 or 11 of a set (reflector_layout.h) for the current
// VLAN mode: the normal set is the grandmaster's unicast entries, the reflector set addresses its
// messages to the request's sender and, for Announce, carries the reflector's rate code.
std::int32_t protocolAddEntry(std::int32_t msgType, std::uint8_t set);
// Both sets, Announce, Sync, Follow_Up and Delay_Resp each.
std::int32_t loadProtocolRam();

}  // namespace ptpengine::ipv6refl
