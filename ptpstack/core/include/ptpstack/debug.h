// Debug output of the PTP stack: a process-wide mask of severity and category bits, the test
// that every debug message passes first, and a printf-style print to standard output.
//
// A debug word holds a severity in bits 29-31 and one category bit in bits 0-28. Severity 7
// (0xE0000000) marks errors, which always print. Every message follows one pattern:
//
//   if (PTP2_Debug_isEnabled(word)) {
//     PTP2_Debug_setCategory(word);
//     PTP2_Debug_print("TIME: ...\n", ...);
//   }
#pragma once

#include <cstdint>

// Severities (top three bits of a debug word).
inline constexpr std::uint32_t PTP2_DEBUG_SEVERITY_MASK = 0xE0000000u;
inline constexpr std::uint32_t PTP2_DEBUG_ERROR = 0xE0000000u;    // 7: always printed
inline constexpr std::uint32_t PTP2_DEBUG_WARNING = 0x80000000u;  // 4: discarded frames, refusals
inline constexpr std::uint32_t PTP2_DEBUG_INFO = 0x40000000u;     // 2: information and traces
inline constexpr std::uint32_t PTP2_DEBUG_CATEGORY_MASK = 0x1FFFFFFFu;

// Category bits, numbered as the operator's debug command toggles them.
inline constexpr std::uint32_t PTP2_DEBUG_ENVIRONMENT = 0x1;
inline constexpr std::uint32_t PTP2_DEBUG_PORT = 0x2;
inline constexpr std::uint32_t PTP2_DEBUG_BMC = 0x4;
inline constexpr std::uint32_t PTP2_DEBUG_STATE_MACHINE = 0x8;
inline constexpr std::uint32_t PTP2_DEBUG_FRAME_ANALYSER = 0x10;
inline constexpr std::uint32_t PTP2_DEBUG_GENERAL = 0x20;
inline constexpr std::uint32_t PTP2_DEBUG_TIMER = 0x40;
inline constexpr std::uint32_t PTP2_DEBUG_HEADER = 0x80;
inline constexpr std::uint32_t PTP2_DEBUG_MESSAGES = 0x100;
inline constexpr std::uint32_t PTP2_DEBUG_MANAGEMENT = 0x200;
inline constexpr std::uint32_t PTP2_DEBUG_MULTICAST = 0x400;
inline constexpr std::uint32_t PTP2_DEBUG_PORT_ITF = 0x800;
inline constexpr std::uint32_t PTP2_DEBUG_TIMESTAMP_ITF = 0x1000;
inline constexpr std::uint32_t PTP2_DEBUG_CURRENT_DS = 0x2000;
inline constexpr std::uint32_t PTP2_DEBUG_CLOCK_ITF = 0x4000;
inline constexpr std::uint32_t PTP2_DEBUG_LOOP_CONTROL = 0x8000;
inline constexpr std::uint32_t PTP2_DEBUG_PORT_DS = 0x10000;
inline constexpr std::uint32_t PTP2_DEBUG_UNICAST = 0x20000;
inline constexpr std::uint32_t PTP2_DEBUG_REDUNDANCY = 0x40000;
inline constexpr std::uint32_t PTP2_DEBUG_REDUNDANCY_EXTRA = 0x80000;
inline constexpr std::uint32_t PTP2_DEBUG_PACKET_ENGINE = 0x100000;

// Number of named categories (bits 0 to 20).
inline constexpr unsigned PTP2_DEBUG_CATEGORY_COUNT = 21;

// The operator's name of category bit `bit` ("PTP Environment", ...); null above bit 20.
const char* PTP2_Debug_categoryName(unsigned bit);

// Longest text one print writes; a longer text is cut to this many characters.
inline constexpr unsigned PTP2_DEBUG_TEXT_MAX = 271;

void PTP2_Debug_init();
void PTP2_Debug_setMask(std::uint32_t word);
std::uint32_t PTP2_Debug_getMask();
void PTP2_Debug_toggleMask(std::uint32_t bits);
int PTP2_Debug_isEnabled(std::uint32_t word);
void PTP2_Debug_setCategory(std::uint32_t word);
std::uint32_t PTP2_Debug_getCategory();
// Writes the formatted text (at most 271 characters) to standard output as one string.
// Returns 0, or -1 when the text cannot be formatted (nothing is written then).
int PTP2_Debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The stack's message pattern in one call: test, set the category, print.
#define PTP2_DEBUG(word, ...)         \
  do {                                \
    if (PTP2_Debug_isEnabled(word)) { \
      PTP2_Debug_setCategory(word);   \
      PTP2_Debug_print(__VA_ARGS__);  \
    }                                 \
  } while (0)
