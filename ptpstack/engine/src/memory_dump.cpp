/*
 * Prints one engine memory area as text, one line per 32-bit word; a failed read becomes an ERROR
 * line with value zero, and only a failed print returns false.
 */
#include "ptpengine/memory_dump.h"

namespace ptpengine {

bool writeDumpArea(std::FILE* f, const char* title, const EngineArea& area, bool first, const DumpWordReader& read) {
  if (std::fprintf(f, first ? "%s\n" : "\n\n%s\n", title) < 0) {
    return false;
  }
  for (std::uint32_t a = area.start; a < area.end; a += 4) {
    std::uint32_t word = 0;
    const bool failed = !read(a, &word);
    if (std::fprintf(f, "%s%08X %08X\n", failed ? "ERROR: " : "", a, failed ? 0u : word) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace ptpengine
