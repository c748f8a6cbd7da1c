/*
 * Checks the byte layout of the rcom messages without sockets, by encoding and decoding fixed
 * values. A table pairs each message's value with its exact bytes, and two tests walk that table:
 * one demands the same bytes in both directions, the other a refusal when the size is off by one.
 * A last test covers the raw message and encodes that must be refused.
 */
#include "korv_rcom_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kit/hex.h"

namespace rcom_wire {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// Each message: its exact bytes, what encoding its value gives, and the value that decoding the
// bytes gives back, encoded again ("" when the decode refused).
struct Golden {
  const char* name;
  std::string bytes;
  std::function<std::size_t(std::span<std::uint8_t>)> encode;
  std::function<std::string(std::span<const std::uint8_t>)> decode_encode;
};

// An encoder reports refusal by returning 0, which becomes a text that no hex dump can equal. The
// 256-byte buffer exceeds the longest message here, the 106-byte file request, so lack of room is
// never the cause.
std::string encoded(const std::function<std::size_t(std::span<std::uint8_t>)>& encode) {
  std::array<std::uint8_t, 256> out{};
  const std::size_t n = encode(out);
  return n == 0 ? std::string("<refused>") : hex_text(std::span(out).first(n));
}

// The encode lambdas capture the values by copy because they run after this function has returned.
std::vector<Golden> messages() {
  // The trailing 0 is the value field, which a GET does not send: its message stops after index 2.
  const ValueRequest get{kTypeGet, 0x00012305, 34, 1, -2, 0};
  const ValueRequest set{kTypeSet, 0x00012306, 9, 0, 0, 0xA0B0C0D0};
  // The path has 20 characters, which leaves 80 of the field's 100 bytes to be zero.
  const FileRequest file{0x00012307, "/active/appl/rte.bin"};
  // The status -1000100 is FF F0 BD 5C in two's complement, most significant byte first.
  const GetReply get_reply{0x00012305, 34, 1, -2, -1000100, 0x01020304};
  const StatusReply set_reply{kTypeSet, 0x00012306, -5};
  return {
      {"GET request", "00 66 00 01 23 05 00 22 00 01 FF FE", [=](auto out) { return encode_value_request(get, out); },
       [](auto in) {
         ValueRequest q;
         return decode_value_request(in, q) ? encoded([&](auto out) { return encode_value_request(q, out); }) : "";
       }},
      {"SET request", "00 67 00 01 23 06 00 09 00 00 00 00 A0 B0 C0 D0",
       [=](auto out) { return encode_value_request(set, out); },
       [](auto in) {
         // The same decoder serves GET and SET; the type word decides whether 12 or 16 bytes are
         // right.
         ValueRequest q;
         return decode_value_request(in, q) ? encoded([&](auto out) { return encode_value_request(q, out); }) : "";
       }},
      // The path and its field's 80 NUL bytes.
      {"file request",
       "00 69 00 01 23 07 " + hex_text(std::vector<std::uint8_t>(file.path.begin(), file.path.end())) + " " +
           hex_text(std::vector<std::uint8_t>(80, 0)),
       [=](auto out) { return encode_file_request(file, out); },
       [](auto in) {
         FileRequest f;
         return decode_file_request(in, f) ? encoded([&](auto out) { return encode_file_request(f, out); }) : "";
       }},
      {"GET reply", "00 66 00 01 23 05 00 22 00 01 FF FE FF F0 BD 5C 01 02 03 04",
       [=](auto out) { return encode_get_reply(get_reply, out); },
       [](auto in) {
         GetReply g;
         return decode_get_reply(in, g) ? encoded([&](auto out) { return encode_get_reply(g, out); }) : "";
       }},
      {"SET reply", "00 67 00 01 23 06 FF FF FF FB", [=](auto out) { return encode_status_reply(set_reply, out); },
       [](auto in) {
         StatusReply s;
         return decode_status_reply(in, s) ? encoded([&](auto out) { return encode_status_reply(s, out); }) : "";
       }},
  };
}

TEST(RcomWire, GoldenBytesBothWays) {
  for (const Golden& g : messages()) {
    SCOPED_TRACE(g.name);
    const std::vector<std::uint8_t> bytes = hex_bytes(g.bytes);
    EXPECT_EQ(encoded(g.encode), hex_text(bytes));
    EXPECT_EQ(g.decode_encode(bytes), hex_text(bytes));
  }
}

// A message one byte short or one byte long is not that message.
TEST(RcomWire, OtherSizesAreRefused) {
  for (const Golden& g : messages()) {
    SCOPED_TRACE(g.name);
    std::vector<std::uint8_t> bytes = hex_bytes(g.bytes);
    bytes.push_back(0);
    EXPECT_EQ(g.decode_encode(bytes), "");
    // One byte was added above, so dropping two leaves the message one byte short.
    bytes.resize(bytes.size() - 2);
    EXPECT_EQ(g.decode_encode(bytes), "");
  }
}

TEST(RcomWire, RawMessageAndRefusedEncodes) {
  const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(encoded([&](auto out) { return encode_msg_request(MsgRequest{1, data}, out); }), "00 68 00 03 01 AA BB CC");
  // A path that leaves no room for its terminator, and a buffer too small for the message.
  EXPECT_EQ(encoded([](auto out) {
              return encode_file_request(FileRequest{1, std::string(100, 'p')}, out);
            }),
            "<refused>");
  // One byte less than a GET request needs; the encoder must return 0 instead of a partial length.
  std::array<std::uint8_t, kGetRequestSize - 1> small{};
  EXPECT_EQ(encode_value_request(ValueRequest{}, small), 0u);
}

}  // namespace
}  // namespace rcom_wire
