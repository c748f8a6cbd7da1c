// What the reflector layouts of the packet engine share, whatever the address family: the client
// RAM keeps a second descriptor set below a reserved record at offset 64 and the client records
// from offset 128; hash records carry their own fixed bits; the engine answers a reflector
// node's Delay_Req from a second protocol set 1024 bytes above the first and a second template
// set 0x400 bytes above the first, each template with its own metadata type bits; and the rate
// of the reflector's Sync-Delay answers against its Announce answers becomes a mask and an
// Announce protocol code.
//
// A reflector node holds no client record, scheduler entry or hash record: its answers come from
// these sets, addressed from the request.
#pragma once

#include <cstdint>
#include <optional>

namespace ptpengine {

// ---- Client RAM --------------------------------------------------------------------------------

// The reserved record: valid, every field zero; no client is ever given its slot.
inline constexpr std::uint32_t kReservedRecordOffset = 64;
// The first client record of a reflector layout (the grandmaster layouts start at 64).
inline constexpr std::uint32_t kReflectorRecordsStart = 128;
// Hash record word 0 of a reflector layout (the grandmaster layouts: kHashRecordFixed).
inline constexpr std::uint32_t kReflectorHashRecordFixed = 0x00800000;

// Writes the reserved record of `recordBytes` (its valid word, then zero words); "reg write
// failed on outbound client write" at the first failed word.
std::int32_t writeReservedClientRecord(std::uint32_t recordBytes);

// ---- Reflector sets ----------------------------------------------------------------------------

// Which of the two sets a protocol entry or template belongs to.
inline constexpr std::uint8_t kNormalSet = 0;
inline constexpr std::uint8_t kReflectorSet = 1;

// Protocol entries of the reflector set: 1024 bytes above the protocol base, one entry of 64
// bytes per message type (type x 64).
inline constexpr std::uint32_t kReflectorProtocolOffset = 1024;
// Byte offset of a message type's protocol entry in a set from the protocol base.
std::uint32_t protocolEntryOffset(std::int32_t msgType, std::uint8_t set);

// Templates of the reflector set: 0x400 bytes above the normal set in the same page.
inline constexpr std::uint32_t kReflectorTemplateOffset = 0x400;
// Metadata type bits of each message's template in a set (0 for a type with no template).
std::uint16_t templateTypeBits(std::int32_t msgType, std::uint8_t set);

// ---- Rates ---------------------------------------------------------------------------------

// The reflector's intervals: Announce -3..0 and Sync-Delay -7..-4 (log2 seconds).
struct ReflectorIntervals {
  std::int8_t announce = 0;
  std::int8_t syncDelay = 0;
};

// Sync-Delay answers per Announce answer (2 to 128); none when an interval is out of its range.
std::optional<std::uint32_t> reflectorRateRatio(const ReflectorIntervals& intervals);
// The rate mask of the sequence-id filter (ratio - 1): 0 with `mask` written, or -1 with nothing
// written when an interval is out of its range.
std::int32_t convertRateFilter(std::int8_t announceInterval, std::int8_t syncDelayInterval, std::uint16_t* mask);
// The code that the reflector Announce entry carries in its rate item: log2(ratio) x 16.
std::optional<std::uint16_t> reflectorAnnounceRateCode(const ReflectorIntervals& intervals);

}  // namespace ptpengine
