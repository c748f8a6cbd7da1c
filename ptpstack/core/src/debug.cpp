#include "ptpstack/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Plain process-wide words in the original design; atomics keep concurrent readers (the
// dispatcher, the receive thread, the keyboard thread) free of data races. A stale read only
// changes which messages appear.
std::atomic<std::uint32_t> debug_mask{0};
std::atomic<std::uint32_t> current_category{0};

constexpr const char* kCategoryNames[PTP2_DEBUG_CATEGORY_COUNT] = {
    "PTP Environment",   "PTP PORT",           "PTP BMC Algorithm", "PTP State Machine", "PTP Frame Analyser",
    "PTP General Infos", "PTP Timer",          "PTP Header",        "PTP PTP Messages",  "PTP Managemnet",
    "PTP Multicast",     "PTP Port Interface", "PTP Timestamp ITF", "PTP Current DS",    "PTP Clock ITF",
    "PTP Loopcontrol",   "PTP Port DS",        "PTP Unicast",       "PTP Redundancy",    "PTP Redundancy Extra",
    "PTP Packet Engine",
};

}  // namespace

const char* PTP2_Debug_categoryName(unsigned bit) {
  return bit < PTP2_DEBUG_CATEGORY_COUNT ? kCategoryNames[bit] : nullptr;
}

void PTP2_Debug_init() { current_category.store(0, std::memory_order_relaxed); }

void PTP2_Debug_setMask(std::uint32_t word) { debug_mask.store(word, std::memory_order_relaxed); }

std::uint32_t PTP2_Debug_getMask() { return debug_mask.load(std::memory_order_relaxed); }

void PTP2_Debug_toggleMask(std::uint32_t bits) { debug_mask.fetch_xor(bits, std::memory_order_relaxed); }

int PTP2_Debug_isEnabled(std::uint32_t word) {
  if ((word & PTP2_DEBUG_SEVERITY_MASK) == PTP2_DEBUG_ERROR) {
    return 1;
  }
  std::uint32_t mask = debug_mask.load(std::memory_order_relaxed);
  if ((word & PTP2_DEBUG_SEVERITY_MASK) < (mask & PTP2_DEBUG_SEVERITY_MASK)) {
    return 0;
  }
  return (word & mask & PTP2_DEBUG_CATEGORY_MASK) != 0 ? 1 : 0;
}

void PTP2_Debug_setCategory(std::uint32_t word) { current_category.store(word, std::memory_order_relaxed); }

std::uint32_t PTP2_Debug_getCategory() { return current_category.load(std::memory_order_relaxed); }

int PTP2_Debug_print(const char* format, ...) {
  // 271 characters and the terminator; vsnprintf cuts a longer text to the buffer.
  char text[PTP2_DEBUG_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    return -1;
  }
  std::fputs(text, stdout);
  return 0;
}
