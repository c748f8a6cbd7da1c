/*
 * Runs the table scan and the subnet comparison on fixed text, without running a command. Two
 * sample tables and some single-purpose lines feed the scan; each case gives the wanted address,
 * the expected result and the expected MAC. The subnet cases keep one address fixed and vary the
 * mask and the target.
 */
#include "svc/neighbour_table.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kit/ipv6.h"

namespace svc {
namespace {

using Mac = std::array<std::uint8_t, 6>;

// `ip -6 neigh show dev eth2` as iproute2 prints it.
constexpr const char* kTable =
    "fe80::1 lladdr 00:11:22:33:44:55 router REACHABLE\n"
    "fe80::2 FAILED\n"
    "fd00::5 lladdr 02:aa:bb:cc:dd:ee STALE\n"
    "fd00::7 lladdr 02:aa:bb INCOMPLETE\n"
    "fd00::8 router FAILED\n"
    "fd00::8 lladdr 0a:0b:0c:0d:0e:0f DELAY\n";

// The same as a host prints it: resolved, failed and incomplete entries, a router, a link-local
// neighbour, short and mixed-case fields.
constexpr const char* kHostTable =
    "fd00::1 lladdr 52:54:0:a:b:c router REACHABLE\n"
    "fd00::20 lladdr 02:aa:BB:cc:00:01 STALE\n"
    "fd00::21 FAILED\n"
    "fd00::22 INCOMPLETE\n"
    "fe80::1 lladdr 02:00:00:00:00:fe router STALE\n";

TEST(NeighbourTable, MacOfTheWantedAddress) {
  struct Case {
    // Names the case in the trace of a failed check.
    const char* what;
    const char* table;
    const char* wanted;
    NeighbourScan result;
    // All zero where no MAC is expected, which proves that the scan left the caller's array alone.
    Mac mac;
  };
  // The fd00::7 line is passed over for its INCOMPLETE state before its bytes are read; the
  // five-field and "zz" rows are the ones that reach the byte reading and end it at 5 and 0. The
  // fd00::10 row shares its leading text with the wanted fd00::1, so it would match if addresses
  // were compared as text prefixes. In both garbage rows a good line follows, which shows that the
  // scan stops and does not skip.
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
      {"one-digit fields", kHostTable, "fd00::1", NeighbourScan::kFound, {0x52, 0x54, 0x00, 0x0a, 0x0b, 0x0c}},
      {"mixed case", kHostTable, "fd00::20", NeighbourScan::kFound, {0x02, 0xaa, 0xbb, 0xcc, 0x00, 0x01}},
      {"a link-local router", kHostTable, "fe80::1", NeighbourScan::kFound, {0x02, 0, 0, 0, 0, 0xfe}},
      {"FAILED, no lladdr", kHostTable, "fd00::21", NeighbourScan::kNotFound, {}},
      {"INCOMPLETE, no lladdr", kHostTable, "fd00::22", NeighbourScan::kNotFound, {}},
      {"absent", kHostTable, "fd00::99", NeighbourScan::kNotFound, {}},
      {"an empty host table", "", "fd00::1", NeighbourScan::kNotFound, {}},
      {"five fields", "fd00::1 lladdr 52:54:00:0a:0b\n", "fd00::1", NeighbourScan::kNotFound, {}},
      {"no hexadecimal field", "fd00::1 lladdr zz:54:00:0a:0b:0c\n", "fd00::1", NeighbourScan::kNotFound, {}},
      {"a FAILED entry that still shows its old lladdr gives none",
       "fd00::1 lladdr 52:54:00:0a:0b:0c router FAILED\n",
       "fd00::1",
       NeighbourScan::kNotFound,
       {}},
      {"so does an INCOMPLETE one, and the search goes on to the next line of the address",
       "fd00::1 lladdr 52:54:00:0a:0b:0c INCOMPLETE \nfd00::1 lladdr 02:00:00:00:00:01 STALE\n",
       "fd00::1",
       NeighbourScan::kFound,
       {0x02, 0, 0, 0, 0, 0x01}},
      {"a line of another address never gives its MAC to the wanted one",
       "fd00::10 lladdr 52:54:00:0a:0b:0c REACHABLE\nfd00::1 INCOMPLETE\n",
       "fd00::1",
       NeighbourScan::kNotFound,
       {}},
      {"a line that does not start with an address ends the reading",
       "garbage line\nfd00::1 lladdr 52:54:00:0a:0b:0c\n",
       "fd00::1",
       NeighbourScan::kBadAddress,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so that a MAC found earlier cannot satisfy or upset a later comparison.
    Mac mac{};
    std::string bad;
    // The helper turns the wanted text into its 16 bytes, the form the scan compares.
    EXPECT_EQ(scanNeighbourTable(c.table, kit::ipv6_address(c.wanted), mac, &bad), c.result);
    EXPECT_EQ(mac, c.mac);
    if (c.result == NeighbourScan::kBadAddress) {
      // Both bad-address tables start with this word; the scan hands back the first word, not the
      // whole line.
      EXPECT_EQ(bad, "garbage");
    }
  }
}

// Each target is compared with 2001:db8::1 under the case's mask.
TEST(NeighbourTable, SameSubnetByTheMaskBits) {
  struct Case {
    const char* target;
    const char* mask;
    int same;
  };
  // 2001:db8:0:1::1 differs from the fixed address in the fourth group, which a 64-bit mask covers
  // and a 48-bit mask leaves out, so the same target gives 0 and then 1. Under the 127-bit mask
  // ::1 and ::0 agree, while ::2 differs in the last bit but one. The all-zero mask compares
  // nothing and matches every target.
  const Case cases[] = {
      {"2001:db8::ffe", "ffff:ffff:ffff:ffff::", 1},
      {"2001:db8:0:1::1", "ffff:ffff:ffff:ffff::", 0},
      {"2001:db8:0:1::1", "ffff:ffff:ffff::", 1},
      // Prefix 127: the last bit alone may differ.
      {"2001:db8::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 1},
      {"2001:db8::2", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0},
      {"fd00::1", "::", 1},
  };
  for (const Case& c : cases) {
    // Target and mask together identify the case, as the same target appears under two masks.
    SCOPED_TRACE(std::string(c.target) + " / " + c.mask);
    EXPECT_EQ(isSameSubnet6(kit::ipv6_address("2001:db8::1"), kit::ipv6_address(c.mask), kit::ipv6_address(c.target)),
              c.same);
  }
}

}  // namespace
}  // namespace svc
