// Small utilities of the PTP stack: log message intervals, 64-bit byte order, identity and
// address comparison, the counted PTPText object, and the tokenizer with which the daemon's
// operator command language splits its input.
//
// The absolute value of a signed 64-bit number is the standard library's std::llabs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ptpstack/message.h"

// Milliseconds of a log2 interval: 1000 x 2^n (32-bit, wrapping for n >= 23; 0 for n >= 32),
// or 1000 / 2^-n truncated for n <= 0.
std::uint32_t logIntervalToMs(std::int8_t n);
// Messages per second, 2^-n, for -7 <= n <= 7; 0.0 outside.
double logIntervalToRate(std::int8_t n);
// The value whose bytes in host memory are the big-endian form of v (identity on the card).
std::uint64_t hton64(std::uint64_t v);
std::uint64_t ntoh64(std::uint64_t v);
// 1 when all 8 octets are equal.
int clockIdentityEqual(const std::uint8_t a[8], const std::uint8_t b[8]);
// 1 when the 16 address octets are equal (protocol and length are not compared).
int portAddressEqual(const PortAddress* a, const PortAddress* b);

struct PTP2_Text_T {
  std::uint32_t textLength;  // characters, without the terminator
  char* text;                // owned copy, NUL-terminated
};

// A copy of the text; null for a null text or when allocation fails.
PTP2_Text_T* PTP2_Text_T_new(const char* text);
void PTP2_Text_T_free(PTP2_Text_T* text);

// Longest token a tokenizer returns; a longer token is cut to this many characters.
inline constexpr std::size_t PTP2_TOKEN_MAX = 50;

struct PTP2_Tokenizer_T {
  const char* start;
  const char* cursor;  // where the next token begins
  const char* end;     // the string's terminator
  const char* delimiter;
  char token[PTP2_TOKEN_MAX + 1];
};

// Sets the tokenizer on a caller's string (which must outlive it); returns the string's length.
std::uint32_t PTP2_Tokenizer_T_init(PTP2_Tokenizer_T* tok, const char* string, const char* delimiter);
int PTP2_Tokenizer_T_hasMore(const PTP2_Tokenizer_T* tok);
// The next token (in the tokenizer's own buffer, overwritten by the next call), or null.
const char* PTP2_Tokenizer_T_next(PTP2_Tokenizer_T* tok);
// The first character that is not a blank (32); the string itself when it is empty or all blanks.
const char* skipLeadingSpaces(const char* string);
