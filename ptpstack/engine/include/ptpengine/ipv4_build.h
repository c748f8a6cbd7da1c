// The operations of the IPv4 grandmaster's build (Ipv4GmBuild, build.h) in the driver's request
// names: its client records and field-descriptor header, hash keys, filters, transmit-capture
// program, protocol entries and UDP/IPv4 message templates. The driver reaches them through the
// build; tests and the IPv4 probe name them here.
//
// The frames are Ethernet, an optional 802.1Q tag, IPv4 (no options), UDP and PTP. Frame byte
// offsets below are those of the untagged frame; the tagged frame carries 4 more bytes from
// offset 12 on, so every frame half-word index from 6 on is 2 higher.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "ptpengine/build.h"
#include "ptpengine/client.h"
#include "ptpengine/client_record40.h"
#include "ptpengine/sources.h"

namespace ptpengine::ipv4 {

// ---- Client records ------------------------------------------------------------------------------

// Record slots of the client RAM: 40-byte records from offset 64 to the area's end.
inline constexpr std::uint32_t kClientRamSlots40 = 1022;

// The record image of a new client: its MAC (0 for a hybrid client), VLAN tag, the address of its
// interface and its own (0 for a hybrid client), the clock's flagField as each message carries
// it and the four control words.
void buildClientRecord40(const PacketEngineClient& client, ClientRecord40& record);
// Puts into a record what programming message type 0, 9 or 11 sets: Announce its flags and
// control word; Sync those of the Sync and the Follow_Up; Delay_Resp its own. Other types: none.
void putMessageFields(const PacketEngineClient& client, std::int32_t msgType, ClientRecord40& record);
// The 16 entries of the field-descriptor header (record half-words 4-19) of a VLAN mode.
std::array<std::uint16_t, 16> clientHeaderEntries(std::uint8_t vlan);
std::int32_t programClientHeader(std::uint8_t vlan);

// The four key positions: the IPv4 source address of a received frame in unicast addressing,
// its destination address (the group or the port's own address) in multicast and hybrid.
std::int32_t loadHashKeys();

// ---- Filters and protocol entries --------------------------------------------------------------

// Slots 0-7 for the current domain, VLAN mode and addressing mode.
std::int32_t loadFilters();
// The program that captures a transmitted Delay_Req's sequenceId and originTimestamp, disabled
// in untagged mode as loaded (`enable` sets word 0 afterwards).
std::int32_t loadTransCapture(std::uint8_t enable);
// Writes the entry of message type 0, 8, 9 or 11 for the current VLAN and addressing mode.
std::int32_t protocolAddEntry(std::int32_t msgType);
std::int32_t loadProtocolRam();
// As filters.h's: the Delay_Resp entry without (non-zero) or with its correction mappings;
// -1 without writing in hybrid addressing, whose entry has none.
std::int32_t protocolSetDelayRespCorrection(std::int32_t value);

// ---- Templates -----------------------------------------------------------------------------------

// Metadata flag of an IPv4 frame (the IPv6 templates set 0x0040 in its place).
inline constexpr std::uint16_t kMetadataIpv4 = 0x0080;
inline constexpr std::uint16_t kMetadataIpv6 = 0x0040;

// Zeroes both pages and builds the four images from the values given, for frames whose source
// address and flags each client's record fills (kPerClient) or that carry interface 1's
// (kPtpInterface, ipv4_reflector.h).
std::int32_t templatesRamInit(const TemplateValues& values, TemplateSource source);
std::int32_t templatesRamInit(const TemplateValues& values);
void refreshTemplates(const TemplateValues& values);
// Each finishes its image and writes it with its metadata into the inactive page.
std::int32_t writeAnnounceTemplate(const TemplateValues& values);
std::int32_t writeSyncTemplate(const TemplateValues& values);
std::int32_t writeFollowUpTemplate(const TemplateValues& values);
std::int32_t writeDelayRespTemplate(const TemplateValues& values);
// The same into a template set (reflector_layout.h: the reflector set kReflectorTemplateOffset
// bytes above the normal one, with its metadata type bits).
std::int32_t writeSyncTemplate(const TemplateValues& values, std::uint8_t set);
std::int32_t writeFollowUpTemplate(const TemplateValues& values, std::uint8_t set);
std::int32_t writeDelayRespTemplate(const TemplateValues& values, std::uint8_t set);
std::int32_t loadTemplates(const TemplateValues& values);
std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values);
// The same with the build's own writing of the inactive page in place of loadTemplates.
std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values,
                            const std::function<std::int32_t()>& load);

}  // namespace ptpengine::ipv4
