/*
 * Checks the interface table of a build without the reflector trait, where reflector behaviour
 * comes from the context's mode instead. Most tests load a parameter table, run readIfaceConfig
 * and compare rows, socket count and getter results with values worked out by hand; some also
 * count parameter reads to pin down which settings were consulted. The last two tests go lower,
 * calling prefixToNetmask and addVlanIface directly with values at and beyond their limits.
 */
#include "ptpgm/iface_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ptpgm/testing/table_params.h"

namespace ptpgm {
namespace {

using testing::TableParams;

std::array<std::uint8_t, 16> addr(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Compares up to the terminator, so bytes after it do not matter here, unlike a comparison of the
// arrays themselves.
std::string name(const IfaceEntry& e) { return e.name.data(); }

constexpr char kPort[] = "FD000000000000000000000000000111,64,FD0000000000000000000000000000FE";
constexpr char kVlan100[] = "100,3,FD000000000000000000000000010011,64,FD0000000000000000000000000100FE";
// The prefix of 48 differs from the 64 used elsewhere, which makes a mix-up of rows visible.
constexpr char kVlan200[] = "200,5,FD000000000000000000000000020011,48,FD0000000000000000000000000200FE";

// Two VLAN rows (VLANs 100 and 200) on rows 0 and 1 of the VLAN parameters, with 200 as the
// multicast and the reflector VLAN.
void twoVlans(TableParams& p) {
  // Parameter rows 0 and 1 end up as table rows 2 and 3, behind the multicast and port rows.
  p.set(kParamIpv6VlanState, 0, 0, 0, "1");
  p.set(kParamIpv6VlanState, 0, 0, 1, "1");
  p.set(kParamIpv6VlanConfig, 0, 0, 0, kVlan100);
  p.set(kParamIpv6VlanConfig, 0, 0, 1, kVlan200);
  // Both ids are 200, so results alone cannot tell which parameter was used; the read counts in
  // BuildsRowsAndSocketCount do.
  p.set(kParamMcastVlanId, "200");
  p.set(kParamReflectorVlanId, "200");
}

struct Row {
  std::uint16_t index;
  bool enabled;
  const char* name;
  std::uint16_t vlanId;
  const char* address;  // nullptr: not looked at
};

// ipState matters only with vlanMode 0, since VLAN mode never reads the port's IP state.
struct Case {
  const char* what;
  std::uint16_t ethIface;
  std::uint8_t vlanMode;
  std::uint8_t reflector;
  std::uint8_t ipState;
  std::uint16_t sockets;
  std::vector<Row> rows;
};

TEST(IfaceTable, BuildsRowsAndSocketCount) {
  // Counts to expect: a plain port has one interface plus multicast, 1 * 2 + 1 = 3; two VLANs plus
  // multicast give 2 * 2 + 1 = 5. In reflector mode no VLAN is counted and only the enabled row 0
  // adds a socket, giving 1.
  const Case cases[] = {
      {"plain, enabled",
       2,
       0,
       0,
       1,
       3,
       {{0, true, "eth2", 0, "fd00::111"}, {1, true, "eth2", 0, "fd00::111"}, {2, false, "", 0, "::"}}},
      {"plain, IP state off", 2, 0, 0, 0, 0, {{0, false, "eth2", 0, "fd00::111"}, {1, false, "eth2", 0, "fd00::111"}}},
      {"plain on eth3", 3, 0, 0, 1, 3, {{0, true, "eth3", 0, nullptr}, {1, true, "eth3", 0, nullptr}}},
      {"plain on the bond", 255, 0, 0, 1, 3, {{0, true, "bond0", 0, nullptr}, {1, true, "bond0", 0, nullptr}}},
      {"VLANs 100 and 200, multicast 200",
       2,
       1,
       0,
       1,
       5,
       {{0, true, "eth2", 200, "fd00::2:11"},
        {1, false, "eth2", 0, "::"},
        {2, true, "eth2.100", 100, "fd00::1:11"},
        {3, true, "eth2.200", 200, "fd00::2:11"},
        {4, false, "", 0, "::"}}},
      {"VLANs 100 and 200, reflector on 200",
       2,
       1,
       1,
       1,
       1,
       {{0, true, "eth2", 200, "fd00::2:11"},
        {1, true, "eth2", 200, "fd00::2:11"},
        {2, false, "eth2.100", 0, "fd00::1:11"},
        {3, true, "eth2.200", 200, "fd00::2:11"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams p;
    p.set(kParamIpState, c.ipState ? "1" : "0");
    p.set(kParamIpv6Config, kPort);
    // Loaded for plain cases as well, so that those also show the VLAN settings being ignored.
    twoVlans(p);
    IfaceTable t;
    IfaceBuildContext ctx;
    ctx.reflectorMode = c.reflector;
    ASSERT_EQ(t.readIfaceConfig(p, c.ethIface, 0, 0, c.vlanMode, ctx), 0);
    EXPECT_EQ(t.socketCount(), c.sockets);
    EXPECT_EQ(t.noInterface(), c.sockets == 0);
    for (const Row& r : c.rows) {
      SCOPED_TRACE(::testing::Message() << "row " << r.index);
      const IfaceEntry& e = t.row(r.index);
      EXPECT_EQ(e.enabled != 0, r.enabled);
      EXPECT_EQ(name(e), r.name);
      EXPECT_EQ(e.vlanId, r.vlanId);
      if (r.address != nullptr) {
        EXPECT_EQ(e.ipv6Addr, addr(r.address));
      }
    }
    // The multicast VLAN is read only in VLAN mode, from the reflector row in reflector mode.
    EXPECT_EQ(p.reads(kParamMcastVlanId), c.vlanMode != 0 && c.reflector == 0 ? 1 : 0);
    EXPECT_EQ(p.reads(kParamReflectorVlanId), c.vlanMode != 0 && c.reflector != 0 ? 1 : 0);
  }
}

// Covers the field-by-field copy from row 1 to row 0 on a plain port; a field left out of it would
// show up here.
TEST(IfaceTable, PlainRowZeroEqualsRowOne) {
  TableParams p;
  p.set(kParamIpv6Config, kPort);
  IfaceTable t;
  ASSERT_EQ(t.readIfaceConfig(p, 2, 0, 0, 0, {}), 0);
  const IfaceEntry& r0 = t.row(0);
  const IfaceEntry& r1 = t.row(1);
  EXPECT_EQ(r0.enabled, r1.enabled);
  EXPECT_EQ(r0.vlanPriority, r1.vlanPriority);
  EXPECT_EQ(r0.vlanId, r1.vlanId);
  EXPECT_EQ(r0.prefixLength, 64);
  EXPECT_EQ(r0.prefixLength, r1.prefixLength);
  // Compares all 16 bytes, including those after the terminator, which match because setName
  // clears the array before writing.
  EXPECT_EQ(r0.name, r1.name);
  EXPECT_EQ(r0.ipv6Addr, r1.ipv6Addr);
  EXPECT_EQ(r0.netmask, r1.netmask);
  EXPECT_EQ(r0.gateway, r1.gateway);
  EXPECT_EQ(r1.gateway, addr("fd00::fe"));
}

TEST(IfaceTable, VlanRowCarriesPriorityPrefixAndGateway) {
  TableParams p;
  twoVlans(p);
  IfaceTable t;
  // Port 3 gives the base name "eth3", so the VLAN suffix is checked against a second base as
  // well.
  ASSERT_EQ(t.readIfaceConfig(p, 3, 0, 0, 1, {}), 0);
  const IfaceEntry& e = t.row(3);
  EXPECT_EQ(name(e), "eth3.200");
  EXPECT_EQ(e.vlanPriority, 5);
  EXPECT_EQ(e.prefixLength, 48);
  EXPECT_EQ(e.netmask, addr("ffff:ffff:ffff::"));
  EXPECT_EQ(e.gateway, addr("fd00::2:fe"));
  std::uint8_t prio = 0;
  EXPECT_EQ(t.getIfacePriority(3, &prio), 0);
  EXPECT_EQ(prio, 5);
  // Row 4 lies within the table but was never configured, so it is disabled; row 18 lies beyond
  // the table. Both are refused.
  EXPECT_EQ(t.getIfacePriority(4, &prio), -1);
  EXPECT_EQ(t.getIfacePriority(18, &prio), -1);
}

// Id 0 finds the plain port because an interface without VLANs carries id 0. In VLAN mode row 1
// holds id 0 too, but is disabled and therefore skipped.
TEST(IfaceTable, FindIfaceByVlan) {
  const struct {
    const char* what;
    std::uint8_t vlanMode;
    std::uint16_t vlanId;
    int result;
    std::uint16_t row;
  } cases[] = {
      {"port interface without VLANs", 0, 0, 0, 1},
      {"VLAN id 0 in VLAN mode", 1, 0, -1, 0},
      {"VLAN 100", 1, 100, 0, 2},
      {"VLAN 200 (row 0 carries it too, never returned)", 1, 200, 0, 3},
      {"an unknown VLAN", 1, 300, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams p;
    twoVlans(p);
    IfaceTable t;
    ASSERT_EQ(t.readIfaceConfig(p, 2, 0, 0, c.vlanMode, {}), 0);
    // 99 matches none of the expected rows, so a lookup that reports success without writing the
    // row is caught.
    std::uint16_t row = 99;
    EXPECT_EQ(t.findIfaceByVlan(c.vlanId, &row), c.result);
    if (c.result == 0) {
      EXPECT_EQ(row, c.row);
    }
  }
}

TEST(IfaceTable, ReadFailuresAndUnsupportedInterface) {
  {
    TableParams p;
    IfaceTable t;
    // Interface 4 has no name, and the build must give up before it reads any parameter.
    EXPECT_EQ(t.readIfaceConfig(p, 4, 0, 0, 0, {}), -1);
    EXPECT_EQ(p.reads(kParamIpState), 0);
  }
  // Each parameter is made to fail in a mode that reads it; in the other mode its failure would go
  // unnoticed.
  const struct {
    std::uint8_t vlanMode;
    std::uint8_t reflector;
    int failing;
  } cases[] = {
      {0, 0, kParamIpState},         {0, 0, kParamIpv6Config},    {1, 0, kParamMcastVlanId},
      {1, 1, kParamReflectorVlanId}, {1, 0, kParamIpv6VlanState}, {1, 0, kParamIpv6VlanConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    TableParams p;
    // Supplies active VLAN states, without which the VLAN texts would never be requested and their
    // failure could not be seen.
    twoVlans(p);
    p.fail(c.failing);
    IfaceTable t;
    IfaceBuildContext ctx;
    ctx.reflectorMode = c.reflector;
    EXPECT_EQ(t.readIfaceConfig(p, 2, 0, 0, c.vlanMode, ctx), -1);
  }
}

TEST(IfaceTable, Getters) {
  TableParams p;
  twoVlans(p);
  IfaceTable t;
  // VLAN mode with multicast on 200 enables rows 0, 2 and 3 and leaves row 1 disabled, which gives
  // the getters both kinds of row to answer for.
  ASSERT_EQ(t.readIfaceConfig(p, 2, 0, 0, 1, {}), 0);
  std::array<char, 16> n{};
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(t.getIfaceName(2, n), 0);
  EXPECT_STREQ(n.data(), "eth2.100");
  EXPECT_EQ(t.getIfaceName(1, n), -1);  // disabled in VLAN mode
  EXPECT_EQ(t.getIfaceName(18, n), -1);
  // Succeeds although row 1 was just refused by getIfaceName: the base name does not depend on the
  // row being enabled.
  EXPECT_EQ(t.getBaseIfaceName(n), 0);
  EXPECT_STREQ(n.data(), "eth2");
  EXPECT_EQ(t.getIfaceIpAddr(2, a), 0);
  EXPECT_EQ(a, addr("fd00::1:11"));
  EXPECT_EQ(t.getIfaceNetmask(2, a), 0);
  EXPECT_EQ(a, addr("ffff:ffff:ffff:ffff::"));
  EXPECT_EQ(t.getIfaceGateway(2, a), 0);
  EXPECT_EQ(a, addr("fd00::1:fe"));
  EXPECT_EQ(t.getIfaceIpAddr(4, a), -1);
  std::uint16_t v = 0;
  std::uint8_t prio = 0;
  EXPECT_EQ(t.getIfaceVlan(4, &v, &prio), 0);  // disabled rows answer too
  EXPECT_EQ(t.getIfaceVlan(18, &v, &prio), -1);
  EXPECT_EQ(t.getIfaceCount(&v), 0);
  // The number of sockets, 2 * 2 + 1, not the number of enabled rows.
  EXPECT_EQ(v, 5);
  EXPECT_EQ(t.getIfaceIndex(&v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(t.getMcastIfaceIndex(&v, 2), 0);
  EXPECT_EQ(v, 0);
  // The index is written here too; the failure only says that addressing mode 0 has no use for row
  // 0.
  EXPECT_EQ(t.getMcastIfaceIndex(&v, 0), -1);
}

TEST(IfaceTable, PrefixToNetmask) {
  // Lengths 7 and 65 end inside a byte: 7 bits set give fe, and the 65th bit is the top bit of the
  // ninth byte, 80. A length of 200 must yield the same mask as 128.
  const struct {
    unsigned prefix;
    const char* mask;
  } cases[] = {
      {0, "::"},
      {7, "fe00::"},
      {64, "ffff:ffff:ffff:ffff::"},
      {65, "ffff:ffff:ffff:ffff:8000::"},
      {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefixToNetmask(c.prefix), addr(c.mask)) << c.prefix;
  }
}

// Texts the parameter daemon never sends still leave every field within its row.
TEST(IfaceTable, MalformedTexts) {
  // Missing fields count as 0, and a short address is padded with zero bytes. An overlong address
  // keeps its first 32 digits, a prefix of 999 is held to 128, and -5 as an id wraps to 65536 - 5
  // = 65531.
  const struct {
    const char* text;
    const char* name;
    std::uint16_t prefix;
    const char* address;
  } cases[] = {
      {"", "eth2.0", 0, "::"},
      {"100", "eth2.100", 0, "::"},
      {"100,3", "eth2.100", 0, "::"},
      {"100,3,FD00", "eth2.100", 0, "fd00::"},
      {"100,3,FD00000000000000000000000000011122334455,999,zz", "eth2.100", 128, "fd00::111"},
      {"100,3,XY000000000000000000000000000111,64,", "eth2.100", 64, "::"},
      {"123456789012345678901234567890,1,,", "eth2.65535", 0, "::"},
      {"-5,1,,-3,", "eth2.65531", 0, "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IfaceTable t;
    TableParams p;
    // Needed before the direct call below, because it puts "eth2" into row 1, from which the VLAN
    // name is built.
    ASSERT_EQ(t.readIfaceConfig(p, 2, 0, 0, 1, {}), 0);
    // No text yields id 4095, so the multicast branch stays out of play and only row 2 changes.
    t.addVlanIface(2, c.text, 4095, 0, 0, "S_VLAN", false);
    const IfaceEntry& e = t.row(2);
    EXPECT_EQ(name(e), c.name);
    // 15 characters and the terminator fill the 16-byte name field exactly.
    EXPECT_LE(std::strlen(e.name.data()), 15u);
    EXPECT_EQ(e.prefixLength, c.prefix);
    EXPECT_EQ(e.ipv6Addr, addr(c.address));
  }
}

}  // namespace
}  // namespace ptpgm
