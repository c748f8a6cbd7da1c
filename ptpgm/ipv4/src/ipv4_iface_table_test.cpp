/*
 * Checks how an Ipv4IfaceTable fills its rows from parameter texts and what its accessors then
 * answer. The first test runs a list of configurations: each sets base parameters, lays its own
 * texts over them, reads a new table and, when the read succeeds, compares the counts, selected
 * rows and their accessors. The second reads two tables from one parameter set and probes lookups,
 * small buffers and row limits. Table rows 0 and 1 belong to the port itself, fixed VLAN texts
 * start at row 2 and non-fixed ones at row 18, so expected row numbers follow from a text's
 * position.
 */
#include "ptpgm/ipv4_iface_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "ptpgm/testing/table_params.h"

namespace ptpgm {
namespace {

using testing::TableParams;
using T = Ipv4IfaceTable;

// The card and engine indexes of every read; the row-indexed texts are set at these only.
using testing::kCard;
using testing::kEngine;
constexpr std::uint8_t kUnicast = 0;
constexpr std::uint8_t kMulticast = 1;
constexpr std::uint8_t kHybrid = 2;

constexpr char kPortConfig[] = "10.0.0.1,255.255.255.0,10.0.0.254";
constexpr char kVlan100[] = "100,3,10.1.0.1,255.255.0.0,10.1.0.254";
constexpr char kVlan200[] = "200,5,10.2.0.1,255.255.255.128,10.2.0.126";
// The sixth field is the non-fixed row's own switch: 1 here, 0 in the next text. Fixed VLAN texts
// have five fields, and a sixth makes them malformed.
constexpr char kNonFixed101[] = "101,1,10.3.1.1,255.255.255.0,10.3.1.254,1";
constexpr char kNonFixed102Off[] = "102,1,10.3.2.1,255.255.255.0,10.3.2.254,0";
constexpr char kNonFixed103[] = "103,2,10.3.3.1,255.255.255.0,10.3.3.254,1";

// A parameter text at every index (row -1), or at one IState row of (kCard, kEngine).
struct Param {
  // One of the table's kParam ids, which are nonzero, since 0 in Case::failing stands for no
  // failure.
  int id;
  int row;
  // Not owned: the pointer must outlive the case, which string literals and the constants above
  // do.
  const char* text;
};

// A row afterwards: whether it is in use, its name, VLAN id and priority, and its address text.
struct Row {
  // Row in the table, not in the parameter: fixed parameter row 1 is table row 3, non-fixed
  // parameter row 2 is table row 20.
  std::uint16_t index;
  // Independent of the texts: with Unicast and no VLAN, row 0 holds the port's address and yet is
  // not in use.
  bool inUse;
  const char* name;
  std::uint16_t vlanId;
  std::uint16_t priority;
  const char* ipAddr;
};

// One configuration and the table expected from it. When result is not 0 the fields sockets,
// noInterface and rows are not looked at.
struct Case {
  const char* what;
  // 1 to 3 name the interface eth1 to eth3 and 255 names it bond0; 4 makes the read fail.
  std::uint16_t port;
  std::uint8_t vlanMode;
  std::uint8_t addressing;
  std::vector<Param> params;
  int result;
  // Not a row count: a Unicast row in use counts 2, so 484 rows give 968. Without VLANs, Multicast
  // or Hybrid gives 3 for rows 0 and 1 together; Multicast in VLAN mode gives 1.
  std::uint16_t sockets;
  // True when a successful read leaves no row in use. Texts that do not parse lead here too, with
  // result 0, as opposed to a parameter that cannot be read.
  bool noInterface;
  std::vector<Row> rows;
  int failing = 0;         // a parameter whose reads fail
  int nonFixedReads = -1;  // reads of the non-fixed VLAN texts; -1: not looked at
};

// Port text, no fixed VLAN on, no non-fixed VLAN, multicast VLAN 200.
void baseConfiguration(TableParams& p) {
  p.set(T::kParamIpState, "1");
  p.set(T::kParamIpConfig, kPortConfig);
  p.set(T::kParamVlanState, "0");
  p.set(T::kParamNonFixedVlanCount, "0");
  // The id of kVlan200, so a case that configures that VLAN has its multicast VLAN unless it sets
  // another id.
  p.set(T::kParamMcastVlanId, "200");
}

// Switches on one fixed VLAN per text, in order from parameter row 0. Two texts therefore end up
// in table rows 2 and 3; an empty or malformed text still takes its row.
std::vector<Param> fixedVlans(std::initializer_list<const char*> texts) {
  std::vector<Param> params;
  int row = 0;
  for (const char* text : texts) {
    params.push_back({T::kParamVlanState, row, "1"});
    params.push_back({T::kParamVlanConfig, row, text});
    ++row;
  }
  return params;
}

// Appends the right list to a copy of the left, keeping the order in which the settings are
// applied.
std::vector<Param> operator+(std::vector<Param> a, const std::vector<Param>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Ipv4IfaceTable, ReadIfaceConfig) {
  // Gives the read-failure cases one fixed and one non-fixed VLAN, so that every VLAN parameter is
  // reached. With a non-fixed count of 0 its text would not be read and its failure would go
  // unnoticed.
  const std::vector<Param> oneOfEach =
      fixedVlans({kVlan100}) +
      std::vector<Param>{{T::kParamNonFixedVlanCount, -1, "1"}, {T::kParamNonFixedVlanConfig, 0, kNonFixed101}};
  // clang-format off
  const Case cases[] = {
      {"bond0 names rows 0 and 1 and its VLAN rows", 255, 1, kUnicast, fixedVlans({kVlan100}), 0, 2, false,
       {{0, false, "bond0", 0, 0, ""}, {1, false, "bond0", 0, 0, ""}, {2, true, "bond0.100", 100, 3, "10.1.0.1"}}},
      {"Unicast without VLAN: row 1 only", 2, 0, kUnicast, {}, 0, 2, false,
       {{0, false, "eth2", 0, 0, "10.0.0.1"}, {1, true, "eth2", 0, 0, "10.0.0.1"}, {2, false, "", 0, 0, ""}}},
      {"IP state off", 2, 0, kMulticast, {{T::kParamIpState, -1, "0"}}, 0, 0, true,
       {{0, false, "eth2", 0, 0, "10.0.0.1"}, {1, false, "eth2", 0, 0, "10.0.0.1"}}},
      {"Multicast without VLAN: rows 0 and 1 alike", 2, 0, kMulticast, {}, 0, 3, false,
       {{0, true, "eth2", 0, 0, "10.0.0.1"}, {1, true, "eth2", 0, 0, "10.0.0.1"}}},
      {"Hybrid without VLAN on eth3", 3, 0, kHybrid, {}, 0, 3, false,
       {{0, true, "eth3", 0, 0, "10.0.0.1"}, {1, true, "eth3", 0, 0, "10.0.0.1"}}},
      {"Unicast VLANs: every parsed row counts", 1, 1, kUnicast, fixedVlans({kVlan100, kVlan200}), 0, 4, false,
       {{0, false, "eth1", 0, 0, ""}, {2, true, "eth1.100", 100, 3, "10.1.0.1"},
        {3, true, "eth1.200", 200, 5, "10.2.0.1"}}},
      {"Multicast VLAN 200 serves row 0 too", 2, 1, kMulticast, fixedVlans({kVlan100, kVlan200}), 0, 1, false,
       {{0, true, "eth2", 200, 5, "10.2.0.1"}, {1, false, "eth2", 0, 0, ""},
        {2, false, "eth2.100", 0, 0, "10.1.0.1"}, {3, true, "eth2.200", 200, 5, "10.2.0.1"}}},
      // An unused row answers getIfaceVlan with 0 and 0 while its text accessors refuse it.
      {"Multicast VLAN mode without the multicast VLAN", 2, 1, kMulticast,
       fixedVlans({kVlan100}) + std::vector<Param>{{T::kParamMcastVlanId, -1, "300"}}, 0, 0, true,
       {{0, false, "eth2", 0, 0, ""}, {2, false, "eth2.100", 0, 0, "10.1.0.1"}}},
      {"Hybrid VLAN mode without the multicast VLAN", 2, 1, kHybrid, fixedVlans({kVlan100}), 0, 0, true,
       {{0, false, "eth2", 0, 0, ""}, {2, false, "eth2.100", 0, 0, "10.1.0.1"}}},
      {"a switched-off non-fixed row keeps the numbering", 2, 1, kUnicast,
       {{T::kParamNonFixedVlanCount, -1, "3"}, {T::kParamNonFixedVlanConfig, 0, kNonFixed101},
        {T::kParamNonFixedVlanConfig, 1, kNonFixed102Off}, {T::kParamNonFixedVlanConfig, 2, kNonFixed103}},
       0, 4, false,
       {{17, false, "", 0, 0, ""}, {18, true, "eth2.101", 101, 1, "10.3.1.1"}, {19, false, "", 0, 0, ""},
        {20, true, "eth2.103", 103, 2, "10.3.3.1"}, {21, false, "", 0, 0, ""}},
       0, 3},
      {"more than 484 non-fixed rows stop at row 501", 2, 1, kUnicast,
       {{T::kParamNonFixedVlanCount, -1, "600"},
        {T::kParamNonFixedVlanConfig, -1, "104,0,10.4.0.1,255.255.0.0,10.4.0.254,1"}},
       0, 968, false,
       {{18, true, "eth2.104", 104, 0, "10.4.0.1"}, {501, true, "eth2.104", 104, 0, "10.4.0.1"}}, 0, 484},
      {"a negative non-fixed count reads none", 2, 1, kUnicast, {{T::kParamNonFixedVlanCount, -1, "-3"}}, 0, 0,
       true, {{18, false, "", 0, 0, ""}}, 0, 0},
      {"port text with too few fields", 2, 0, kMulticast, {{T::kParamIpConfig, -1, "10.0.0.1,255.255.255.0"}}, 0,
       0, true, {{0, false, "eth2", 0, 0, ""}, {1, false, "eth2", 0, 0, ""}}},
      {"port text with a malformed gateway", 2, 0, kUnicast,
       {{T::kParamIpConfig, -1, "10.0.0.1,255.255.255.0,10.0.0.254.1"}}, 0, 0, true,
       {{1, false, "eth2", 0, 0, ""}}},
      {"an empty port text", 2, 0, kUnicast, {{T::kParamIpConfig, -1, ""}}, 0, 0, true,
       {{1, false, "eth2", 0, 0, ""}}},
      {"VLAN texts with too few fields", 2, 1, kUnicast,
       fixedVlans({"100,3,10.1.0.1", "", "100"}) +
           std::vector<Param>{{T::kParamNonFixedVlanCount, -1, "2"},
                              {T::kParamNonFixedVlanConfig, 0, "101,1,10.3.1.1,255.255.255.0,10.3.1.254"},
                              {T::kParamNonFixedVlanConfig, 1, "101"}},
       0, 0, true,
       {{2, false, "", 0, 0, ""}, {3, false, "", 0, 0, ""}, {4, false, "", 0, 0, ""}, {18, false, "", 0, 0, ""},
        {19, false, "", 0, 0, ""}}},
      {"VLAN texts with a malformed field beside a good one", 2, 1, kUnicast,
       fixedVlans({"100,3,10.1.0.1,255.255.300.0,10.1.0.254", "100,3,10.1.0.1,255.255.0.0,",
                   "100,3,10.1.0.1,,10.1.0.254", kVlan200, "4095,3,10.1.0.1,255.255.0.0,10.1.0.254",
                   "0,3,10.1.0.1,255.255.0.0,10.1.0.254", "100,8,10.1.0.1,255.255.0.0,10.1.0.254",
                   "x100,3,10.1.0.1,255.255.0.0,10.1.0.254", "100,3,10.1.0.1,255.255.0.0,10.1.0.254,1"}),
       0, 2, false,
       {{2, false, "", 0, 0, ""}, {3, false, "", 0, 0, ""}, {4, false, "", 0, 0, ""},
        {5, true, "eth2.200", 200, 5, "10.2.0.1"}, {6, false, "", 0, 0, ""}, {7, false, "", 0, 0, ""},
        {8, false, "", 0, 0, ""}, {9, false, "", 0, 0, ""}, {10, false, "", 0, 0, ""}}},
      {"no port number 4", 4, 0, kUnicast, {}, -1, 0, false, {}},
      {"IP state read fails", 2, 0, kUnicast, {}, -1, 0, false, {}, T::kParamIpState},
      {"port text read fails", 2, 0, kUnicast, {}, -1, 0, false, {}, T::kParamIpConfig},
      {"multicast VLAN read fails", 2, 1, kUnicast, oneOfEach, -1, 0, false, {}, T::kParamMcastVlanId},
      {"VLAN state read fails", 2, 1, kUnicast, oneOfEach, -1, 0, false, {}, T::kParamVlanState},
      {"VLAN text read fails", 2, 1, kUnicast, oneOfEach, -1, 0, false, {}, T::kParamVlanConfig},
      {"non-fixed count read fails", 2, 1, kUnicast, oneOfEach, -1, 0, false, {}, T::kParamNonFixedVlanCount},
      {"non-fixed text read fails", 2, 1, kUnicast, oneOfEach, -1, 0, false, {}, T::kParamNonFixedVlanConfig},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams p;
    baseConfiguration(p);
    // Applied after the base, so that a case's text replaces the base one, as multicast VLAN 300
    // does 200.
    for (const Param& param : c.params) {
      if (param.row < 0) {
        p.set(param.id, param.text);
      } else {
        p.set(param.id, kCard, kEngine, param.row, param.text);
      }
    }
    if (c.failing != 0) {
      p.fail(c.failing);
    }
    // A new table for each case, so no row can be left over from the one before.
    T t;
    // A mismatch here ends the whole test, not just this case, because the checks below need a
    // table that was read.
    ASSERT_EQ(t.readIfaceConfig(p, c.port, kCard, kEngine, c.vlanMode, {c.addressing, false}), c.result);
    if (c.result != 0) {
      continue;
    }
    std::uint16_t count = 0;
    EXPECT_EQ(t.getIfaceCount(&count), 0);
    EXPECT_EQ(count, c.sockets);
    EXPECT_EQ(t.socketCount(), c.sockets);
    EXPECT_EQ(t.noInterface(), c.noInterface);
    for (const Row& r : c.rows) {
      SCOPED_TRACE(::testing::Message() << "row " << r.index);
      const Ipv4IfaceEntry& e = t.row(r.index);
      EXPECT_EQ(e.inUse != 0, r.inUse);
      EXPECT_STREQ(e.name.data(), r.name);
      EXPECT_STREQ(e.ipAddr.data(), r.ipAddr);
      // 99 is expected by no row, so an accessor that returns 0 without writing its outputs is
      // noticed.
      std::uint16_t vlanId = 99;
      std::uint16_t priority = 99;
      EXPECT_EQ(t.getIfaceVlan(r.index, &vlanId, &priority), 0);
      EXPECT_EQ(vlanId, r.vlanId);
      EXPECT_EQ(priority, r.priority);
      std::array<char, 16> text{};
      EXPECT_EQ(t.getIfaceIpAddr(r.index, text), r.inUse ? 0 : -1);
      // Reuses the buffer, so the comparison below sees the name, not the address. An unused row
      // is refused even when it still has a name, such as eth2.
      EXPECT_EQ(t.getIfaceName(r.index, text), r.inUse ? 0 : -1);
      if (r.inUse) {
        EXPECT_STREQ(text.data(), r.name);
      }
    }
    // Never half-filled: a row has all three texts or none, and a row in use has them.
    for (std::uint16_t i = 0; i < T::kRows; ++i) {
      const Ipv4IfaceEntry& e = t.row(i);
      const bool filled = e.ipAddr[0] != '\0';
      EXPECT_EQ(e.netmask[0] != '\0', filled) << "row " << i;
      EXPECT_EQ(e.gateway[0] != '\0', filled) << "row " << i;
      // One direction only: a filled row may be unused, but a row in use must be filled.
      EXPECT_TRUE(filled || e.inUse == 0) << "row " << i;
    }
    // Shows where reading stops: a count of 600 gives 484 reads, for rows 18 to 501, and a count
    // of -3 gives none.
    if (c.nonFixedReads >= 0) {
      EXPECT_EQ(p.reads(T::kParamNonFixedVlanConfig), c.nonFixedReads);
    }
  }
}

TEST(Ipv4IfaceTable, Accessors) {
  TableParams p;
  baseConfiguration(p);
  for (const Param& param : fixedVlans({kVlan100, kVlan200})) {
    p.set(param.id, kCard, kEngine, param.row, param.text);
  }
  T hybrid;
  // VLAN mode with multicast VLAN 200: rows 0 and 3 are in use, while row 2, VLAN 100, is not.
  ASSERT_EQ(hybrid.readIfaceConfig(p, 2, kCard, kEngine, 1, {kHybrid, false}), 0);
  T plain;
  // The same parameters without VLAN mode: row 1 alone is in use, untagged, and is found as VLAN
  // 0.
  ASSERT_EQ(plain.readIfaceConfig(p, 2, kCard, kEngine, 0, {kUnicast, false}), 0);

  // findIfaceByVlan: the first row in use from row 1; row 0 carries VLAN 200 too and is never answered.
  const struct {
    const T& table;
    std::uint16_t vlanId;
    int result;
    std::uint16_t row;
  } finds[] = {
      {hybrid, 200, 0, 3}, {hybrid, 100, -1, 0}, {hybrid, 0, -1, 0}, {plain, 0, 0, 1}, {plain, 200, -1, 0},
  };
  for (const auto& f : finds) {
    std::uint16_t row = 77;
    EXPECT_EQ(f.table.findIfaceByVlan(f.vlanId, &row), f.result) << f.vlanId;
    // A failed lookup must leave the caller's value alone, hence the 77.
    EXPECT_EQ(row, f.result == 0 ? f.row : 77) << f.vlanId;
  }

  std::array<char, 16> text{};
  EXPECT_EQ(hybrid.getIfaceNetmask(3, text), 0);
  EXPECT_STREQ(text.data(), "255.255.255.128");
  // Row 0 has the texts of VLAN 200, not those of the port.
  EXPECT_EQ(hybrid.getIfaceGateway(0, text), 0);
  EXPECT_STREQ(text.data(), "10.2.0.126");
  EXPECT_EQ(hybrid.getIfaceGateway(2, text), -1);
  EXPECT_EQ(hybrid.getBaseIfaceName(text), 0);  // row 1 is unused in VLAN mode, its name stays
  EXPECT_STREQ(text.data(), "eth2");
  // A buffer too small for the text is refused, not filled with a cut text.
  std::array<char, 15> shortText{};
  EXPECT_EQ(hybrid.getIfaceNetmask(3, shortText), -1);
  EXPECT_EQ(std::strlen(shortText.data()), 0u);
  EXPECT_EQ(hybrid.getIfaceIpAddr(3, shortText), 0);
  EXPECT_EQ(hybrid.getIfaceName(T::kRows, text), -1);

  std::uint8_t priority = 0;
  EXPECT_EQ(hybrid.getIfaceVlanPriority(3, &priority), 0);
  EXPECT_EQ(priority, 5);
  // Unlike getIfaceVlan, which answers an unused row with zeros, this accessor refuses it.
  EXPECT_EQ(hybrid.getIfaceVlanPriority(2, &priority), -1);
  std::uint16_t vlanId = 0;
  std::uint16_t priority16 = 0;
  // The last row is unused but valid, so it is answered; the index one past it is refused.
  EXPECT_EQ(hybrid.getIfaceVlan(T::kRows - 1, &vlanId, &priority16), 0);
  EXPECT_EQ(hybrid.getIfaceVlan(T::kRows, &vlanId, &priority16), -1);

  std::uint16_t row = 77;
  EXPECT_EQ(hybrid.getIfaceIndex(&row), 0);
  // Row 1 is the answer even though VLAN mode leaves it unused.
  EXPECT_EQ(row, 1);
  const std::uint8_t modes[] = {kUnicast, kMulticast, kHybrid};
  for (std::uint8_t mode : modes) {
    row = 77;
    // The mode passed in decides the result, not the addressing the table was read with. Row 0 is
    // written even when the call returns -1, so the 77 does not survive.
    EXPECT_EQ(hybrid.getMcastIfaceIndex(&row, mode), mode == kHybrid ? 0 : -1);
    EXPECT_EQ(row, 0);
  }
}

}  // namespace
}  // namespace ptpgm
