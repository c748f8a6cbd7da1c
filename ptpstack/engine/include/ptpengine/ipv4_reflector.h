// The operations of the IPv4 reflector program's build (Ipv4ReflectorBuild, build.h) in the
// driver's request names: the IPv4 grandmaster's filters, hash keys, protocol entries and
// templates (ipv4_build.h) over the reflector layout (reflector_layout.h) with 20-byte records
// (client_record20.h). Its two field-descriptor sets place the client's MAC and address and the
// Announce control word; its four filters answer a reflector node's Delay_Req from the reflector
// set; the templates carry interface 1's address, VLAN tag, flags and control fields, which the
// records no longer carry. The driver reaches them through the build; tests name them here.
//
// Frame half-word indexes below are those of the untagged frame (Ethernet, IPv4, UDP, PTP); the
// tagged frame carries 2 more half-words after the Ethernet addresses.
#pragma once

#include <array>
#include <cstdint>

#include "ptpengine/sources.h"

namespace ptpengine::ipv4refl {

// ---- Client RAM --------------------------------------------------------------------------------

// Record slots of the client RAM: 20-byte records from offset 128, the last one ending below the
// area's end.
inline constexpr std::uint32_t kClientRamSlots = 2041;

// Byte offsets of the two field-descriptor sets.
inline constexpr std::uint32_t kDescriptorSet1Offset = 0;
inline constexpr std::uint32_t kDescriptorSet2Offset = 12;
// The 6 entries of each set of a VLAN mode (record half-words 4-9).
std::array<std::uint16_t, 6> descriptorSet1(std::uint8_t vlan);
std::array<std::uint16_t, 6> descriptorSet2(std::uint8_t vlan);
// Both sets ("reg write failed on programming client header"), then the reserved record at 64
// (whose failure is logged and otherwise ignored).
std::int32_t programClientHeader(std::uint8_t vlan);

// ---- Filters and protocol entries --------------------------------------------------------------

// Filter area offsets of the four filters.
inline constexpr std::uint32_t kDelayReqFilterOffset = 0;
inline constexpr std::uint32_t kReflectorFilterOffset = 128;
inline constexpr std::uint32_t kUdpBlockerOffset = 256;
inline constexpr std::uint32_t kUdpVlanBlockerOffset = 384;

// Writes the four filters for the current domain, VLAN mode and two-step flag.
std::int32_t loadFilters();

// Writes the entry of message type 0, 8, 9 or 11 of a set (reflector_layout.h): the normal set
// is the IPv4 grandmaster's unicast entries, the reflector set (Sync, Follow_Up, Delay_Resp)
// answers the request's sender with the request's sequenceId; Announce has one table for both.
std::int32_t protocolAddEntry(std::int32_t msgType, std::uint8_t set);
// Announce, Sync, Follow_Up, Delay_Resp of the normal set, then Sync, Follow_Up, Delay_Resp of
// the reflector set.
std::int32_t loadProtocolRam();
// As ipv4_build.h's, on the normal Delay_Resp entry only: the reflector Delay_Resp always copies
// the request's correctionField.
std::int32_t protocolSetDelayRespCorrection(std::int32_t value);

// ---- Templates ---------------------------------------------------------------------------------

// Zeroes both pages and builds the four images with interface 1's values.
std::int32_t templatesRamInit(const TemplateValues& values);
// Announce, then Sync, Follow_Up and Delay_Resp of the normal set, then those of the reflector
// set, into the inactive page.
std::int32_t loadTemplates(const TemplateValues& values);
std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values);

}  // namespace ptpengine::ipv4refl
