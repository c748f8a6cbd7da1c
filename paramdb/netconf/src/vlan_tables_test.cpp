// The VLAN-id questions over the store's VLAN rows (fixed rows with their state, non-fixed rows in
// use, the IPv6 rows for a port that runs IPv6), and the clears of the non-fixed tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/net_util.h"

namespace paramdb {
namespace {

// Writes straight into the stores of a Database of its own, so each test sets exactly the rows it
// asks about. The helpers dereference the lookup without a check, so they must be given indexes
// that exist.
class VlanTablesTest : public ::testing::Test {
 public:
  // Sets the two rows that fixed_on joins: the id in the configuration table and the on/off byte
  // in the state table, under the same indexes.
  void fixed(std::uint16_t card, std::uint16_t port, std::uint16_t slot, std::uint16_t vid, std::uint8_t on) {
    param_element_as<VlanRecord>(db_, 1012, card, port, slot)->vlan_id = vid;
    *param_element_as<std::uint8_t>(db_, 1015, card, port, slot) = on;
  }
  void fixed_v6(std::uint16_t card, std::uint16_t port, std::uint16_t slot, std::uint16_t vid, std::uint8_t on) {
    param_element_as<VlanV6Record>(db_, 1179, card, port, slot)->vlan_id = vid;
    *param_element_as<std::uint8_t>(db_, 1182, card, port, slot) = on;
  }
  // Id and state share one record here, so a row with state 0 keeps its id and still must not
  // count.
  void nonfixed(std::uint16_t card, std::uint16_t port, std::uint16_t row, std::uint16_t vid, std::uint8_t state) {
    DynVlanRecord* r = param_element_as<DynVlanRecord>(db_, 1135, card, port, row);
    r->vlan_id = vid;
    r->state = state;
  }
  // Version 1 makes vlan_id_in_use switch to the IPv6 rows; vlan_id_unique does not react to it.
  void ip_version(std::uint16_t card, std::uint16_t port, std::uint8_t v) {
    *param_element_as<std::uint8_t>(db_, 1177, card, port) = v;
  }
  Database db_;
};

TEST_F(VlanTablesTest, InUseAndUnique) {
  using Setup = std::function<void(VlanTablesTest&)>;
  // The questions are always put for card 0, port 1. The number in a field's name is the VLAN id
  // asked about, and its value is the expected answer.
  struct Case {
    const char* what;
    Setup setup;
    int in_use_100;
    int unique_0;
    int unique_100;
    int unique_200;
  };
  const Case cases[] = {
      {"no VLANs", [](VlanTablesTest&) {}, 0, 1, 1, 1},
      {"fixed VLAN 100 on", [](VlanTablesTest& t) { t.fixed(0, 1, 3, 100, 1); }, 1, 0, 1, 0},
      {"fixed VLAN 100 off", [](VlanTablesTest& t) { t.fixed(0, 1, 3, 100, 0); }, 0, 1, 1, 1},
      {"non-fixed VLAN 100 in use, last row", [](VlanTablesTest& t) { t.nonfixed(0, 1, 483, 100, 1); }, 1, 0, 1, 0},
      {"non-fixed VLAN 100 not in use", [](VlanTablesTest& t) { t.nonfixed(0, 1, 0, 100, 0); }, 0, 1, 1, 1},
      {"fixed 100 and non-fixed 200",
       [](VlanTablesTest& t) {
         // Neither 100 nor 200 is unique here, because each finds the other one active.
         t.fixed(0, 1, 0, 100, 1);
         t.nonfixed(0, 1, 7, 200, 1);
       },
       1, 0, 0, 0},
      {"VLANs of other ports and cards do not count",
       [](VlanTablesTest& t) {
         t.fixed(0, 0, 0, 100, 1);
         t.fixed(1, 1, 0, 200, 1);
         t.nonfixed(1, 1, 0, 100, 1);
       },
       0, 1, 1, 1},
      {"IPv6 port: IPv4 rows are not asked",
       [](VlanTablesTest& t) {
         // The IPv4 row still counts for vlan_id_unique, so the in-use answer is 0 while 0 and 200
         // are not unique.
         t.ip_version(0, 1, 1);
         t.fixed(0, 1, 0, 100, 1);
       },
       0, 0, 1, 0},
      {"IPv6 port with IPv6 VLAN 100 on",
       [](VlanTablesTest& t) {
         // The mirror of the case before: the in-use question finds the IPv6 row, and with no IPv4
         // row on, every id counts as unique.
         t.ip_version(0, 1, 1);
         t.fixed_v6(0, 1, 15, 100, 1);
       },
       1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    // Refills the stores so that rows of the case before do not linger; the non-fixed row 483 set
    // in one case would otherwise answer for the next.
    fill_param_stores(db_);
    c.setup(*this);
    EXPECT_EQ(vlan_id_in_use(db_, 0, 1, 100), c.in_use_100) << c.what;
    // vlan_id_unique asks the IPv4 rows whatever the port's version; its IPv6 counterpart is
    // asked by the IPv6 code.
    EXPECT_EQ(vlan_id_unique(db_, 0, 1, 0), c.unique_0) << c.what;
    EXPECT_EQ(vlan_id_unique(db_, 0, 1, 100), c.unique_100) << c.what;
    EXPECT_EQ(vlan_id_unique(db_, 0, 1, 200), c.unique_200) << c.what;
  }
}

// Calls the IPv6 functions directly, with no IP version set, since they do not read it. VLAN 400
// is off, so 300 stays unique; id 0 is not unique on card 1, port 0 because 300 is on there, but
// it is on the empty port 1.
TEST_F(VlanTablesTest, Ipv6Questions) {
  fixed_v6(1, 0, 2, 300, 1);
  fixed_v6(1, 0, 3, 400, 0);
  EXPECT_EQ(vlan_id_in_use_v6(db_, 1, 0, 300), 1);
  EXPECT_EQ(vlan_id_in_use_v6(db_, 1, 0, 400), 0);
  EXPECT_EQ(vlan_id_unique_v6(db_, 1, 0, 300), 1);
  EXPECT_EQ(vlan_id_unique_v6(db_, 1, 0, 0), 0);
  EXPECT_EQ(vlan_id_unique_v6(db_, 1, 1, 0), 1);
}

TEST_F(VlanTablesTest, ClearsZeroBothCopiesOfTheirFamilyOnly) {
  // Compares the raw bytes of a whole store with zeros, so a leftover in any field of any row
  // shows, not just a VLAN id.
  const auto rows_in_use = [this](std::uint16_t id) {
    const ParamDescriptor* row = find_param(id);
    const auto* p = static_cast<const std::uint8_t*>(db_.store(*row));
    const std::size_t size = param_element_size(*row) * param_element_count(*row);
    return std::vector<std::uint8_t>(p, p + size) != std::vector<std::uint8_t>(size, 0);
  };
  // Puts data under each card and port, so a clear that covered only part of a store would be
  // noticed.
  for (std::uint16_t card = 0; card < 2; ++card) {
    for (std::uint16_t port = 0; port < 2; ++port) {
      nonfixed(card, port, 483, 100, 1);
      param_element_as<DynVlanRecord>(db_, 1141, card, port, 5)->vlan_id = 10;
      param_element_as<DynVlanV6Record>(db_, 1188, card, port, 9)->vlan_id = 20;
      param_element_as<DynVlanV6Record>(db_, 1193, card, port, 0)->state = 1;
    }
  }
  clear_nonfixed_vlan_tables_v4(db_);
  EXPECT_FALSE(rows_in_use(1135));
  EXPECT_FALSE(rows_in_use(1141));
  // The IPv4 clear must leave the IPv6 rows alone; this check has to come before the IPv6 clear.
  EXPECT_TRUE(rows_in_use(1188));
  clear_nonfixed_vlan_tables_v6(db_);
  EXPECT_FALSE(rows_in_use(1188));
  EXPECT_FALSE(rows_in_use(1193));
}

}  // namespace
}  // namespace paramdb
