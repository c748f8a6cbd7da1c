/*
 * Runs the on-link test over a table of destinations, all against the own address fd00::111.
 */
#include "ntp/neighbour.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kit/ipv6.h"

namespace ntp {
namespace {

using Address = std::array<std::uint8_t, 16>;

using kit::ipv6_address;

TEST(NeighbourTable, OnLinkWhenTheMaskedAddressesAgree) {
  const Address mask64 = ipv6_address("ffff:ffff:ffff:ffff::");
  struct Case {
    const char* destination;
    Address mask;
    int local;
  };
  // fd00::1:0:0:999 has its 1 in the fifth group, past the 64 mask bits, so it is local;
  // fd00:0:0:1::999 has it in the fourth.
  const Case cases[] = {
      {"fd00::999", mask64, 1},   {"fd00::1:0:0:999", mask64, 1}, {"fd00:0:0:1::999", mask64, 0},
      {"2001:db8::5", mask64, 0}, {"2001:db8::5", Address{}, 1},  // a zero mask holds every address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(isLocalAddress(ipv6_address("fd00::111"), c.mask, ipv6_address(c.destination)), c.local);
  }
}

}  // namespace
}  // namespace ntp
