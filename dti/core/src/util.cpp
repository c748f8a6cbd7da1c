/*
 * Small C-style helpers for memory, strings and bits. The util_mstr functions share one format:
 * strings laid end to end, each with its terminator, and an empty string closing the list, so a
 * list can't hold an empty entry. Other helpers edit text in place or write to a caller's buffer,
 * and where no capacity is passed the caller must provide the room. StringCchCat builds on
 * StringCchCopy, and both report through status codes in which 0 is success.
 */
#include "dtisrv/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace dtisrv {

void util_ZeroMemory(void* p, std::size_t n) {
  if (p != nullptr) {
    std::memset(p, 0, n);
  }
}
// These wrap the C heap that util_mstrAppendStr also uses, so util_FreeMem can release a list
// grown there.
void* util_AllocMem(std::size_t n) { return std::malloc(n); }
void util_FreeMem(void* p) { std::free(p); }
void* util_realloc(void* p, std::size_t n) { return std::realloc(p, n); }

std::size_t util_mstrcount(const char* list) {
  if (list == nullptr) {
    return 0;
  }
  std::size_t n = 0;
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
    ++n;
  }
  return n;
}

// Counts the inner terminators but not the last string's own. For "ab" and "c" that is 3 + 2 - 1 =
// 4, so the closing empty string sits at offset 5.
std::size_t util_mstrlen(const char* list) {
  if (list == nullptr || *list == '\0') {
    return 0;
  }
  std::size_t len = 0;
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
    len += std::strlen(p) + 1;
  }
  return len - 1;
}

// n counts from 0. A skipped string longer than 255 characters ends the search with null, as does
// an index past the end.
const char* util_mstrFindNth(const char* list, std::size_t n) {
  if (list == nullptr) {
    return nullptr;
  }
  const char* p = list;
  for (std::size_t i = 0; i < n; ++i) {
    if (*p == '\0') {
      return nullptr;
    }
    const std::size_t len = std::strlen(p);
    if (len > 255) {
      return nullptr;
    }
    p += len + 1;
  }
  return *p != '\0' ? p : nullptr;
}

char* util_mstrAppendStr(char** list, const char* text) {
  if (list == nullptr || text == nullptr) {
    return nullptr;
  }
  // The new text starts where the old list's closing terminator was. With "ab" in the list, used
  // is 2 + 1 = 3.
  const std::size_t used = *list != nullptr && **list != '\0' ? util_mstrlen(*list) + 1 : 0;
  const std::size_t add = std::strlen(text) + 1;
  // *list must be null or come from the malloc family. On failure the old block and *list stay
  // valid; on success pointers into the old block must no longer be used.
  char* grown = static_cast<char*>(std::realloc(*list, used + add + 16));
  if (grown == nullptr) {
    return nullptr;
  }
  std::memcpy(grown + used, text, add);
  // The first of these zeros closes the list; the extra 16 bytes requested above leave room for
  // them.
  std::memset(grown + used + add, 0, 3);
  *list = grown;
  return grown;
}

void util_mstrDump(const char* list) {
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
  }
}

// Trims both ends, not just the front: with a space, "  a b  " becomes "a b". Inner occurrences
// stay.
void util_PathRemoveLeadingCharacters(char* text, char ch) {
  if (text == nullptr) {
    return;
  }
  std::size_t start = 0;
  // The test on ch stops a zero character from matching the terminator and running past the
  // string.
  while (text[start] == ch && ch != '\0') {
    ++start;
  }
  std::size_t len = std::strlen(text + start);
  std::memmove(text, text + start, len + 1);
  while (len > 0 && text[len - 1] == ch) {
    text[--len] = '\0';
  }
}
void util_PathRemoveBlanks(char* text) { util_PathRemoveLeadingCharacters(text, ' '); }
void util_PathRemoveTabs(char* text) { util_PathRemoveLeadingCharacters(text, '\t'); }

// Adds quotes whether or not the text has spaces. Returns 1 when the text is quoted on exit,
// including when it already was, and 0 for null, empty or too little room.
int util_PathQuoteSpaces(char* text, std::size_t capacity) {
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  const std::size_t len = std::strlen(text);
  if (len >= 2 && text[0] == '"' && text[len - 1] == '"') {
    return 1;
  }
  // Two quotes and the terminator need three more bytes: "ab" fits from a capacity of 5. On
  // refusal the text is unchanged.
  if (len + 3 > capacity) {
    return 0;
  }
  std::memmove(text + 1, text, len);
  text[0] = '"';
  text[len + 1] = '"';
  text[len + 2] = '\0';
  return 1;
}

int util_strncmp(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing as unsigned char places bytes from 0x80 up after ASCII, whatever the sign of plain
    // char.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) {
      return ca - cb;
    }
    if (ca == '\0') {
      break;
    }
  }
  return 0;
}

int util_strncmpi(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (std::toupper(ca) != std::toupper(cb)) {
      return ca - cb;
    }
    if (ca == '\0') {
      break;
    }
  }
  return 0;
}

int util_strcmpi(const char* a, const char* b) {
  for (std::size_t i = 0;; ++i) {
    // std::tolower is defined for unsigned char values and EOF, so a negative char must be cast
    // first. Ordering follows lower case, which places '_' before 'A'.
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb || ca == '\0') {
      return ca - cb;
    }
  }
}

// Copies the half-open range and needs end - begin + 1 bytes in out. An empty or reversed range
// gives an empty string.
void util_buildstr(const char* begin, const char* end, char* out) {
  std::size_t n = 0;
  for (const char* p = begin; p < end; ++p) {
    out[n++] = *p;
  }
  out[n] = '\0';
}

void util_buildstrbyiindex(const char* text, std::size_t from, std::size_t to, char* out) {
  util_buildstr(text + from, text + to, out);
}

char* util_itoa(int value, char* out, int base) {
  char digits[40];
  std::size_t n = 0;
  if (base == 16) {
    // Hexadecimal shows the bit pattern without a sign, so with a 32-bit int -1 gives "ffffffff".
    auto v = static_cast<unsigned>(value);
    do {
      digits[n++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v != 0);
  } else {
    const bool negative = base == 10 && value < 0;
    // Negating in unsigned arithmetic avoids signed overflow for the smallest int, whose magnitude
    // doesn't fit in an int.
    unsigned v = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) {
      digits[n++] = '-';
    }
  }
  // Digits were produced lowest first, so they are copied out backwards.
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = digits[n - 1 - i];
  }
  out[n] = '\0';
  return out;
}

// size is the buffer's capacity with the terminator. With 0 the text may not grow beyond its
// starting length.
void util_string_sub(char* text, const char* find, const char* replace, std::size_t size) {
  const std::size_t flen = std::strlen(find);
  const std::size_t rlen = std::strlen(replace);
  if (flen == 0) {
    return;
  }
  if (size == 0) {
    size = std::strlen(text) + 1;
  }
  char* p = std::strstr(text, find);
  while (p != nullptr) {
    const std::size_t len = std::strlen(text);
    // The left side is the length after this replacement, and it must stay below size to leave
    // room for the terminator. Replacements already made remain when this stops the loop.
    if (len - flen + rlen >= size) {
      return;
    }
    // The tail moves first; otherwise a longer replacement would overwrite it.
    std::memmove(p + rlen, p + flen, std::strlen(p + flen) + 1);
    std::memcpy(p, replace, rlen);
    // Searching resumes after the inserted text, so replacing "a" with "aa" still ends.
    p = std::strstr(p + rlen, find);
  }
}

// Reverses the bit order: 0x12 becomes 0x48.
std::uint8_t util_revb(std::uint8_t byte) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r = static_cast<std::uint8_t>((r << 1) | ((byte >> i) & 1));
  }
  return r;
}

// Too long a source is cut, still terminated and reported: "abcd" with count 4 leaves "abc" and
// returns kStrSafeInsufficientBuffer.
std::uint32_t StringCchCopy(char* dst, int count, const char* src) {
  if (count <= 0) {
    return kStrSafeInvalidParameter;
  }
  int i = 0;
  for (; i < count - 1 && src[i] != '\0'; ++i) {
    dst[i] = src[i];
  }
  dst[i] = '\0';
  return src[i] == '\0' ? 0 : kStrSafeInsufficientBuffer;
}

std::uint32_t StringCchCat(char* dst, int count, const char* src) {
  if (count <= 0) {
    return kStrSafeInvalidParameter;
  }
  const void* end = std::memchr(dst, '\0', static_cast<std::size_t>(count));
  if (end == nullptr) {
    return kStrSafeInvalidParameter;
  }
  const int used = static_cast<int>(static_cast<const char*>(end) - dst);
  // The terminator was found within count, so at least one character of room is left. With "ab"
  // and count 5, three remain: two characters and the terminator.
  return StringCchCopy(dst + used, count - used, src);
}

}  // namespace dtisrv
