/*
 * Checks the byte form of todd messages and replies against fixed hex texts. Requests are encoded
 * and compared; replies are decoded, encoded again and compared, so one row covers both
 * directions. Everything runs in memory, with no daemon or socket.
 */
#include "korv_clock_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kit/hex.h"

namespace todd_wire {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// Runs an encoder on a 16-byte buffer and gives the bytes it wrote as hex. An encoder returns the
// count it wrote, with 0 meaning refusal; that becomes a text no row can equal.
std::string encoded(const std::function<std::size_t(std::span<std::uint8_t>)>& encode) {
  std::array<std::uint8_t, 16> out{};
  const std::size_t n = encode(out);
  return n == 0 ? std::string("<refused>") : hex_text(std::span(out).first(n));
}

TEST(ToddWire, MessagesGoldenBytes) {
  struct Row {
    const char* name;
    std::function<std::size_t(std::span<std::uint8_t>)> encode;
    const char* bytes;
  };
  // Numbers go out high byte first and -1 as FF; 0x69 is command 105 and 0x25 is 37.
  const Row rows[] = {
      {"query", [](auto out) { return encode_query(kGetSysTime, out); }, "02 02"},
      {"byte pair", [](auto out) { return encode_byte_pair(kForwardLeapSec, 37, 1, out); }, "69 04 25 01"},
      {"correction",
       [](auto out) {
         return encode_correction(LeapCorrection{-1, 2, 0x5A0B1C00}, out);
       },
       "08 08 FF 02 5A 0B 1C 00"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encoded(row.encode), row.bytes) << row.name;
  }
  std::uint8_t command = 0;
  std::uint8_t argument = 0;
  ASSERT_TRUE(decode_first_argument(hex_bytes("01 04 03 00"), command, argument));
  EXPECT_EQ(command, kSetTodSource);
  EXPECT_EQ(argument, 3);
  // A bare query has two bytes and so no argument to decode.
  EXPECT_FALSE(decode_first_argument(hex_bytes("09 02"), command, argument));
}

// Each reply: its bytes, and the bytes of what decoding them gives, encoded again; one byte
// fewer is not a reply.
TEST(ToddWire, RepliesGoldenBytesBothWays) {
  struct Row {
    const char* name;
    const char* bytes;
    // Gives an empty text when decoding fails, which stays distinct from the text for a refused
    // encoding.
    std::function<std::string(std::span<const std::uint8_t>)> decode_encode;
  };
  // The holdover bytes 00 01 51 80 are 86400, and FF in the correction reply stands for -1.
  const Row rows[] = {
      {"source", "00 04 03 00",
       [](auto in) {
         std::uint8_t s = 0;
         return decode_source_reply(in, s) ? encoded([&](auto out) { return encode_source_reply(s, out); }) : "";
       }},
      {"time", "02 0C 5A 0B 1C 00 01 00",
       [](auto in) {
         TimeReply t;
         return decode_time_reply(in, t) ? encoded([&](auto out) { return encode_time_reply(t, out); }) : "";
       }},
      {"leap", "05 04 25 01",
       [](auto in) {
         LeapReply l;
         return decode_leap_reply(in, l) ? encoded([&](auto out) { return encode_leap_reply(l, out); }) : "";
       }},
      {"correction", "07 08 FF 00 5A 0B 1C 00",
       [](auto in) {
         CorrectionReply c;
         return decode_correction_reply(in, c) ? encoded([&](auto out) { return encode_correction_reply(c, out); })
                                               : "";
       }},
      {"holdover", "0B 06 00 01 51 80",
       [](auto in) {
         std::uint32_t h = 0;
         return decode_holdover_reply(in, h) ? encoded([&](auto out) { return encode_holdover_reply(h, out); }) : "";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> bytes = hex_bytes(row.bytes);
    EXPECT_EQ(row.decode_encode(bytes), row.bytes);
    bytes.pop_back();
    EXPECT_EQ(row.decode_encode(bytes), "");
  }
}

}  // namespace
}  // namespace todd_wire
