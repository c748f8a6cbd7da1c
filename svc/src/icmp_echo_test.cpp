/*
 * Checks the echo request builders against fixed bytes and field by field, then the refusal of a
 * buffer shorter than the header.
 */
#include "svc/icmp_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "platform/codec.h"
#include "svc/inet_checksum.h"

namespace svc {
namespace {

// Both checksums can be worked by hand: 0x8000 + 0x1234 + 0x0001 is 0x9235, whose complement is
// 0x6DCA, and 0x0800 alone gives 0xF7FF.
TEST(EchoRequest, GoldenBytes) {
  // ICMPv6: type 128, code 0, checksum, identifier 0x1234, sequence 1, 64 zero bytes.
  const std::vector<std::uint8_t> v6 = kit::hex_bytes("80 00 6D CA 12 34 00 01" + std::string(128, '0'));
  const auto request = buildIcmpv6EchoRequest(0x1234, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()), v6);
  // ICMP: type 8, identifier and sequence 0, 184 zero bytes.
  const std::vector<std::uint8_t> v4 = kit::hex_bytes("08 00 F7 FF 00 00 00 00" + std::string(368, '0'));
  const auto probe = buildIcmpEchoRequest(0, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(probe.begin(), probe.end()), v4);
}

TEST(EchoRequest, CarriesIdentifierSequenceAndAChecksumThatSumsToZero) {
  const auto msg = buildIcmpv6EchoRequest(0x1234, 0xBEEF);
  EXPECT_EQ(msg[0], 128);
  EXPECT_EQ(msg[1], 0);
  EXPECT_EQ(plat::get_be16(&msg[4]), 0x1234);
  EXPECT_EQ(plat::get_be16(&msg[6]), 0xBEEF);
  EXPECT_TRUE(std::all_of(msg.begin() + 8, msg.end(), [](std::uint8_t b) { return b == 0; }));
  // With its checksum in place the message sums to 0xFFFF, so the complement is 0.
  EXPECT_EQ(inetChecksum(msg), 0);
}

TEST(EchoRequest, AShortBufferStaysUntouched) {
  // One byte short of the header, and filled with 0xAA so that a stray write would show.
  std::vector<std::uint8_t> out(kEchoHeaderBytes - 1, 0xAA);
  EXPECT_FALSE(buildEchoRequest(kIcmpEchoRequestType, 1, 2, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(kEchoHeaderBytes - 1, 0xAA));
}

}  // namespace
}  // namespace svc
