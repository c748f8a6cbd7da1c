// The engine memory dump that both packet-engine drivers write: per area a title line (after
// two empty lines unless it is the first area), then one "%08X %08X" line of address and word
// per word; a word that could not be read shows 0 behind "ERROR: ". And the list of area bases
// that both print. Both take the driver's area map (the grandmaster's or the probe family's,
// whose areas carry the same names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>

#include "ptpengine/engine_map.h"

namespace ptpengine {

// Reads one word of the dump; false when it could not be read.
using DumpWordReader = std::function<bool(std::uint32_t address, std::uint32_t* word)>;

// Writes one area; false when the file could not be written.
bool writeDumpArea(std::FILE* f, const char* title, const EngineArea& area, bool first, const DumpWordReader& read);

// Writes every area of the map in file order, the extended client RAM last where the map has
// one and `extended` asks for it; stops at the first area that could not be written (false).
template <class Map>
bool writeDumpAreas(std::FILE* f, const Map& map, bool extended, const DumpWordReader& read) {
  struct Area {
    const char* title;
    EngineArea area;
  };
  const Area areas[] = {
      {"COMMAND Area", map.command},
      {"RESPONSE LIMIT Area", map.responseLimit},
      {"FILTERS Area", map.filters},
      {"TEMPLATE PAGE0 Area", map.templatePage0},
      {"TEMPLATE PAGE1 Area", map.templatePage1},
      {"PROTOCOL Area", map.protocol},
      {"HASH KEYS Area", map.hashKeys},
      {"HASH TABLE Area", map.hashTable},
      {"HASH RECORD Area", map.hashRecords},
      {"SCHEDULER Area", map.scheduler},
      {"CLIENT RAM Area", map.clientRam},
  };
  bool written = true;
  for (std::size_t i = 0; i < std::size(areas) && written; ++i) {
    written = writeDumpArea(f, areas[i].title, areas[i].area, i == 0, read);
  }
  if constexpr (requires { map.extClientRam; }) {
    if (written && extended) {
      written = writeDumpArea(f, "CLIENT RAM Extended Area", map.extClientRam, false, read);
    }
  }
  return written;
}

// The start of each area on standard output, one "Name: %X" line each after the heading.
template <class Map>
void printAreaBases(const char* heading, const Map& m) {
  std::printf("%s", heading);
  std::printf("Command: %X\n", m.command.start);
  std::printf("Resp Lm: %X\n", m.responseLimit.start);
  std::printf("Filters: %X\n", m.filters.start);
  std::printf("Page__0: %X\n", m.templatePage0.start);
  std::printf("Page__1: %X\n", m.templatePage1.start);
  std::printf("Protocl: %X\n", m.protocol.start);
  std::printf("Hash Tb: %X\n", m.hashTable.start);
  std::printf("Hash Rc: %X\n", m.hashRecords.start);
  std::printf("Schedlr: %X\n", m.scheduler.start);
  std::printf("ClientR: %X\n", m.clientRam.start);
  if constexpr (requires { m.extClientRam; }) {
    std::printf("ClientE: %X\n", m.extClientRam.start);
  }
  std::fflush(stdout);
}

}  // namespace ptpengine
