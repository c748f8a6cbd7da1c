/*
 * Checks the big-endian writer and reader against fixed byte patterns, round trips and the edges
 * of small buffers. The failure cases matter as much as the layouts: they pin down that a refused
 * field leaves its target unchanged and that the object refuses what follows. Each test builds its
 * own buffers, so no order between tests is needed.
 */
#include "platform/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace plat {
namespace {

TEST(Codec, WritesEveryWidthMostSignificantByteFirst) {
  std::array<std::uint8_t, 15> buf{};
  BeWriter w(buf);
  w.u8(0x01).u16(0x0203).u32(0x04050607).u64(0x08090A0B0C0D0E0FULL);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 15u);
  // The values were picked so that their bytes count up from 1 across all four widths; a swapped
  // byte shows as an index that does not match.
  for (std::size_t i = 0; i < buf.size(); ++i) {
    EXPECT_EQ(buf[i], i + 1) << i;
  }
  BeReader r(buf);
  std::uint8_t a;
  std::uint16_t b;
  std::uint32_t c;
  std::uint64_t d;
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(d, 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Codec, SignedFieldsKeepTheirSign) {
  std::array<std::uint8_t, 14> buf{};
  BeWriter w(buf);
  w.i16(-2).i32(-1000000).i64(-5);
  ASSERT_TRUE(w.ok());
  // -2 in 16 bits is 0xFFFE, so the high byte 0xFF comes first.
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xFE);
  BeReader r(buf);
  std::int16_t a;
  std::int32_t b;
  std::int64_t c;
  ASSERT_TRUE(r.i16(a) && r.i32(b) && r.i64(c));
  EXPECT_EQ(a, -2);
  EXPECT_EQ(b, -1000000);
  EXPECT_EQ(c, -5);
}

// A field that does not fit fails, writes nothing of itself and poisons the writer.
TEST(Codec, WriterRefusesFieldsPastTheEnd) {
  struct Case {
    std::size_t size;
    int width;
  };
  // Each buffer is one byte short of the field, the tightest case that must fail.
  for (auto c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{7, 8}}) {
    // Two extra bytes lie beyond the span given to the writer, so a write past its end would show
    // as a changed 0xEE.
    std::vector<std::uint8_t> buf(c.size + 2, 0xEE);
    BeWriter w(std::span<std::uint8_t>(buf.data(), c.size));
    switch (c.width) {
      case 1:
        w.u8(1);
        break;
      case 2:
        w.u16(1);
        break;
      case 4:
        w.u32(1);
        break;
      default:
        w.u64(1);
        break;
    }
    EXPECT_FALSE(w.ok()) << c.width;
    EXPECT_EQ(w.size(), 0u);
    for (auto b : buf) {
      EXPECT_EQ(b, 0xEE);
    }
    w.u8(1);  // still refused after the first failure
    EXPECT_EQ(w.size(), 0u);
  }
}

TEST(Codec, ReaderRefusesShortInputAndLeavesOutputUntouched) {
  std::array<std::uint8_t, 3> buf{1, 2, 3};
  BeReader r(buf);
  std::uint32_t v = 0xDEADBEEF;
  EXPECT_FALSE(r.u32(v));
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_FALSE(r.ok());
  std::uint8_t b = 0;
  EXPECT_FALSE(r.u8(b));  // poisoned
}

TEST(Codec, FixedStringsAreCutAndAlwaysTerminated) {
  struct Case {
    const char* text;
    std::size_t width;
    std::vector<std::uint8_t> bytes;
  };
  // "abcd" fills the width exactly and still loses its last letter, since the NUL needs a place.
  const Case cases[] = {
      {"ab", 4, {'a', 'b', 0, 0}},
      {"abcd", 4, {'a', 'b', 'c', 0}},
      {"abcdef", 4, {'a', 'b', 'c', 0}},
      {"", 2, {0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(c.width);
    BeWriter w(buf);
    w.fixed_string(c.text, c.width);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(buf, c.bytes) << c.text;
  }
  std::array<std::uint8_t, 4> full{'w', 'x', 'y', 'z'};
  BeReader r(full);
  std::string s;
  ASSERT_TRUE(r.fixed_string(4, s));
  EXPECT_EQ(s, "wxyz");  // a field without NUL ends at the field's end
}

TEST(Codec, CStringNeedsItsTerminatorWithinBounds) {
  std::array<std::uint8_t, 6> buf{'a', 'b', 0, 'c', 'd', 'e'};
  BeReader r(buf);
  std::string s;
  ASSERT_TRUE(r.cstring(s));
  EXPECT_EQ(s, "ab");
  EXPECT_FALSE(r.cstring(s));  // "cde" has no NUL before the end
  BeReader limited(buf);
  // With a limit of 1 the search covers two bytes, 'a' and 'b', and stops short of the NUL at
  // index 2.
  EXPECT_FALSE(limited.cstring(s, 1));  // "ab" is longer than 1
  std::array<std::uint8_t, 3> out{};
  BeWriter w(out);
  // Three letters and their NUL need four bytes, one more than the buffer has.
  EXPECT_FALSE(w.cstring("abc").ok());
  BeWriter w2(out);
  EXPECT_TRUE(w2.cstring("ab").ok());
}

TEST(Codec, PatchesAtOffsetsStayInBounds) {
  std::array<std::uint8_t, 4> buf{};
  BeWriter w(buf);
  EXPECT_TRUE(w.u16_at(2, 0xABCD));
  EXPECT_FALSE(w.u16_at(3, 1));
  EXPECT_FALSE(w.u32_at(1, 1));
  // An offset this large would wrap round to a small number if the check added the field's width
  // to it.
  EXPECT_FALSE(w.u32_at(SIZE_MAX, 1));
  EXPECT_EQ(buf[2], 0xAB);
  EXPECT_EQ(buf[3], 0xCD);
}

}  // namespace
}  // namespace plat
