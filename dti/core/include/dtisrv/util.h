// dtisrv's string and memory utilities: multi-strings (strings each ended by a zero byte, the
// list ended by an empty string), path trimming and quoting, comparisons, conversions and the
// bounded copies StringCchCopy and StringCchCat.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dtisrv {

inline constexpr std::uint32_t kStrSafeInsufficientBuffer = 0x8007007A;  // the text was cut
inline constexpr std::uint32_t kStrSafeInvalidParameter = 0x80070057;

void util_ZeroMemory(void* p, std::size_t n);
void* util_AllocMem(std::size_t n);
void util_FreeMem(void* p);
void* util_realloc(void* p, std::size_t n);

std::size_t util_mstrcount(const char* list);
std::size_t util_mstrlen(const char* list);
const char* util_mstrFindNth(const char* list, std::size_t n);
// Appends text (the list grown with 16 spare bytes, allocated when null) and ends the list
// with three zero bytes; the list, or null when it could not grow (the old one is then kept).
char* util_mstrAppendStr(char** list, const char* text);
void util_mstrDump(const char* list);

void util_PathRemoveLeadingCharacters(char* text, char ch);
void util_PathRemoveBlanks(char* text);
void util_PathRemoveTabs(char* text);
// Encloses the text in double quotes in place when it fits in capacity bytes (with its zero
// byte): 1 when quoted or already quoted, 0 for null, empty or no room.
int util_PathQuoteSpaces(char* text, std::size_t capacity);

int util_strncmp(const char* a, const char* b, std::size_t n);
int util_strncmpi(const char* a, const char* b, std::size_t n);
int util_strcmpi(const char* a, const char* b);
void util_buildstr(const char* begin, const char* end, char* out);
void util_buildstrbyiindex(const char* text, std::size_t from, std::size_t to, char* out);
char* util_itoa(int value, char* out, int base);
// Replaces every occurrence of find by replace in place while the result stays below size
// (0: the text's length + 1); stops at the first replacement that would not fit.
void util_string_sub(char* text, const char* find, const char* replace, std::size_t size);
std::uint8_t util_revb(std::uint8_t byte);

std::uint32_t StringCchCopy(char* dst, int count, const char* src);
std::uint32_t StringCchCat(char* dst, int count, const char* src);

}  // namespace dtisrv
