// Address map of one packet engine in the FPGA's packet-engine window.
//
// Engine 0 serves eth2 at base 0x00000, engine 1 serves eth3 at base 0x80000; any other index
// addresses engine 0. Every area is a run of 32-bit words from its start up to, not including,
// its end. Offsets that client records keep (client record, scheduler entry, hash record) are
// relative to their area's start, so they stay valid when the driver moves to the other engine.
#pragma once

#include <cstdint>

namespace ptpengine {

struct EngineArea {
  std::uint32_t start;
  std::uint32_t end;

  constexpr std::uint32_t words() const { return (end - start) / 4; }
};

struct PacketEngineMap {
  std::uint32_t base;
  EngineArea command;           // the command register (one word)
  EngineArea responseLimit;     // the response limit register (one word)
  std::uint32_t responseCount;  // the read-only response count register after it
  EngineArea filters;           // 8 packet filters of 32 words
  EngineArea templatePage0;     // message templates, page 0
  EngineArea templatePage1;     // message templates, page 1
  EngineArea protocol;          // protocol entries of 16 words
  EngineArea scheduler;         // 2048 scheduler entries of 8 bytes
  EngineArea transCapture;      // transaction-capture table (32 words)
  EngineArea clientRam;         // field-descriptor header and client records
  EngineArea extClientRam;      // further client records (extended mode)
  EngineArea hashKeys;          // 16 key byte positions
  EngineArea hashTable;         // 2048 table entries of one word
  EngineArea hashRecords;       // 1024 hash records of 32 bytes
};

inline constexpr std::uint32_t kEngine0Base = 0x00000;
inline constexpr std::uint32_t kEngine1Base = 0x80000;

constexpr std::uint32_t engineBase(std::uint16_t engine) { return engine == 1 ? kEngine1Base : kEngine0Base; }

constexpr PacketEngineMap packetEngineMap(std::uint16_t engine) {
  const std::uint32_t e = engineBase(engine);
  return PacketEngineMap{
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
      .clientRam = {e + 0x40000, e + 0x4A000},
      .extClientRam = {e + 0x50000, e + 0x5A000},
      .hashKeys = {e + 0x60000, e + 0x60040},
      .hashTable = {e + 0x62000, e + 0x64000},
      .hashRecords = {e + 0x68000, e + 0x70000},
  };
}

// Sizes of the areas' elements.
inline constexpr std::uint32_t kFilterCount = 8;
inline constexpr std::uint32_t kFilterWords = 32;
// Filter slots as the engine is loaded.
inline constexpr std::uint32_t kFilterSlotBlocker = 0;
inline constexpr std::uint32_t kFilterSlotClientList = 1;
inline constexpr std::uint32_t kFilterSlotDelayReq = 2;
inline constexpr std::uint32_t kFilterSlotUdpBlocker = 3;
inline constexpr std::uint32_t kFilterSlotUdpVlanBlocker = 4;
inline constexpr std::uint32_t kFilterSlotMcastSync = 5;
inline constexpr std::uint32_t kFilterSlotMcastFollowUp = 6;
inline constexpr std::uint32_t kFilterSlotMcastDelayResp = 7;
inline constexpr std::uint32_t kFilterEnable = 0x80000000;
inline constexpr std::uint32_t kHashKeyWords = 16;
inline constexpr std::uint32_t kHashTableEntries = 2048;
inline constexpr std::uint32_t kHashRecordBytes = 32;
inline constexpr std::uint32_t kHashRecordCount = 1024;
// Records 0 and 1023 are never used: offsets run from 32 to 32704 and 0 stands for none.
inline constexpr std::uint32_t kFirstHashRecord = 1;
inline constexpr std::uint32_t kLastHashRecord = 1022;
inline constexpr std::uint32_t kProtocolEntryBytes = 64;
inline constexpr std::uint32_t kProtocolEntryUnits = 32;

}  // namespace ptpengine
