// The packet-engine driver operations that the probe and the NTP daemon share, over the
// grandmaster driver's register access, command bits, area copy, scheduler and hash bookkeeping
// (ptpengine): one device handle, one engine index and one command-register lock per process,
// whichever build drives the engine.
//
// Every operation returns 0 on success and -1 on failure and logs its failure at LOG_ERR; a
// failed register request inside it is such a failure. An operation stops at its first failed
// request and leaves the engine as far as it got.
#pragma once

#include <array>
#include <cstdint>

#include "probeengine/engine_map.h"
#include "ptpengine/hash.h"

namespace probeengine {

// Records the engine (0 or 1), computes its map and opens "/dev/fpga_pci" when no handle is held
// ("open fpga failed"; the next call tries again).
std::int32_t fpgaOpen(std::uint16_t engine);
// The map of the engine recorded by the last fpgaOpen.
ProbeEngineMap fpgaMap();

// Moves the programmed engine to the other one: transmit and receive off on both, the command
// word and every area copied, the resets pulsed, transmit and receive on. 0 at once when the
// engine is already the one driven. Holds the command-register lock throughout.
std::int32_t fpgaSetActiveEngine(std::uint16_t engine);

// Zeroes the transaction-capture RAM ("trans capture ram init error").
std::int32_t transCaptureRamInit();
// Zeroes the client RAM ("client ram init error").
std::int32_t clientRamInit();
// Zeroes both template pages ("templates ram page0 init error", "templates ram page1 init error").
std::int32_t templatePagesInit();

// Bit 31 of word 0 of a client record ("update client valid bit failed").
std::int32_t updateClientValidBit(std::uint32_t recordOffset, std::uint8_t on);
// The offset of the first client record (from +64, in steps of the record size) whose valid bit
// is clear; the last record of the area is never offered. -1 with "no available client address"
// when all are taken, "get available client address failed" when a read fails.
std::int32_t getAvailableClientAddress(std::uint32_t recordBytes);

// Low byte of word 0 of a scheduler entry ("sch get interval failed").
std::int32_t schGetInterval(std::uint32_t entryOffset, std::int8_t* out);
// Word 1 of a scheduler entry: the client record it serves.
inline constexpr std::uint32_t kSchRecordMask = 0x3FFF;

// The address of the template slot at the start of the page the engine is not using (page 0 when
// page 1 is active, else page 1); -1 when the active page cannot be read.
std::int32_t inactiveTemplatePage(std::uint32_t* address);

// ---- Hash table ------------------------------------------------------------------------------
// The table entry of a hash holds the word index of the first record of its chain in 12 bits;
// records beyond the first 512 cannot head a chain.
inline constexpr std::uint32_t kHashHeadMask = 0xFFF;
inline constexpr std::uint32_t kMaxHeadRecordOffset = kHashHeadMask * 4;

// The 11-bit hash of a 16-byte address, as the engine computes it (the grandmaster's mask
// table): hash bit i is the parity of the address words masked with row i.
std::uint16_t calcHash(const std::array<std::uint8_t, 16>& address);
// The hash of an IPv4 address (ptpengine/hash.h).
using ptpengine::calcHashIpv4;

// Table entry = record word index (12 bits), | 0x8000 when valid ("write reg failed on adding
// table index entry"). A record that cannot head a chain is refused with -1.
std::int32_t addTableIndexEntry(std::uint16_t hash, std::uint32_t recordOffset, std::uint8_t valid);
// Appends a record at the end of a valid entry's chain.
std::int32_t resolveHashCollision(std::uint16_t hash, std::uint32_t recordOffset);
// Unlinks a record from its hash's chain; its valid bit is left clear.
std::int32_t removeHash(std::uint16_t hash, std::uint32_t recordOffset);

// ---- Transmit capture ------------------------------------------------------------------------

struct TxCaptureEntry {
  std::uint16_t sequenceId = 0;
  std::uint32_t seconds = 0;  // low 32 bits of the engine's seconds
  std::uint32_t nanoseconds = 0;
};

// Reads one entry of the transmit-capture FIFO. -1 when the FIFO is empty (one read), when a
// read fails, or when the reads lose their tags: a read whose tag is not the expected one is
// repeated up to five times, then a sixth further read is made and the entry fails.
std::int32_t readTxCaptureEntry(TxCaptureEntry* entry);

}  // namespace probeengine
