#include "svc/inet_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace svc {
namespace {

TEST(InetChecksum, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint16_t sum;
  };
  const Case cases[] = {
      {{0x01, 0x02, 0x03}, 0xFBFD},  // odd last byte is a high byte
      {{}, 0xFFFF},
      {{0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},                          // the carry folds back
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220D},  // carries folded twice
      {{0x61, 0x62, 0x63}, 0x3B9D},                                // the odd byte counts as 0x6300
      {{0xFF, 0xFF}, 0x0000},
      {{0x80}, 0x7FFF},
      {{0x01}, 0xFEFF},
      // An IPv4 header.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
       0xB861},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inetChecksum(c.bytes), c.sum);
  }
  std::uint8_t echo[192] = {8};  // the probe's ICMP echo request before its checksum
  EXPECT_EQ(inetChecksum(echo), 0xF7FF);
}

TEST(InetChecksum, ABufferCarryingItsOwnChecksumSumsToZero) {
  std::vector<std::uint8_t> msg = {0x80, 0x00, 0x00, 0x00, 0x12, 0x34, 0xBE, 0xEF, 0x55};
  const std::uint16_t sum = inetChecksum(msg);
  msg[2] = static_cast<std::uint8_t>(sum >> 8);
  msg[3] = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(inetChecksum(msg), 0);
}

}  // namespace
}  // namespace svc
