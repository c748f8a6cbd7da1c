// What the stand-in's sources share privately: the parts of the engine's memory that the
// grandmaster's, the probes' and the NTP builds' pages lay out alike (the command word, template
// slots, client records, protocol entries and the hash lookup), the frame offsets the engine reads,
// and the small helpers of times, checksums and fault texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "platform/codec.h"

namespace peemu::detail {

// Command word: the template page the engine sends from.
inline constexpr std::uint32_t kCmdActivePage = 0x04000000;

// Template slots: 4 metadata words, then the frame's image. Metadata half-word 0 holds the flags
// (bit 8 a tagged frame, bit 7 an IPv4 one).
inline constexpr std::uint32_t kSlotBytes = 256;
inline constexpr std::uint32_t kMetadataBytes = 16;
inline constexpr std::uint32_t kMaxFrameBytes = kSlotBytes - kMetadataBytes;
inline constexpr std::uint16_t kTemplateVlan = 0x0100;
inline constexpr std::uint16_t kTemplateIpv4 = 0x0080;

// Client records: a record is in use while bit 31 of its word 0 is set; the field descriptors
// stand for its units from unit 4 on, and a descriptor of kind 0x03 copies its unit into the
// whole frame half-word it names. Scheduler entries and hash records link a record by its offset
// / 4.
inline constexpr std::uint32_t kFirstDescribedUnit = 4;
inline constexpr std::uint8_t kDescriptorCopy = 0x03;
inline constexpr std::uint32_t kRecordValid = 0x80000000;
inline constexpr std::uint32_t kLinkMask = 0x3FFF;

// Protocol entries: 32 units of 64 bytes per entry. A unit names a source (bits 10-15), how it is
// placed (bits 8-9: 3 the whole half-word, 2 its high byte; 0 and 1 place nothing) and the frame
// half-word (bits 0-6); bit 7 advances the sequence counter it reads. Sources from 17 on are the
// fields the filter picked out, 38-40 the request's source MAC.
inline constexpr std::uint32_t kProtocolEntryBytes = 64;
inline constexpr std::uint32_t kProtocolUnits = 32;
inline constexpr std::uint16_t kUnitUnused = 0xFFFF;
inline constexpr std::uint16_t kUnitAdvance = 0x80;
inline constexpr std::uint32_t kPlaceWhole = 3;
inline constexpr std::uint32_t kPlaceHighByte = 2;
inline constexpr std::uint32_t kSourceExtract = 17;
inline constexpr std::uint32_t kSourceRequestMac = 38;

// Hash lookup: the hash table's entries link the first hash record of a hash, a record the next
// one; the response counter holds the answers of the last second.
inline constexpr std::uint32_t kHashEntryValid = 0x8000;
inline constexpr std::uint32_t kHashEntryLink = 0x1FFF;
inline constexpr std::uint32_t kHashRecordBytes = 32;
inline constexpr std::uint32_t kHashRecords = 1024;
inline constexpr std::uint32_t kHashRecordValid = 0x80000000;
inline constexpr std::uint32_t kHashNextShift = 16;
inline constexpr std::uint32_t kHashNextMask = 0x1FFF;
inline constexpr std::uint32_t kResponseCountMask = 0xFFFFF;

// Untagged frame offsets (a tagged frame has 4 more bytes from offset 12 on).
inline constexpr std::size_t kEtherType = 12;
inline constexpr std::size_t kTagBytes = 4;
inline constexpr std::uint16_t kEtherVlan = 0x8100;
inline constexpr std::uint8_t kUdpProtocol = 17;
inline constexpr std::size_t kUdpLengthAt = 4;    // from the UDP header's start
inline constexpr std::size_t kUdpChecksumAt = 6;  // from the UDP header's start
inline constexpr std::size_t kUdpHeaderBytes = 8;
inline constexpr std::size_t kIpv4HeaderBytes = 20;

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The quotient rounded down (toward minus infinity), for times before the epoch.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The ones-complement sum of a span of 16-bit words, added to `sum` and folded.
inline std::uint16_t folded_sum(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += plat::get_be16(&bytes[i]);
  }
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// A word or an offset as the fault texts give it ("0x1A0").
inline std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

}  // namespace peemu::detail
