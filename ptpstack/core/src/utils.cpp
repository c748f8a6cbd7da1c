/*
 * Small helpers for the PTP code: log2 message intervals, byte order, address comparison, owned
 * text copies and a string tokenizer. The tokenizer runs from init through repeated next calls,
 * and its state lives in the caller's struct. It walks a cursor over the caller's string without
 * changing it and copies each token into the struct's own buffer.
 */
#include "ptpstack/utils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/codec.h"

std::uint32_t logIntervalToMs(std::int8_t n) {
  if (n > 0) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the early 0.
    if (n >= 32) {
      return 0;
    }
    return 1000u * (std::uint32_t{1} << n);  // wraps in 32 bits for n >= 23
  }
  int shift = -n;
  // The shift drops fractions: n = -4 gives 1000 / 16 = 62, and from -10 down the result is 0.
  return shift >= 32 ? 0 : 1000u >> shift;
}

double logIntervalToRate(std::int8_t n) {
  if (n < -7 || n > 7) {
    return 0.0;
  }
  // 2 to the power -n, messages per second: -4 gives 16, 1 gives 0.5.
  return std::ldexp(1.0, -n);
}

std::uint64_t hton64(std::uint64_t v) {
  std::uint8_t bytes[8];
  plat::put_be64(bytes, v);
  std::uint64_t out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

// Reordering the bytes twice restores the value, so one function serves both directions.
std::uint64_t ntoh64(std::uint64_t v) { return hton64(v); }

int clockIdentityEqual(const std::uint8_t a[8], const std::uint8_t b[8]) { return std::memcmp(a, b, 8) == 0 ? 1 : 0; }

// Compares the full array, so bytes beyond a shorter address must match too.
int portAddressEqual(const PortAddress* a, const PortAddress* b) {
  return std::memcmp(a->address, b->address, sizeof a->address) == 0 ? 1 : 0;
}

PTP2_Text_T* PTP2_Text_T_new(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  auto* t = static_cast<PTP2_Text_T*>(std::malloc(sizeof(PTP2_Text_T)));
  if (t == nullptr) {
    return nullptr;
  }
  std::size_t n = std::strlen(text);
  t->text = static_cast<char*>(std::malloc(n + 1));
  if (t->text == nullptr) {
    std::free(t);
    return nullptr;
  }
  // Copies the terminator as well; textLength does not count it.
  std::memcpy(t->text, text, n + 1);
  t->textLength = static_cast<std::uint32_t>(n);
  return t;
}

void PTP2_Text_T_free(PTP2_Text_T* text) {
  if (text == nullptr) {
    return;
  }
  std::free(text->text);
  std::free(text);
}

namespace {

// Where the delimiter occurs at or after the cursor, or null. An empty delimiter never occurs
// (it would otherwise match at the terminator and walk the cursor past it).
const char* find_delimiter(const PTP2_Tokenizer_T* tok) {
  if (tok->delimiter == nullptr || tok->delimiter[0] == '\0') {
    return nullptr;
  }
  return std::strstr(tok->cursor, tok->delimiter);
}

void copy_token(PTP2_Tokenizer_T* tok, const char* from, const char* to) {
  std::size_t n = static_cast<std::size_t>(to - from);
  if (n > PTP2_TOKEN_MAX) {
    n = PTP2_TOKEN_MAX;  // cut to the buffer, never past it
  }
  std::memcpy(tok->token, from, n);
  tok->token[n] = '\0';
}

}  // namespace

// Only the pointers are kept, so string and delimiter must outlive the tokenizer.
std::uint32_t PTP2_Tokenizer_T_init(PTP2_Tokenizer_T* tok, const char* string, const char* delimiter) {
  std::size_t n = std::strlen(string);
  tok->start = string;
  tok->cursor = string;
  tok->end = string + n;
  tok->delimiter = delimiter;
  tok->token[0] = '\0';
  return static_cast<std::uint32_t>(n);
}

int PTP2_Tokenizer_T_hasMore(const PTP2_Tokenizer_T* tok) {
  return (find_delimiter(tok) != nullptr || tok->cursor < tok->end) ? 1 : 0;
}

// The result points into tok and is overwritten by the next call.
const char* PTP2_Tokenizer_T_next(PTP2_Tokenizer_T* tok) {
  const char* p = find_delimiter(tok);
  if (p != nullptr) {
    copy_token(tok, tok->cursor, p);
    tok->cursor = p + 1;
    return tok->token;
  }
  if (tok->cursor < tok->end) {
    copy_token(tok, tok->cursor, tok->end);
    tok->cursor = tok->end;
    return tok->token;
  }
  return nullptr;
}

const char* skipLeadingSpaces(const char* string) {
  const char* p = string;
  while (*p == ' ') {
    ++p;
  }
  // A string of nothing but spaces comes back from its start, not as an empty string.
  return *p == '\0' ? string : p;
}
