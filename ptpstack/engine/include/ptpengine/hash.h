// The inbound hash table through which the packet engine finds the client of a Delay_Req:
// sixteen configured frame bytes form the key, an 11-bit hash of the key selects one of 2048
// table entries, and each entry points to a chain of 32-byte hash records holding one client's
// address, a reference to its client record and its request allowance.
//
// Valid bits are cleared before a link is changed and set again after, so the engine never
// follows a half-written link. A failed add is rolled back: the client never keeps the offset
// of a hash record that is not fully programmed and linked, and the next add starts afresh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "ptpengine/client.h"

namespace ptpengine {

// Hash record word 0.
inline constexpr std::uint32_t kHashRecordValid = 0x80000000;
inline constexpr std::uint32_t kHashRecordFixed = 0x00C00000;
// Hash table entry.
inline constexpr std::uint32_t kHashEntryValid = 0x8000;
inline constexpr std::uint32_t kHashEntryLinkMask = 0x1FFF;
// Hash record word 1.
inline constexpr std::uint32_t kHashNextShift = 16;
inline constexpr std::uint32_t kHashNextMask = 0x1FFF;
inline constexpr std::uint32_t kHashClientExtended = 0x4000;
inline constexpr std::uint32_t kHashClientLinkMask = 0x3FFF;
// Every chain walk stops after this many steps.
inline constexpr int kHashWalkLimit = 250;

// Zeroes the hash keys, the hash table and the hash records.
std::int32_t hashRamInit();
// Writes the 16 key positions of the clock's addressing mode.
std::int32_t loadHashKeys();

// The 11-bit hash (0 to 2047) of the client's address, as the engine computes it.
std::uint16_t calcHash(const PacketEngineClient& client);
// The same hash of any 16-byte address (bit i: the parity of the address words masked with row i
// of the engine's mask table).
std::uint16_t calcAddressHash(const std::array<std::uint8_t, 16>& address);
// The hash of an IPv4 address (host order, first byte most significant): the address in the
// first four bytes of a zero 16-byte address.
std::uint16_t calcHashIpv4(std::uint32_t address);

// Delay_Req allowance of a granted Delay_Resp log interval.
std::uint8_t intervalToRateCount(std::int8_t logInterval);

// 1 when the table entry is valid, 0 when free, -1 when it cannot be read.
std::int32_t checkHashCollision(std::uint16_t hash);
std::int32_t addTableIndexEntry(std::uint16_t hash, std::uint32_t recordOffset, std::uint8_t valid);
std::int32_t updateHashTableValidBit(std::uint16_t hash, std::uint8_t on);
std::int32_t updateHashRecordValidBit(std::uint32_t recordOffset, std::uint8_t on);
std::int32_t updateHashInterval(std::uint32_t recordOffset, std::int8_t logInterval);

// The offset of the first free hash record from record 1 on, or -1.
std::int32_t getAvailableHashAddress();
// Marks a record as held by a client (or no longer held) in the driver's record bookkeeping, for
// callers that link hash records of their own; removeHash releases a record it unlinks.
void hashMarkRecord(std::uint32_t recordOffset, bool taken);

// Writes the record (valid bit clear) and hooks it into the table or the end of its chain.
std::int32_t programHashRecord(const PacketEngineClient& client, std::uint32_t recordOffset);
// Appends a record at the end of the chain of a valid table entry.
std::int32_t resolveHashCollision(std::uint16_t hash, std::uint32_t recordOffset);
// Unlinks a record from the chain of its hash; the record is left invalid (free).
std::int32_t removeHash(std::uint16_t hash, std::uint32_t recordOffset);
std::int32_t removeHashRecordEntry(const PacketEngineClient& client);

// Gives a client that has no client record one, allocated and written with its valid bit, and
// stores its offset and extended flag in the client. The client RAM side of the driver supplies
// it; `writeFailureMessage` is what it logs when a word cannot be written. Returns 0 or -1.
using ClientRecordWriter = std::function<std::int32_t(PacketEngineClient& client, const char* writeFailureMessage)>;

// Grants the client its Delay_Resp: a client record when it has none, then a hash record linked
// under the hash of its address and made valid.
std::int32_t addInboundClient(PacketEngineClient& client, std::int32_t type, const ClientRecordWriter& writeRecord);
// Re-times a grant in place: valid bit off, new allowance, valid bit on.
std::int32_t updateInboundClient(std::uint32_t recordOffset, std::int32_t type, std::int8_t logInterval);
// Unlinks the client's hash record (the caller clears the client's offset).
std::int32_t removeInboundClient(const PacketEngineClient& client);

}  // namespace ptpengine
