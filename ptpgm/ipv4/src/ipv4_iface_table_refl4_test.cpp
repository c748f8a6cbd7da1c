// The IPv4 reflector's interface table: in VLAN mode only the reflector VLAN (1160) is served, by
// its own row and by row 1, which takes its tag and addresses; outside VLAN mode row 1 is the base
// interface and the reflector VLAN is not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptpgm/ipv4_iface_table.h"
#include "ptpgm/testing/table_params.h"

namespace ptpgm {
namespace {

static_assert(BuildTraits::kReflector && BuildTraits::kIpVersion == 4);

using testing::TableParams;
using T = Ipv4IfaceTable;

using testing::kCard;
using testing::kEngine;
constexpr std::uint8_t kUnicast = 0;

// Port text eth2 at 10.0.0.1; fixed VLANs 10 and 20 in rows 2 and 3, VLAN 30 the first non-fixed
// VLAN (row 18); the multicast VLAN is 10, which this build never looks at.
void configure(TableParams& p, const char* reflectorVlan) {
  p.set(T::kParamIpState, "1");
  p.set(T::kParamIpConfig, "10.0.0.1,255.255.255.0,10.0.0.254");
  p.set(T::kParamVlanState, "0");
  p.set(T::kParamVlanState, kCard, kEngine, 0, "1");
  p.set(T::kParamVlanConfig, kCard, kEngine, 0, "10,1,10.10.0.1,255.255.0.0,10.10.0.254");
  p.set(T::kParamVlanState, kCard, kEngine, 1, "1");
  p.set(T::kParamVlanConfig, kCard, kEngine, 1, "20,4,10.20.0.1,255.255.255.0,10.20.0.254");
  p.set(T::kParamNonFixedVlanCount, "1");
  p.set(T::kParamNonFixedVlanConfig, kCard, kEngine, 0, "30,2,10.30.0.1,255.255.255.0,10.30.0.254,1");
  p.set(T::kParamMcastVlanId, "10");
  p.set(T::kParamReflectorVlanId, reflectorVlan);
}

TEST(Refl4IfaceTable, TheReflectorVlanIsServedThroughRowOne) {
  struct Row {
    std::uint16_t index;
    bool inUse;
    const char* name;
    std::uint16_t vlanId;
    std::uint16_t priority;
    const char* ipAddr;
    const char* gateway;
  };
  const struct {
    const char* what;
    std::uint8_t vlanMode;
    const char* reflectorVlan;
    std::uint16_t sockets;
    bool noInterface;
    int reflectorVlanReads;
    std::vector<Row> rows;
  } cases[] = {
      {"VLAN 20 of 10, 20 and 30",
       1,
       "20",
       2,
       false,
       1,
       {{0, false, "eth2", 0, 0, "", ""},
        {1, true, "eth2", 20, 4, "10.20.0.1", "10.20.0.254"},
        {2, false, "eth2.10", 0, 0, "10.10.0.1", "10.10.0.254"},
        {3, true, "eth2.20", 20, 4, "10.20.0.1", "10.20.0.254"},
        {18, false, "eth2.30", 0, 0, "10.30.0.1", "10.30.0.254"}}},
      {"VLAN 30, a non-fixed one",
       1,
       "30",
       2,
       false,
       1,
       {{1, true, "eth2", 30, 2, "10.30.0.1", "10.30.0.254"},
        {3, false, "eth2.20", 0, 0, "10.20.0.1", "10.20.0.254"},
        {18, true, "eth2.30", 30, 2, "10.30.0.1", "10.30.0.254"}}},
      {"no VLAN of the reflector VLAN id",
       1,
       "40",
       0,
       true,
       1,
       {{1, false, "eth2", 0, 0, "", ""}, {3, false, "eth2.20", 0, 0, "10.20.0.1", "10.20.0.254"}}},
      {"outside VLAN mode",
       0,
       "20",
       2,
       false,
       0,
       {{1, true, "eth2", 0, 0, "10.0.0.1", "10.0.0.254"}, {3, false, "", 0, 0, "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams p;
    configure(p, c.reflectorVlan);
    T t;
    ASSERT_EQ(t.readIfaceConfig(p, 2, kCard, kEngine, c.vlanMode, {kUnicast, false}), 0);
    EXPECT_EQ(t.socketCount(), c.sockets);
    EXPECT_EQ(t.noInterface(), c.noInterface);
    EXPECT_EQ(p.reads(T::kParamReflectorVlanId), c.reflectorVlanReads);
    EXPECT_EQ(p.reads(T::kParamMcastVlanId), 0);
    for (const Row& r : c.rows) {
      SCOPED_TRACE(::testing::Message() << "row " << r.index);
      const Ipv4IfaceEntry& e = t.row(r.index);
      EXPECT_EQ(e.inUse != 0, r.inUse);
      EXPECT_STREQ(e.name.data(), r.name);
      EXPECT_EQ(e.vlanId, r.vlanId);
      EXPECT_EQ(e.vlanPriority, r.priority);
      EXPECT_STREQ(e.ipAddr.data(), r.ipAddr);
      EXPECT_STREQ(e.gateway.data(), r.gateway);
    }
    // No other row is in use.
    for (std::uint16_t i = 0; i < T::kRows; ++i) {
      bool listed = false;
      for (const Row& r : c.rows) {
        listed = listed || (r.index == i && r.inUse);
      }
      EXPECT_EQ(t.row(i).inUse != 0, listed) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace ptpgm
