// The client RAM and the scheduler of the packet engine: one client record per unicast client
// (where to send and the sequence counters the engine advances), behind a field-descriptor
// header that tells the engine where each record unit goes in a transmitted frame, and one
// scheduler entry per periodic message (Sync, Announce) that tells the engine how often to send
// to a record and in which of eight phase slots.
//
// Records and entries are found free in an in-process mirror of the areas (slot_map.h) and
// confirmed with one read, so programming a client costs the same number of engine requests
// however many clients exist, while the first free slot in area order is still the one taken.
//
// A client operation that fails part way undoes what it added: the client never keeps the
// offset of a scheduler entry or record that is not fully programmed, so the next programming
// of that message type allocates afresh. When the engine cannot be written to undo it, the
// client keeps the offset and the slot stays its own until the client is removed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ptpengine/client.h"
#include "ptpengine/client_layout.h"

namespace ptpengine {

class EngineBuild;

// ---- Client RAM ------------------------------------------------------------------------

// Records the extended flag and the build whose records the client RAM holds for the whole
// driver, zeroes the client RAM and, in extended mode, the extended client RAM.
std::int32_t clientRamInit(std::uint8_t extended, const EngineBuild& build);
// The flag recorded by the last clientRamInit.
std::uint8_t clientRamExtendedMode();
// The build recorded by the last clientRamInit (the IPv6 grandmaster's before any).
const EngineBuild& clientRamBuild();

// Writes the field-descriptor header of the recorded build.
std::int32_t programClientHeader(std::uint8_t vlan);
std::uint32_t getClientRecordSize();

// The first free record slot of the client RAM, else (extended mode) of the extended client
// RAM. 0 with the offset and flag stored; -1 with offset -1 when both are full or a read fails.
std::int32_t getAvailableClientAddress(std::int32_t* offset, std::uint8_t* extended);

// controlField << 8 | logMessageInterval of a message type for this client.
std::uint16_t getMsgControlWord(const PacketEngineClient& client, std::int32_t msgType);

// The client's record in the recorded build's size.
std::int32_t readClientRecord(const PacketEngineClient& client, ClientRecordImage& image);
// Words 2 on; the valid bit and the sequence ids (words 0 and 1) are left to the engine.
std::int32_t writeClientRecord(const PacketEngineClient& client, const ClientRecordImage& image);

std::int32_t updateClientValidBit(const PacketEngineClient& client, std::uint8_t on);
// Puts the client's current MAC and a fresh Announce control word into its record.
std::int32_t updateClientMac(const PacketEngineClient& client);

// ---- Client operations ---------------------------------------------------------------------

// Programs message type 0 (Sync), 9 (Delay_Resp) or 11 (Announce) for the client: adds it, or
// re-times it when the client already has it.
std::int32_t programClient(PacketEngineClient& client, std::int32_t msgType, std::uint8_t forceMacRefresh);
std::int32_t addClient(PacketEngineClient& client, std::int32_t msgType);
std::int32_t addOutboundClient(PacketEngineClient& client, std::int32_t msgType);
std::int32_t checkClient(PacketEngineClient& client, std::int32_t msgType, std::uint8_t forceMacRefresh);
std::int32_t updateOutboundClient(const PacketEngineClient& client, std::uint32_t entryOffset, std::int32_t msgType,
                                  std::int8_t logInterval);
std::int32_t removeOutboundClient(std::uint32_t entryOffset);
// Removes one message type of the client (the record stays); always 0.
std::int32_t cancelClientMsg(PacketEngineClient& client, std::int32_t msgType);
// Removes every message type and frees the record; always 0.
std::int32_t removeClient(PacketEngineClient& client);

// ---- Scheduler -----------------------------------------------------------------------------

std::int32_t schedulerInit();
// The offset of the first free entry from entry 1 on, or -1.
std::int32_t getSchAvailableAddr();
// Marks an entry as held by a client (or no longer held) in the driver's entry bookkeeping, for
// callers that add and remove entries of their own; getSchAvailableAddr never offers a held one.
void schMarkEntry(std::uint32_t entryOffset, bool taken);
// Writes the entry (valid bit clear) for message type 0 or 11 of the client.
std::int32_t schedulerAddEntry(const PacketEngineClient& client, std::int32_t msgType, std::uint32_t entryOffset);
std::int32_t schUpdateValidBit(std::uint32_t entryOffset, std::uint8_t on);
std::int32_t schUpdateInterval(std::uint32_t entryOffset, std::int8_t logInterval);

// The phase slot (1 to 8) for a new entry of this log interval.
std::int32_t getSchedulerPhase(std::int8_t logInterval);
// Release 0 counts an entry in the slot, any other value releases one.
void updateSchedulerPhase(std::int8_t logInterval, std::int32_t slot, std::uint8_t release);
// Releases the slot that an entry's word 0 names.
std::int32_t removeSchedulerPhase(std::uint32_t entryOffset);

// ---- For the builds' record layouts and the driver's tests ------------------------------------

namespace detail {

// The units every record layout starts with: 0x8000 at 1, the Announce and Sync sequence ids at
// 2 and 3 and, for all but hybrid clients, the MAC address at 4..6; every other unit 0.
void startClientRecord(const PacketEngineClient& client, ClientRecordImage& image);
// Bytes into record units from a first unit on, two bytes a unit, the first in the high half.
void putRecordBytes(ClientRecordImage& image, std::size_t firstUnit, std::span<const std::uint8_t> bytes);
// Writes header units (an even number) to the start of the client RAM ("reg write failed on
// programming client header").
std::int32_t writeClientHeader(std::span<const std::uint16_t> units);

// Sets the use counts of one row of the scheduler phase table (log interval -7 to 7).
void setSchedulerPhaseRow(std::int8_t logInterval, const std::array<std::uint16_t, 8>& counts);
// The use count of a phase slot (1 to 8) in the row of a log interval (out of range: row of 0).
std::uint16_t schedulerPhaseCount(std::int8_t logInterval, std::int32_t slot);

}  // namespace detail

}  // namespace ptpengine
