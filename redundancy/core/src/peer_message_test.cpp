/*
 * Pins the byte layout of peer messages and what the decoder accepts. Literal hex strings are the
 * reference, so an encoder and decoder that changed together would still fail. The second test
 * also feeds in malformed input and checks that the output stays as it was.
 */
#include "redundancy/peer_message.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kit/hex.h"

namespace hsbd {
namespace {

// Each row is encoded and compared, then decoded from the literal bytes, not from the encoder's
// output. Mask 0x1050 with flags 3 must give 16 bytes, a transfer message 10.
TEST(PeerMessage, GoldenBytesBothWays) {
  struct Case {
    PeerMessage msg;
    const char* hex;
  };
  // clang-format off
  const Case cases[] = {
      {{.type = 0, .mask = 0x00001050, .flags = 3}, "0001 0000 0008 0000 00001050 0003 0000"},
      {{.type = 1, .port = 1}, "0001 0001 0000 0000 01 00"},
      {{.type = 2, .port = 0, .result = 2}, "0001 0002 0000 0000 00 02"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> want = kit::hex_bytes(c.hex);
    std::array<std::uint8_t, 32> out{};
    const std::size_t n = encode_peer_message(c.msg, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), want) << c.hex;
    PeerMessage back;
    ASSERT_TRUE(decode_peer_message(want, back)) << c.hex;
    EXPECT_EQ(back.type, c.msg.type);
    EXPECT_EQ(back.mask, c.msg.mask);
    EXPECT_EQ(back.flags, c.msg.flags);
    EXPECT_EQ(back.port, c.msg.port);
    EXPECT_EQ(back.result, c.msg.result);
  }
}

TEST(PeerMessage, ReceiverTakesAnyMarkerAndLengthButRefusesWhatItCannotUse) {
  struct Case {
    const char* hex;
    bool taken;
  };
  // clang-format off
  const Case cases[] = {
      {"0007 0000 1234 ffff 00000040 0001 ffff", true},   // marker, length and unused ignored
      {"0001 0000 0008 0000 00000040 0001 0000 aabb", true},  // longer than needed
      {"0001 0000 0008 0000 00000040 0001 00", false},   // heartbeat of 15 bytes
      {"0001 0002 0000 0000 01", false},                 // reply of 9 bytes
      {"0001 0001 0000 0000 02 00", false},              // port 2
      {"0001 0002 0000 0000 ff 00", false},              // port 255
      {"0001 0003 0000 0000 00 00 0000 0000", false},    // unknown type
      {"0001 0000 0008", false},                         // short header
      {"", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Type 9 and mask 0xAAAA occur in no row, so finding them afterwards shows that a refused
    // message wrote nothing, even where the header had already been read.
    PeerMessage m{.type = 9, .mask = 0xAAAA};
    EXPECT_EQ(decode_peer_message(kit::hex_bytes(c.hex), m), c.taken) << c.hex;
    if (!c.taken) {
      EXPECT_EQ(m.type, 9) << c.hex;
      EXPECT_EQ(m.mask, 0xAAAAu) << c.hex;
    }
  }
}

}  // namespace
}  // namespace hsbd
