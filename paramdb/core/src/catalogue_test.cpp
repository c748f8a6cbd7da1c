/*
 * Checks the parameter catalogue as data: the card and engine descriptor tables, the lookup from
 * id to row, and the default values the rows give the store. The first tests read descriptors
 * alone and compare ids, columns, flags and store offsets with expected values written out here.
 * Later ones go through the store, turning each default into text and passing it back through the
 * row's own validator. The last ties the engine rows to the rte_param_map array, which is indexed
 * by id minus 2000. A deliberate change to a row therefore usually needs a matching change in one
 * or more of the lists below.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/testing/store_fixture.h"
#include "paramdb/validators.h"

namespace paramdb {
namespace {

using testing::StoreTest;

class CatalogueTest : public StoreTest {
 protected:
  // Joins both tables into one list, so that the consistency tests treat card and engine rows
  // alike. The pointers are kept after the loop's copy of each table is gone, so the table
  // functions must return views over rows that live longer, not containers that own them.
  static std::vector<const ParamDescriptor*> all_rows() {
    std::vector<const ParamDescriptor*> rows;
    for (auto table : {param_table_card(), param_table_engine()}) {
      for (const ParamDescriptor& r : table) {
        rows.push_back(&r);
      }
    }
    return rows;
  }
  // Relies on the order of the ParamType enumerators: whatever lies between UINT32 and INT8 counts
  // as numeric. A non-numeric type inserted between them would be held to the numeric rules in the
  // tests below.
  static bool is_numeric(const ParamDescriptor& r) {
    return r.type >= ISTATE_PARAM_UINT32 && r.type <= ISTATE_PARAM_INT8;
  }
};

// Walks the whole 16-bit id space, so the gaps count as much as the rows: 999, 1208 to 1999 and
// 2039 must all give null. The table sizes follow from the same ranges, 1207 - 1000 + 1 = 208 and
// 2038 - 2000 + 1 = 39.
TEST_F(CatalogueTest, EveryIdHasExactlyOneRowFoundByArithmetic) {
  ASSERT_EQ(param_table_card().size(), 208u);
  ASSERT_EQ(param_table_engine().size(), 39u);
  // The counter is wider than an id because a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
    const ParamDescriptor* r = find_param(static_cast<std::uint16_t>(id));
    bool expected = (id >= 1000 && id <= 1207) || (id >= 2000 && id <= 2038);
    ASSERT_EQ(r != nullptr, expected) << id;
    if (r != nullptr) {
      // Catches a row that is missing or out of place within its table, since a lookup by position
      // would then return a neighbour with another id.
      ASSERT_EQ(r->id, id);
    }
  }
}

// A sample of rows with every column, chosen for their quirks: names spelt as the card spells
// them, shared stores, per-card rows, VLAN-id indexes, binary replies and the engine rows.
TEST_F(CatalogueTest, RowsAsListed) {
  // One expected row. The validator is held as a function pointer and compared by address, while
  // act and get are callback names compared as text. There is no column for convert, because the
  // loop below expects it to be null in every sampled row.
  struct Expected {
    std::uint16_t id;
    const char* name;
    std::uint16_t flags;
    std::uint16_t i1, i2, i3;
    ParamType type;
    std::int32_t min, max;
    ParamCheckFn check;
    const char* act;
    const char* get;
  };
  const Expected rows[] = {
      {1000, "Leap Seconds", 0x0281, 1, 1, 1, ISTATE_PARAM_UINT32, 20, 255, istate_check_range, "istate_act_leap_sec",
       "istate_read_leap_sec"},
      {1002, "Backup Config Local", 0x0004, 2, 1, 1, ISTATE_PARAM_NONE, 0, 0, nullptr, "istate_act_backup_cfg_local",
       nullptr},
      {1016, "IOC IP Status", 0x0018, 2, 1, 4094, ISTATE_PARAM_STRING, 0, 0, nullptr, nullptr, "istate_read_ip_status"},
      {1018, "Ping", 0x0004, 2, 2, 4096, ISTATE_PARAM_STRING, 0, 0, istate_check_ping_addr, "istate_act_ping", nullptr},
      {1025, "PTP ClockId", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, 0, 23, istate_check_clock_id,
       "istate_act_ptp_clockid", "clock_id_from_mac"},
      {1031, "PTP Sync Limit", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, -7, 7, istate_check_range,
       "istate_act_ptp_sync_limit", nullptr},
      {1040, "PTP Unicast State", 0x0080, 2, 2, 10, ISTATE_PARAM_UINT8, 0, 1, istate_check_range,
       "istate_act_ptp_unicast_state", nullptr},
      {1047, "PTP Port", 0x001a, 2, 2, 1, ISTATE_PARAM_UINT16, 0, 0, nullptr, nullptr, "istate_read_ptp_port"},
      {1049, "Reduncancy", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, 0, 1, istate_check_range, "istate_act_redund_card",
       nullptr},
      {1050, "Reduncancy Port", 0x0001, 2, 1, 1, ISTATE_PARAM_UINT8, 0, 1, istate_check_range, "istate_act_redund_port",
       nullptr},
      {1059, "IOC IP Restart", 0x0404, 2, 2, 1, ISTATE_PARAM_NONE, 0, 0, nullptr, "istate_act_ip_restart", nullptr},
      {1063, "", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, 0, 0, nullptr, nullptr, nullptr},
      {1064, "PTP Packet Rate", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT32, 0, 0, nullptr, nullptr, nullptr},
      {1079, "PTP Node Status", 0x0118, 2, 2, 1, ISTATE_PARAM_STRING, 0, 0, nullptr, nullptr,
       "istate_read_ptp_node_status"},
      {1082, "PTP Node Acceptable Master", 0x0108, 2, 2, 1, ISTATE_PARAM_ACC_MASTER, 0, 0, istate_check_ptp_acc_master,
       "istate_act_ptp_node_acc_master", "istate_read_ptp_node_acc_master"},
      {1084, "IOC Config CRC", 0x0024, 1, 1, 1, ISTATE_PARAM_STRING, 0, 32, nullptr, nullptr, nullptr},
      {1086, "IO Info", 0x0018, 4, 1, 1, ISTATE_PARAM_STRING, 0, 0, nullptr, nullptr, "istate_read_io_info"},
      {1087, "IOC Compatibility", 0x0028, 2, 1, 1, ISTATE_PARAM_STRING, 0, 43, nullptr, nullptr,
       "istate_read_ioc_compatibility"},
      {1091, "PTP Node Upgrade", 0x0004, 2, 2, 1, ISTATE_PARAM_NODE_UPGRADE, 0, 0, istate_check_ptp_node_upgrade,
       "istate_act_ptp_node_upgrade", nullptr},
      {1092, "PTP Node Reboot", 0x0004, 2, 2, 1, ISTATE_PARAM_NONE, 0, 0, istate_check_ptp_node_reboot,
       "istate_act_ptp_node_reboot", nullptr},
      {1105, "IOC Warmup Status", 0x0018, 2, 1, 1, ISTATE_PARAM_STRING, 0, 255, nullptr, nullptr,
       "istate_read_warmup_status"},
      {1110, "TOD Alarm Mask (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, 0, 2147483647, istate_check_range,
       nullptr, nullptr},
      {1132, "PTP Client Disconnect", 0x0004, 2, 2, 1, ISTATE_PARAM_STRING, 0, 0, istate_check_clock_id,
       "istate_act_ptp_client_disconnect", nullptr},
      {1138, "Non-fixed VLAN State", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_STATE, 0, 1, istate_check_range,
       "istate_act_nonfixed_vlan_state", nullptr},
      {1141, "Current Non-fixed VLAN Config", 0x0040, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN, 0, 0,
       istate_check_nonfixed_vlan_config, nullptr, "istate_read_current_nonfixed_vlan_config"},
      {1152, "NTP Probe Server IPV6", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, 32, 32, istate_check_ipv6_addr, nullptr,
       nullptr},
      {1154, "PTP Service Load Threshold (%)", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, 10, 100, istate_check_range,
       "istate_act_ptp_load_threshold", nullptr},
      {1157, "PTP Active Probe Monitor Threshold", 0x0000, 2, 2, 1, ISTATE_PARAM_INT32, 1, 1000000, istate_check_range,
       "istate_act_ptp_probe_monitor_threshold", nullptr},
      {1164, "ioc block1, reserved 17", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, 0, 0, nullptr, nullptr, nullptr},
      {1168, "Ioc SyncE ESMC State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, 0, 1, istate_check_range,
       "istate_act_synce_esmc_state", nullptr},
      {1169, "ioc SyncE QL State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, 0, 1, istate_check_range,
       "istate_act_synce_ql_state", nullptr},
      {1188, "Non-fixed IPv6 Vlan config", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_V6, 0, 0,
       istate_check_nonfixed_vlan_config_v6, nullptr, nullptr},
      {1196, "Non-fixed IPv6 VLAN Delete Route", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6, 0, 0,
       istate_check_nonfixed_vlan_del_route_v6, "istate_act_nonfixed_ipv6_vlan_del_route", nullptr},
      {1202, "ioc PTP Override Log Variance", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT16, 0, 65535, istate_check_range,
       "istate_act_ptp_ovrd_logvariance", nullptr},
      {1207, "ioc PTP Override UTC Offset Valid", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, 0, 1, istate_check_range,
       "istate_act_ptp_ovrd_utcoffsetvalid", nullptr},
      {2000, "Bridge Time", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, 100, 200000, istate_check_range,
       "istate_act_rte_common", nullptr},
      {2023, "Output Test", 0x0008, 4, 1, 1, ISTATE_PARAM_UINT32, 0, 1, istate_check_range, "istate_act_rte_common",
       "istate_read_out_test"},
      {2026, "GPS RGP Data", 0x0024, 1, 1, 1, ISTATE_PARAM_NONE, 0, 0, nullptr, "istate_act_gps_rgp_data", nullptr},
      {2032, "RTE Phase Error", 0x0018, 1, 1, 1, ISTATE_PARAM_INT32, 0, 0, nullptr, nullptr,
       "istate_read_rte_phase_error"},
      {2036, "Output Control", 0x0000, 6, 4, 1, ISTATE_PARAM_UINT32, 0, 2, istate_check_range, "istate_act_rte_common",
       nullptr},
      {2038, "Time In Holdover State", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT32, 0, 0, nullptr, nullptr,
       "istate_read_holdover_time"},
  };
  // Null means the row has no callback and matches only null. Both sides are tested before the
  // string_view is built, since building one from a null pointer is undefined.
  auto same_name = [](const char* a, const char* b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::string_view(a) == b);
  };
  // The column checks use EXPECT, so one run reports every wrong column of a row, and the trace
  // adds the id to each message.
  for (const Expected& e : rows) {
    SCOPED_TRACE(e.id);
    const ParamDescriptor& r = row(e.id);
    EXPECT_STREQ(r.name, e.name);
    EXPECT_EQ(r.flags, e.flags);
    EXPECT_EQ(r.ind1_count, e.i1);
    EXPECT_EQ(r.ind2_count, e.i2);
    EXPECT_EQ(r.ind3_count, e.i3);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.min, e.min);
    EXPECT_EQ(r.max, e.max);
    EXPECT_EQ(r.check, e.check);
    EXPECT_TRUE(same_name(r.act, e.act));
    EXPECT_TRUE(same_name(r.get, e.get));
    EXPECT_EQ(r.convert, nullptr);
  }
}

// Applies rules that must hold across columns to the whole catalogue, so a new row is covered
// without being listed, unless it is reserved.
TEST_F(CatalogueTest, FlagsAndStoresAreConsistent) {
  std::set<std::uint16_t> reserved;
  for (const ParamDescriptor* r : all_rows()) {
    SCOPED_TRACE(r->id);
    // No row may set a bit outside the mask of defined flags.
    EXPECT_EQ(r->flags & ~kParamFlagsDefined, 0);
    EXPECT_LT(r->type, kParamTypeCount);
    if (r->flags & ISTATE_FLAG_RESERVED) {
      reserved.insert(r->id);
      // Equality, not a bit test: a reserved row carries these two flags and no others, as row
      // 1063 does with 0x8008. It also has no store and no callbacks, so it only holds its id's
      // place in the table.
      EXPECT_EQ(r->flags, ISTATE_FLAG_RESERVED | ISTATE_FLAG_LIVE);
      EXPECT_EQ(r->store, nullptr);
      EXPECT_EQ(r->check, nullptr);
      EXPECT_EQ(r->act, nullptr);
      EXPECT_EQ(r->get, nullptr);
      std::string_view name(r->name);
      EXPECT_TRUE(name.empty() || name.starts_with("ioc block")) << name;
    }
    if (r->flags & (ISTATE_FLAG_ACTION_ONLY | ISTATE_FLAG_LIVE)) {
      EXPECT_EQ(r->store, nullptr);  // neither kept nor stored
    }
    // Such a row has no store, as checked just above, so there is no kept value to act on at
    // start.
    if (r->flags & ISTATE_FLAG_ACTION_ONLY) {
      EXPECT_EQ(r->flags & ISTATE_FLAG_ACT_AT_START, 0);
    }
    if (r->flags & ISTATE_FLAG_BINARY_REPLY) {
      EXPECT_NE(r->get, nullptr);
    }
    // A numeric row may go without a validator only if one of these flags is set. Row 1064 is such
    // a case, with flags 0x0050 and a null check, while a plain writable number such as row 1031
    // needs its range check.
    if (is_numeric(*r) && r->check == nullptr) {
      EXPECT_NE(r->flags & (ISTATE_FLAG_READ_ONLY | ISTATE_FLAG_LIVE), 0);  // never written by a request
    }
    // A stored string needs a positive max. Row 1025 has 23, which is the length of its default:
    // eight two-digit hex bytes and seven colons.
    if (r->store != nullptr && r->type == ISTATE_PARAM_STRING) {
      EXPECT_GT(r->max, 0);
    }
    if (r->act != nullptr) {
      EXPECT_TRUE(std::string_view(r->act).starts_with("istate_act_")) << r->act;
    }
    if (r->get != nullptr) {
      std::string_view g(r->get);
      EXPECT_TRUE(g.starts_with("istate_read_") || g == "clock_id_from_mac") << g;
    }
  }
  const std::set<std::uint16_t> expected_reserved = {1063, 1112, 1146, 1164, 1165, 1166, 1173,
                                                     1174, 1175, 1176, 1184, 1185, 1186, 1187};
  // Compares whole sets, so the test fails both when a listed id loses the reserved flag and when
  // an unlisted one gains it. Putting a reserved id to use means removing it from the list.
  EXPECT_EQ(reserved, expected_reserved);
}

TEST_F(CatalogueTest, SharedStores) {
  // A set of rows that are views of one block of storage. The owner supplies the defaults, the
  // sharers point at the same offset, and bytes is the size of the whole block, not of one
  // element.
  struct Group {
    std::uint16_t owner;
    std::vector<std::uint16_t> sharers;
    std::size_t bytes;
  };
  // The byte totals pin the record layout as well as the index counts. Row 1188 has 2 * 2 * 484 =
  // 1936 elements, so 209088 bytes means 108 per record. The last group crosses the tables: card
  // row 1053 owns the single byte that engine row 2024 also uses.
  const Group groups[] = {
      {1012, {1013, 1014}, 2 * 2 * 16 * sizeof(VlanRecord)},
      {1135, {1136, 1137, 1138, 1144, 1145}, 139392},
      {1179, {1180, 1181}, 2 * 2 * 16 * sizeof(VlanV6Record)},
      {1188, {1189, 1190, 1191, 1195, 1196}, 209088},
      {1053, {2024}, 1},
  };
  std::set<std::int32_t> seen;
  for (const Group& g : groups) {
    const ParamDescriptor& owner = row(g.owner);
    EXPECT_EQ(param_element_size(owner) * param_element_count(owner), g.bytes) << g.owner;
    for (std::uint16_t id : g.sharers) {
      EXPECT_EQ(row(id).store, owner.store) << id;
      // Only the owner may carry defaults, so a block has one source for its initial contents. The
      // loop further down also relies on this, since it passes over sharers by their null
      // defaults.
      EXPECT_EQ(row(id).defaults, nullptr) << id;
      // Sharers may have a different type from the owner, as 1196 has from 1188, yet must report
      // the same element size. Otherwise the same indexes would lead to different places in the
      // block.
      EXPECT_EQ(param_element_size(row(id)), param_element_size(owner)) << id;
    }
    // Seeds the set with the owners' offsets, so that an unrelated row landing on a shared block
    // is caught below too.
    seen.insert(owner.store.offset);
  }
  // Every other store belongs to one row alone; the VLAN state rows and the Current tables too.
  for (const ParamDescriptor* r : all_rows()) {
    if (r->store != nullptr && r->defaults != nullptr && r->id != 1012 && r->id != 1135 && r->id != 1179 &&
        r->id != 1188 && r->id != 1053) {
      // The second member of the result is false when the offset was already present, which means
      // two rows with defaults start at the same place. The group owners are skipped above because
      // their offsets are already in the set.
      EXPECT_TRUE(seen.insert(r->store.offset).second) << r->id;
    }
  }
}

// Reads defaults as the text a caller would get, before this test writes anything. It therefore
// covers both the default data and the formatting of each type.
TEST_F(CatalogueTest, InitialContents) {
  struct Case {
    std::uint16_t id, i1, i2, i3;
    std::string text;
  };
  // Indexes count from zero, and several cases take the last element to show that defaults reach
  // the end of the array, such as 15 of 16 for row 1012 and 483 of 484 for row 1135. Row 1188 is
  // listed three times because only its very first element has 64 in the fourth field; the next
  // slot and the other first index have 0 there.
  const Case cases[] = {
      {1000, 0, 0, 0, "37"},
      {1010, 1, 0, 0, "192.168.1.21,255.255.255.0,0.0.0.0"},
      {1012, 0, 0, 0, "0,0,192.168.101.11,255.255.255.0,0.0.0.0"},
      {1012, 1, 1, 15, "0,0,192.168.216.21,255.255.255.0,0.0.0.0"},
      {1095, 0, 1, 2, "0,0,192.168.203.11,255.255.255.0,0.0.0.0"},
      {1025, 1, 1, 0, "FF:FF:FF:FF:FF:FF:FF:FF"},
      {1064, 0, 0, 0, "512000"},
      {1068, 0, 1, 0, "192.168.2.11"},
      {1072, 1, 1, 0, "192.168.2.101"},
      {1110, 0, 0, 0, "2147483647"},
      {1127, 1, 0, 0, "192.168.1.21"},
      {1135, 1, 1, 483, "0,0,,,,,0"},
      {1152, 0, 1, 0, "FE800000000000000000000000000211"},
      {1153, 1, 1, 0, "FE800000000000000000000000000221"},
      {1178, 1, 0, 0, "FE800000000000000000000000000121,64,00000000000000000000000000000000"},
      {1179, 0, 0, 0, "0,0,FE800000000000000000000000004011,64,00000000000000000000000000000000"},
      {1183, 1, 1, 15,
       "0,0,FE80000000000000000000000000"
       "8F21,64,00000000000000000000000000000000"},
      {1188, 0, 0, 0, "0,0,,64,,,0"},
      {1188, 0, 0, 1, "0,0,,0,,,0"},
      {1188, 1, 0, 0, "0,0,,0,,,0"},
      {1193, 0, 0, 0, "0,0,,64,,,0"},
      {1200, 0, 0, 3, "6"},
      {1200, 0, 1, 5, "52"},
      {1201, 0, 1, 3, "33"},
      {1203, 0, 0, 1, "160"},
      {1205, 0, 1, 5, "0"},
      {1207, 0, 1, 5, "1"},
      {2002, 0, 0, 0, "255"},
      {2005, 3, 0, 0, "7"},
      {2006, 1, 0, 0, "0"},
      {2011, 4, 0, 0, "3"},
      {2036, 4, 1, 0, "0"},
      {2036, 5, 2, 0, "1"},
      {2036, 0, 3, 0, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.id, c.i1, c.i2, c.i3), c.text) << c.id << " (" << c.i1 << "," << c.i2 << "," << c.i3 << ")";
  }
}

// A round trip for each default: format it, validate the text, then compare the parsed value with
// the store. It fails if a default lies outside its row's limits or if the formatter and the
// validator disagree on syntax. Row 1110 shows that limits are inclusive, as its default
// 2147483647 equals its max.
TEST_F(CatalogueTest, EveryDefaultIsAcceptedByItsOwnValidator) {
  for (const ParamDescriptor* r : all_rows()) {
    if (r->store == nullptr || r->defaults == nullptr || r->check == nullptr) {
      continue;  // rows sharing a store are covered by the row that owns it
    }
    for (std::uint16_t i1 = 0; i1 < r->ind1_count; ++i1) {
      for (std::uint16_t i2 = 0; i2 < r->ind2_count; ++i2) {
        for (std::uint16_t i3 = 0; i3 < r->ind3_count; ++i3) {
          bool free_row = (r->type == ISTATE_PARAM_DYNAMIC_VLAN || r->type == ISTATE_PARAM_DYNAMIC_VLAN_V6);
          // Slots 0 and 1 are both tried because the first can differ from the rest, as in row
          // 1188. Stopping there leaves 2 of 484 slots for each pair of outer indexes.
          if (free_row && i3 > 1) {
            break;  // the free rows are all alike
          }
          std::string text = get(r->id, i1, i2, i3);
          // Declared inside the innermost loop, so nothing parsed for one element can be mistaken
          // for the result of the next.
          std::vector<char> buf;
          void* parsed = nullptr;
          int result = validate(r->id, {i1, i2, i3}, text, parsed, buf);
          if (free_row) {
            // A free non-fixed row is not a value: its text is never sent back (the archive writes
            // only used rows), and its validator refuses it.
            EXPECT_NE(result, 0) << r->id << " " << text;
            continue;
          }
          // ASSERT ends the test here, because parsed is meaningful only after the validator has
          // returned 0 and the comparison below uses it.
          ASSERT_EQ(result, 0) << r->id << " (" << i1 << "," << i2 << "," << i3 << ") " << text;
          // Comparison with the store is limited to these types; rows of other types are checked
          // for acceptance only.
          if (is_numeric(*r) || r->type == ISTATE_PARAM_STRING || r->type == ISTATE_PARAM_IP_CONFIG ||
              r->type == ISTATE_PARAM_IP_CONFIG_V6) {
            // Sending back the value already held must be reported as unchanged, not as a new
            // value.
            EXPECT_EQ(check_database(db_, *r, i1, i2, i3, parsed), kDbUnchanged) << r->id << " " << text;
          }
        }
      }
    }
  }
}

// An engine row with no flags and a store of its own or shared must have a nonzero entry in the
// map. The set is gathered from the table and then compared with the list, so adding a flag to a
// row or taking away its store also fails the test.
TEST_F(CatalogueTest, EngineIdMapMirrorsExactlyTheEngineBackedRows) {
  std::set<std::uint16_t> mirrored;
  for (const ParamDescriptor& r : param_table_engine()) {
    if (r.flags == 0 && r.store != nullptr) {
      EXPECT_NE(rte_param_map[r.id - 2000], 0) << r.id;
      mirrored.insert(r.id);
    }
  }
  const std::set<std::uint16_t> expected = {2000, 2001, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2013,
                                            2014, 2015, 2016, 2017, 2018, 2019, 2020, 2021, 2022, 2024, 2036};
  EXPECT_EQ(mirrored, expected);
  // Spot checks of the numbers themselves, which do not follow id order: index 5 holds 49 and
  // index 24 holds 9. The rule above does not work in reverse, since 2012 and 2023 have nonzero
  // entries without being in the set. Row 2002 is outside the set and its entry is 0.
  EXPECT_EQ(rte_param_map[2005 - 2000], 49);
  EXPECT_EQ(rte_param_map[2024 - 2000], 9);
  EXPECT_EQ(rte_param_map[2023 - 2000], 40);
  EXPECT_EQ(rte_param_map[2036 - 2000], 48);
  EXPECT_EQ(rte_param_map[2012 - 2000], 22);
  EXPECT_EQ(rte_param_map[2002 - 2000], 0);
}

}  // namespace
}  // namespace paramdb
