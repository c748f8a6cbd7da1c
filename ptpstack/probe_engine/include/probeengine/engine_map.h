// Address map of the packet engine as the probe and the NTP daemon program it.
//
// Engine 0 lies at base 0x00000, engine 1 at 0x80000 (any other index addresses engine 0), as for
// the grandmaster; the areas are those of the grandmaster's engine but for the client RAM, which
// is one 4 KiB area here without an extended part, and the transmit-capture FIFO, whose read
// register follows the transaction-capture RAM. End addresses are exclusive. Offsets that the
// driver keeps for records and entries are relative to their area's start, so they stay valid
// when the driver moves to the other engine.
#pragma once

#include <cstdint>

#include "ptpengine/engine_map.h"

namespace probeengine {

using ptpengine::EngineArea;

struct ProbeEngineMap {
  std::uint32_t base;
  EngineArea command;           // the command register (one word)
  EngineArea responseLimit;     // the response limit register (one word)
  std::uint32_t responseCount;  // the response count register after it
  EngineArea filters;           // 32-word filters
  EngineArea templatePage0;
  EngineArea templatePage1;
  EngineArea protocol;          // 16-word protocol entries
  EngineArea scheduler;         // 8-byte scheduler entries
  EngineArea transCapture;      // the 32-word transaction-capture program
  std::uint32_t txCaptureFifo;  // the transmit-capture FIFO read register
  EngineArea clientRam;         // header and client records
  EngineArea hashKeys;
  EngineArea hashTable;
  EngineArea hashRecords;  // 32-byte hash records
};

// The grandmaster's map of the engine, with the probe family's client RAM and FIFO register.
constexpr ProbeEngineMap probeEngineMap(std::uint16_t engine) {
  const ptpengine::PacketEngineMap g = ptpengine::packetEngineMap(engine);
  return ProbeEngineMap{
      .base = g.base,
      .command = g.command,
      .responseLimit = g.responseLimit,
      .responseCount = g.responseCount,
      .filters = g.filters,
      .templatePage0 = g.templatePage0,
      .templatePage1 = g.templatePage1,
      .protocol = g.protocol,
      .scheduler = g.scheduler,
      .transCapture = g.transCapture,
      .txCaptureFifo = g.transCapture.end,
      .clientRam = {g.clientRam.start, g.clientRam.start + 0x1000},
      .hashKeys = g.hashKeys,
      .hashTable = g.hashTable,
      .hashRecords = g.hashRecords,
  };
}

// Client records start behind the 64-byte header of the client RAM.
inline constexpr std::uint32_t kClientHeaderBytes = 64;
// Word 0 of a client record.
inline constexpr std::uint32_t kClientRecordValid = 0x80000000;

// Transmit-capture FIFO entry: six reads of the FIFO register, read k tagged with k in bits
// 16-23 and carrying 16 bits of value; read 1 has a non-zero presence byte in bits 24-31.
inline constexpr std::uint32_t kTxCaptureReads = 6;
inline constexpr std::uint32_t kTxCapturePresent = 0xFF000000;
inline constexpr std::uint32_t kTxCaptureTagShift = 16;
inline constexpr std::uint32_t kTxCaptureTagMask = 0xFF;

}  // namespace probeengine
