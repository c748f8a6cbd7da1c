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

constexpr ProbeEngineMap probeEngineMap(std::uint16_t engine) {
  const std::uint32_t e = ptpengine::engineBase(engine);
  return ProbeEngineMap{
      .base = e,
      .command = {e + 0x0, e + 0x4},
      .responseLimit = {e + 0x2C, e + 0x30},
      .responseCount = e + 0x30,
      .filters = {e + 0x8000, e + 0x8400},
      .templatePage0 = {e + 0x10000, e + 0x11000},
      .templatePage1 = {e + 0x18000, e + 0x19000},
      .protocol = {e + 0x20000, e + 0x20800},
      .scheduler = {e + 0x30000, e + 0x34000},
      .transCapture = {e + 0x38000, e + 0x38080},
      .txCaptureFifo = e + 0x38080,
      .clientRam = {e + 0x40000, e + 0x41000},
      .hashKeys = {e + 0x60000, e + 0x60040},
      .hashTable = {e + 0x62000, e + 0x64000},
      .hashRecords = {e + 0x68000, e + 0x70000},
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
