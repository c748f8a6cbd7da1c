// The 20-byte client record of the IPv4 reflector program: one record per client in the client
// RAM, from offset 128 on (reflector_layout.h), in 10 half-words packed two to a word
// (packing.h). Half-words 4-9 are the ones the field-descriptor sets place in the frame; the
// source address, the VLAN tag, the flags and the control fields of Sync, Follow_Up and
// Delay_Resp come from the templates.
//
//   half-word  word, bits  content
//   0          0, 0-15     0
//   1          0, 16-31    0x8000: bit 31 of word 0 is the valid bit
//   2          1, 0-15     Announce sequence id (the engine advances it)
//   3          1, 16-31    Sync sequence id (the engine advances it)
//   4-6        2, 3 (0-15) client MAC, two bytes a half-word, first byte high
//   7-8        3 (16-31), 4 (0-15)  client IPv4 address, high half then low half
//   9          4, 16-31    Announce control word
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ptpengine/client.h"

namespace ptpengine {

inline constexpr std::uint32_t kClientRecord20Bytes = 20;
inline constexpr std::size_t kClientRecord20Units = 10;
using ClientRecord20 = std::array<std::uint16_t, kClientRecord20Units>;

// Half-words of the record.
inline constexpr std::size_t kRecord20Valid = 1;
inline constexpr std::size_t kRecord20AnnounceSequence = 2;
inline constexpr std::size_t kRecord20SyncSequence = 3;
inline constexpr std::size_t kRecord20Mac = 4;
inline constexpr std::size_t kRecord20ClientAddress = 7;
inline constexpr std::size_t kRecord20AnnounceControl = 9;

// The record image of a new client: valid, its sequence ids, its MAC and address (0 for a hybrid
// client) and its Announce control word.
void buildClientRecord20(const PacketEngineClient& client, ClientRecord20& record);
// Reads the 5 words of the record at this client-RAM offset ("read client record failed").
std::int32_t readClientRecord20(std::uint32_t recordOffset, ClientRecord20& out);
// Writes half-words 4-9 as words 2-4; the valid word and the sequence ids are left to the engine
// ("reg write failed on outbound client write").
std::int32_t writeClientRecord20(std::uint32_t recordOffset, const ClientRecord20& record);

}  // namespace ptpengine
