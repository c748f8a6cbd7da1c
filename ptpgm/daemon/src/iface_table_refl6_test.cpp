// The reflector build's interface table: it serves only the reflector VLAN, whose row becomes the
// PTP interface (row 1), and its multicast interface (row 0) serves no Unicast addressing.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptpgm/iface_table.h"
#include "ptpgm/testing/table_params.h"

namespace ptpgm {
namespace {

using testing::TableParams;

// Yields network byte order, the layout of the table's address fields, so results compare
// directly. A malformed literal fails the expectation and names itself.
std::array<std::uint8_t, 16> addr(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Address, prefix length and gateway, with addresses as 32 hex digits without colons; the VLAN
// texts put id and priority in front.
constexpr char kPort[] = "FD000000000000000000000000000111,64,FD0000000000000000000000000000FE";
constexpr char kVlan5[] = "5,3,FD000000000000000000000000050011,64,FD0000000000000000000000000500FE";
constexpr char kVlan7[] = "7,6,FD000000000000000000000000070011,48,FD0000000000000000000000000700FE";

// A case lists just the rows it wants checked; the others are not looked at.
struct Row {
  std::uint16_t index;
  bool enabled;
  const char* name;
  std::uint16_t vlanId;
  std::uint8_t priority;
  const char* address;
};

TEST(ReflectorIfaceTable, ServesOnlyTheReflectorVlan) {
  // The socket counts follow from the build's last step: one interface without multicast gives 1 *
  // 2 + 0 = 2, Hybrid addressing adds row 0 for 3, and nothing enabled gives 0.
  const struct {
    const char* what;
    std::uint8_t vlanMode;
    const char* reflectorVlan;
    std::uint8_t addressingMode;
    const char* ipState;
    std::uint16_t sockets;
    std::vector<Row> rows;
  } cases[] = {
      {"VLANs 5 and 7, reflector VLAN 7",
       1,
       "7",
       0,
       "1",
       2,
       {{0, false, "eth2", 0, 0, "::"},
        {1, true, "eth2", 7, 6, "fd00::7:11"},
        {2, false, "", 0, 0, "::"},
        {3, true, "eth2.7", 7, 6, "fd00::7:11"},
        {4, false, "", 0, 0, "::"}}},
      {"VLANs 5 and 7, reflector VLAN 9: nothing served",
       1,
       "9",
       0,
       "1",
       0,
       {{0, false, "eth2", 0, 0, "::"},
        {1, false, "eth2", 0, 0, "::"},
        {2, false, "", 0, 0, "::"},
        {3, false, "", 0, 0, "::"}}},
      {"reflector VLAN 7 in Multicast addressing: configured, not enabled",
       1,
       "7",
       1,
       "1",
       0,
       {{1, false, "eth2", 0, 0, "fd00::7:11"}, {2, false, "", 0, 0, "::"}, {3, false, "eth2.7", 0, 0, "fd00::7:11"}}},
      {"plain port", 0, "7", 0, "1", 2, {{0, false, "eth2", 0, 0, "fd00::111"}, {1, true, "eth2", 0, 0, "fd00::111"}}},
      {"plain port, Hybrid addressing: row 0 serves it",
       0,
       "7",
       2,
       "1",
       3,
       {{0, true, "eth2", 0, 0, "fd00::111"}, {1, true, "eth2", 0, 0, "fd00::111"}}},
      {"plain port, IP state off",
       0,
       "7",
       0,
       "0",
       0,
       {{0, false, "eth2", 0, 0, "fd00::111"}, {1, false, "eth2", 0, 0, "fd00::111"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams p;
    p.set(kParamIpState, c.ipState);
    p.set(kParamIpv6Config, kPort);
    p.set(kParamIpv6VlanState, 0, 0, 0, "1");
    p.set(kParamIpv6VlanState, 0, 0, 1, "1");
    p.set(kParamIpv6VlanConfig, 0, 0, 0, kVlan5);
    p.set(kParamIpv6VlanConfig, 0, 0, 1, kVlan7);
    // VLAN 5 is also configured and active, so a build that used the multicast id by mistake would
    // serve row 2 and fail the row checks.
    p.set(kParamMcastVlanId, "5");
    p.set(kParamReflectorVlanId, c.reflectorVlan);
    IfaceTable t;
    IfaceBuildContext ctx;
    ctx.addressingMode = c.addressingMode;
    // Makes no difference in this build, where BuildTraits::kReflector alone selects the reflector
    // path.
    ctx.reflectorMode = 1;
    ASSERT_EQ(t.readIfaceConfig(p, 2, 0, 0, c.vlanMode, ctx), 0);
    EXPECT_EQ(t.socketCount(), c.sockets);
    EXPECT_EQ(t.noInterface(), c.sockets == 0);
    for (const Row& r : c.rows) {
      SCOPED_TRACE(::testing::Message() << "row " << r.index);
      const IfaceEntry& e = t.row(r.index);
      EXPECT_EQ(e.enabled != 0, r.enabled);
      EXPECT_STREQ(e.name.data(), r.name);
      EXPECT_EQ(e.vlanId, r.vlanId);
      EXPECT_EQ(e.vlanPriority, r.priority);
      EXPECT_EQ(e.ipv6Addr, addr(r.address));
    }
    // The PTP interface carries the whole addressing of the reflector VLAN's row.
    if (c.vlanMode != 0 && c.sockets != 0) {
      // Only VLAN 7 has prefix 48; the port and VLAN 5 have 64, so this value shows which text row
      // 1 came from.
      EXPECT_EQ(t.row(1).prefixLength, 48);
      EXPECT_EQ(t.row(1).netmask, addr("ffff:ffff:ffff::"));
      EXPECT_EQ(t.row(1).gateway, addr("fd00::7:fe"));
      std::uint16_t row = 0;
      ASSERT_EQ(t.findIfaceByVlan(7, &row), 0);
      // Rows 1 and 3 both carry VLAN 7, and the upward search meets row 1 first.
      EXPECT_EQ(row, 1);
      // VLAN 5 has state 1, yet its row was never enabled, so the lookup must miss it.
      EXPECT_EQ(t.findIfaceByVlan(5, &row), -1);
    }
    // One read serves the whole table, however many VLAN rows are active; a plain port needs none.
    EXPECT_EQ(p.reads(kParamReflectorVlanId), c.vlanMode != 0 ? 1 : 0);
    EXPECT_EQ(p.reads(kParamMcastVlanId), 0);
  }
}

// The id is needed before any VLAN row can be judged, so its failure must end the build ahead of
// the loop. Zero reads of the VLAN state prove that order.
TEST(ReflectorIfaceTable, AMissingReflectorVlanFailsTheTable) {
  TableParams p;
  p.set(kParamIpv6VlanState, 0, 0, 0, "1");
  p.set(kParamIpv6VlanConfig, 0, 0, 0, kVlan7);
  p.fail(kParamReflectorVlanId);
  IfaceTable t;
  EXPECT_EQ(t.readIfaceConfig(p, 2, 0, 0, 1, {}), -1);
  EXPECT_EQ(p.reads(kParamIpv6VlanState), 0);
}

}  // namespace
}  // namespace ptpgm
