// The 40-byte client record of the IPv4 programs (the IPv4 grandmaster and the IPv4 probe): one
// record per client in the client RAM, from offset 64 on, in 20 half-words packed two to a word
// (packing.h). Half-words 4-19 are the ones the field-descriptor header places in the frame.
//
//   half-word  word, bits  content
//   0          0, 0-15     0
//   1          0, 16-31    0x8000: bit 31 of word 0 is the valid bit
//   2          1, 0-15     Announce sequence id (the engine advances it)
//   3          1, 16-31    Sync sequence id (the engine advances it)
//   4-6        2, 3        client MAC, two bytes a half-word, first byte high
//   7          3, 16-31    VLAN tag control
//   8-9        4           own IPv4 address, high half then low half
//   10-11      5           client IPv4 address, high half then low half
//   12-15      6, 7        flagField of Announce, Sync, Follow_Up, Delay_Resp
//   16-19      8, 9        controlField << 8 | logMessageInterval of the same four
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ptpengine {

inline constexpr std::uint32_t kClientRecord40Bytes = 40;
inline constexpr std::size_t kClientRecord40Units = 20;
using ClientRecord40 = std::array<std::uint16_t, kClientRecord40Units>;

// Half-words of the record.
inline constexpr std::size_t kRecord40Valid = 1;
inline constexpr std::size_t kRecord40AnnounceSequence = 2;
inline constexpr std::size_t kRecord40SyncSequence = 3;
inline constexpr std::size_t kRecord40Mac = 4;
inline constexpr std::size_t kRecord40VlanTag = 7;
inline constexpr std::size_t kRecord40OwnAddress = 8;
inline constexpr std::size_t kRecord40ClientAddress = 10;
inline constexpr std::size_t kRecord40AnnounceFlags = 12;
inline constexpr std::size_t kRecord40SyncFlags = 13;
inline constexpr std::size_t kRecord40FollowUpFlags = 14;
inline constexpr std::size_t kRecord40DelayRespFlags = 15;
inline constexpr std::size_t kRecord40AnnounceControl = 16;
inline constexpr std::size_t kRecord40SyncControl = 17;
inline constexpr std::size_t kRecord40FollowUpControl = 18;
inline constexpr std::size_t kRecord40DelayRespControl = 19;

// Any record of the client RAM as half-words (a whole number of words): read whole, written
// from word 2 on, since words 0 and 1 (the valid bit and the engine's sequence ids) are the
// engine's once the record is in use. The failure lines are those of the 40-byte record's.
std::int32_t readClientRecordUnits(std::uint32_t recordOffset, std::span<std::uint16_t> out);
std::int32_t writeClientRecordUnits(std::uint32_t recordOffset, std::span<const std::uint16_t> record);

// Reads the 10 words of the record at this client-RAM offset ("read client record failed").
std::int32_t readClientRecord40(std::uint32_t recordOffset, ClientRecord40& out);
// Writes half-words 4-19 as words 2-9; the valid word and the sequence ids are left to the
// engine ("reg write failed on outbound client write").
std::int32_t writeClientRecord40(std::uint32_t recordOffset, const ClientRecord40& record);

}  // namespace ptpengine
