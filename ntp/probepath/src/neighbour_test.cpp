#include "ntp/neighbour.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kit/hex.h"
#include "kit/ipv6.h"

namespace ntp {
namespace {

using Address = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 6>;

Address addr(const char* text) { return kit::ipv6_address(text); }

// `ip -6 neigh show dev eth2` as iproute2 prints it.
constexpr const char* kTable =
    "fe80::1 lladdr 00:11:22:33:44:55 router REACHABLE\n"
    "fe80::2 FAILED\n"
    "fd00::5 lladdr 02:aa:bb:cc:dd:ee STALE\n"
    "fd00::7 lladdr 02:aa:bb INCOMPLETE\n"
    "fd00::8 router FAILED\n"
    "fd00::8 lladdr 0a:0b:0c:0d:0e:0f DELAY\n";

TEST(NeighbourTable, MacOfTheWantedAddress) {
  struct Case {
    const char* what;
    const char* table;
    const char* wanted;
    NeighbourScan result;
    Mac mac;
  };
  const Case cases[] = {
      {"a line with lladdr gives its MAC",
       kTable,
       "fe80::1",
       NeighbourScan::kFound,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"lower-case hexadecimal", kTable, "fd00::5", NeighbourScan::kFound, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
      {"a FAILED line without lladdr gives none", kTable, "fe80::2", NeighbourScan::kNotFound, {}},
      {"fewer than six bytes give none", kTable, "fd00::7", NeighbourScan::kNotFound, {}},
      {"the search goes on past a FAILED line of the address",
       kTable,
       "fd00::8",
       NeighbourScan::kFound,
       {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"the same address written another way",
       kTable,
       "fe80:0:0::0:1",
       NeighbourScan::kFound,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"an address not in the table", kTable, "fd00::9", NeighbourScan::kNotFound, {}},
      {"an empty table", "", "fe80::1", NeighbourScan::kNotFound, {}},
      {"a line whose first word is no address ends the search",
       "garbage here\nfe80::1 lladdr 00:11:22:33:44:55\n",
       "fe80::1",
       NeighbourScan::kBadAddress,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mac mac{};
    std::string bad;
    EXPECT_EQ(scanNeighbourTable(c.table, addr(c.wanted), mac, &bad), c.result);
    EXPECT_EQ(mac, c.mac);
    if (c.result == NeighbourScan::kBadAddress) {
      EXPECT_EQ(bad, "garbage");
    }
  }
}

TEST(NeighbourTable, OnLinkWhenTheMaskedAddressesAgree) {
  const Address mask64 = addr("ffff:ffff:ffff:ffff::");
  struct Case {
    const char* destination;
    Address mask;
    int local;
  };
  const Case cases[] = {
      {"fd00::999", mask64, 1},   {"fd00::1:0:0:999", mask64, 1}, {"fd00:0:0:1::999", mask64, 0},
      {"2001:db8::5", mask64, 0}, {"2001:db8::5", Address{}, 1},  // a zero mask holds every address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(isLocalAddress(addr("fd00::111"), c.mask, addr(c.destination)), c.local);
  }
}

}  // namespace
}  // namespace ntp
