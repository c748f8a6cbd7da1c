/*
 * Checks the string helpers against fixed inputs and exact results, mostly at the edges: buffers
 * one byte too small, zero and negative counts, null and empty strings. Where one call is tried
 * with many values, a table of cases drives a loop. The tests share no state, so they can run
 * alone or in any order.
 */
#include "dtisrv/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dtisrv {
namespace {

// Copy and append cut the text to fit and still end it with a zero byte: count 4 leaves "abc" of
// "abcdef" and reports the short buffer. The count covers the whole buffer, not the room left, so
// "ab" plus "cdef" at count 6 keeps five characters.
TEST(Util, BoundedCopyAndAppend) {
  const struct {
    const char* start;  // the destination's text before (nullptr: copy)
    int count;
    const char* src;
    const char* result;
    std::uint32_t status;
  } cases[] = {
      {nullptr, 4, "abcdef", "abc", kStrSafeInsufficientBuffer},
      {nullptr, 7, "abcdef", "abcdef", 0},
      {nullptr, 1, "abcdef", "", kStrSafeInsufficientBuffer},
      {nullptr, 0, "abcdef", "x", kStrSafeInvalidParameter},
      {nullptr, -3, "abcdef", "x", kStrSafeInvalidParameter},
      {"ab", 6, "cdef", "abcde", kStrSafeInsufficientBuffer},
      {"ab", 8, "cdef", "abcdef", 0},
  };
  for (const auto& c : cases) {
    // The "x" shows whether a refused call touched the buffer: for counts 0 and -3 it must still
    // be there.
    char buf[16] = "x";
    std::uint32_t st;
    if (c.start == nullptr) {
      st = StringCchCopy(buf, c.count, c.src);
    } else {
      std::strcpy(buf, c.start);
      st = StringCchCat(buf, c.count, c.src);
    }
    EXPECT_EQ(st, c.status) << c.src << " " << c.count;
    EXPECT_STREQ(buf, c.result) << c.src << " " << c.count;
  }
  char full[4] = {'a', 'b', 'c', 'd'};  // no zero byte within its count
  EXPECT_EQ(StringCchCat(full, 4, "e"), kStrSafeInvalidParameter);
}

TEST(Util, MultiStrings) {
  char* list = nullptr;
  // The append takes the address of the pointer because the list starts as null and the call has
  // to store the new block there.
  ASSERT_NE(util_mstrAppendStr(&list, "one"), nullptr);
  ASSERT_NE(util_mstrAppendStr(&list, "two"), nullptr);
  ASSERT_NE(util_mstrAppendStr(&list, "three"), nullptr);
  EXPECT_EQ(util_mstrcount(list), 3u);
  EXPECT_EQ(util_mstrlen(list), 13u);  // "one\0two\0three" and its zero bytes, less 1
  EXPECT_STREQ(util_mstrFindNth(list, 2), "three");
  EXPECT_EQ(util_mstrFindNth(list, 3), nullptr);
  util_mstrDump(list);
  util_FreeMem(list);
  EXPECT_EQ(util_mstrcount(nullptr), 0u);
  EXPECT_EQ(util_mstrlen(""), 0u);
  std::string longer(300, 'a');
  longer.push_back('\0');
  longer += "b";
  longer.push_back('\0');
  longer.push_back('\0');
  EXPECT_EQ(util_mstrFindNth(longer.data(), 1), nullptr);  // a string before it is over 255
}

TEST(Util, TrimQuoteCompareConvert) {
  char t[32] = "  path  ";
  util_PathRemoveBlanks(t);
  EXPECT_STREQ(t, "path");
  char tabs[32] = "\t\tx\ty\t";
  util_PathRemoveTabs(tabs);
  EXPECT_STREQ(tabs, "x\ty");

  const struct {
    const char* text;
    std::size_t capacity;
    int result;
    const char* after;
  } quotes[] = {
      {"a b", 6, 1, "\"a b\""},
      {"a b", 5, 0, "a b"},  // no room for the quotes and the zero byte
      {"\"a b\"", 6, 1, "\"a b\""},
      {"", 8, 0, ""},
  };
  // Quoting adds two characters, so "a b" needs 3 + 2 + 1 = 6 bytes. Text already in quotes counts
  // as success and stays as it is.
  for (const auto& q : quotes) {
    char buf[16];
    std::strcpy(buf, q.text);
    EXPECT_EQ(util_PathQuoteSpaces(buf, q.capacity), q.result) << q.text;
    EXPECT_STREQ(buf, q.after);
  }
  EXPECT_EQ(util_PathQuoteSpaces(nullptr, 4), 0);

  EXPECT_EQ(util_strncmp("abc", "abd", 2), 0);
  EXPECT_LT(util_strncmp("abc", "abd", 3), 0);
  EXPECT_EQ(util_strncmpi("ABc", "abC", 3), 0);
  EXPECT_EQ(util_strncmpi("a", "c", 1), 'a' - 'c');
  EXPECT_EQ(util_strcmpi("Hello", "hELLO"), 0);
  EXPECT_GT(util_strcmpi("b", "A"), 0);

  char out[40];
  const struct {
    int value;
    int base;
    const char* text;
  } itoa_cases[] = {{255, 16, "ff"}, {-1, 16, "ffffffff"}, {-42, 10, "-42"}, {0, 10, "0"}, {1234, 8, "1234"}};
  for (const auto& c : itoa_cases) {
    EXPECT_STREQ(util_itoa(c.value, out, c.base), c.text);
  }
  // The start index is included and the end index is not: 1 to 4 takes characters 1, 2 and 3.
  util_buildstrbyiindex("abcdef", 1, 4, out);
  EXPECT_STREQ(out, "bcd");
  EXPECT_EQ(util_revb(0x01), 0x80);
  // The bit order is mirrored: 1010 0000 becomes 0000 0101.
  EXPECT_EQ(util_revb(0xA0), 0x05);

  char sub[16] = "a-b-c";
  util_string_sub(sub, "-", "--", sizeof sub);
  EXPECT_STREQ(sub, "a--b--c");
  char tight[8] = "a-b-c";
  util_string_sub(tight, "-", "--", 7);  // the second replacement would reach 7
  EXPECT_STREQ(tight, "a--b-c");
  char same[8] = "xyx";
  // A replacement of equal length does not grow the text, so even size 0 lets it through.
  util_string_sub(same, "x", "z", 0);
  EXPECT_STREQ(same, "zyz");
}

}  // namespace
}  // namespace dtisrv
