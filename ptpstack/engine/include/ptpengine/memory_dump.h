// The engine memory dump that both packet-engine drivers write: per area a title line (after
// two empty lines unless it is the first area), then one "%08X %08X" line of address and word
// per word; a word that could not be read shows 0 behind "ERROR: ".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "ptpengine/engine_map.h"

namespace ptpengine {

// Reads one word of the dump; false when it could not be read.
using DumpWordReader = std::function<bool(std::uint32_t address, std::uint32_t* word)>;

// Writes one area; false when the file could not be written.
bool writeDumpArea(std::FILE* f, const char* title, const EngineArea& area, bool first, const DumpWordReader& read);

}  // namespace ptpengine
