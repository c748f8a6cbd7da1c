/*
 * Exercises how parameter rows are indexed, compared with the database, written, formatted and
 * published while a SET is pending. The tests that spell the path out call validate to turn text
 * into a parsed value, then check_database to classify it, then write_param_value to store it; the
 * others use the set and get helpers for the same ground. Most expectations are a result code
 * followed by the text read back. Steps inside a test build on the contents left by earlier steps,
 * so their order matters. Several rows can share one store, which is why a value set through one
 * id is often read through another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "paramdb/descriptor.h"
#include "paramdb/testing/store_fixture.h"
#include "paramdb/validators.h"
#include "platform/log.h"

namespace paramdb {
namespace {

using testing::kZ;
using testing::StoreTest;

// Addresses are written as plain hex digits without colons, the form in which get returns them, so
// the same string serves as input and as expected output.
const std::string kA1 = "FE800000000000000000000000000A01";
const std::string kA2 = "FE800000000000000000000000000A02";
const std::string kG1 = "FE800000000000000000000000000001";

class ParamStoreTest : public StoreTest {};

TEST_F(ParamStoreTest, FlatIndexAndIndexChecks) {
  // The last index varies fastest. Row 1012 has 2 x 2 x 16 elements, so (1, 1, 5) gives (1 * 2 +
  // 1) * 16 + 5 = 53. Row 2036 has 6 x 4 x 1, so (5, 3, 0) gives 5 * 4 + 3 = 23.
  EXPECT_EQ(param_value_index(row(1012), 1, 1, 5), 53u);
  EXPECT_EQ(param_value_index(row(2036), 5, 3, 0), 23u);
  struct Case {
    std::uint16_t id, i1, i2, i3;
    bool valid;
  };
  // The cases sit on both sides of a limit. Rows 1135 and 1136 work on the same table but limit
  // the third index differently: 1135 takes a table position, 0 to 483, while 1136 takes a VLAN id
  // and so goes up to 4094. An index that is valid for one row is therefore not always valid for
  // the other.
  const Case cases[] = {
      {1012, 1, 1, 15, true},   {1012, 2, 0, 0, false},    {1012, 0, 2, 0, false},   {1012, 0, 0, 16, false},
      {1000, 0, 0, 0, true},    {1000, 0, 0, 1, false},    {1016, 1, 0, 4094, true}, {1016, 1, 0, 4095, false},
      {1136, 1, 1, 4094, true}, {1136, 1, 1, 4095, false}, {1135, 1, 1, 483, true},  {1135, 1, 1, 484, false},
      {1191, 0, 0, 4094, true}, {1188, 0, 0, 484, false},  {1018, 1, 1, 4095, true}, {1018, 1, 1, 4096, false},
      {1199, 0, 1, 5, true},    {1199, 1, 0, 0, false},    {2036, 5, 3, 0, true},    {2036, 6, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param_indexes_valid(row(c.id), c.i1, c.i2, c.i3), c.valid) << c.id << " " << c.i3;
  }
}

TEST_F(ParamStoreTest, NumericTypesCompareWriteAndFormatInTheirOwnWidth) {
  struct Case {
    ParamType type;
    const char* text;
    const char* formatted;
  };
  // The values lie at or near the ends of each type, where a wrong width or sign shows up. "-1"
  // for the unsigned 32-bit type passes the signed range check and reads back as 2^32 - 1 =
  // 4294967295.
  const Case cases[] = {
      {ISTATE_PARAM_UINT32, "4000000", "4000000"},
      {ISTATE_PARAM_UINT32, "-1", "4294967295"},
      {ISTATE_PARAM_INT32, "-2147483648", "-2147483648"},
      {ISTATE_PARAM_UINT16, "65535", "65535"},
      {ISTATE_PARAM_INT16, "-32768", "-32768"},
      {ISTATE_PARAM_UINT8, "255", "255"},
      {ISTATE_PARAM_INT8, "-128", "-128"},
      {ISTATE_PARAM_INT8, "127", "127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Two elements over the first bytes of Output Control's store, whose first two words hold 0.
    Database db;
    // A descriptor made up for the test: two elements of the type under test laid over an existing
    // store, with the widest signed 32-bit range so that the range check does not reject a case.
    // The value goes to element 1, which starts one element width into the store, so element 0
    // shows whether the write landed at the right offset.
    const ParamDescriptor d{
        9000,    "test",  0,       1,      1, 2, c.type, row(2036).store, INT32_MIN, INT32_MAX, istate_check_range,
        nullptr, nullptr, nullptr, nullptr};
    std::string text = c.text;
    void* parsed = nullptr;
    ASSERT_EQ(d.check(db, d, {}, text.data(), &parsed), 0);
    EXPECT_EQ(check_database(db, d, 0, 0, 1, parsed), kDbChanged);
    write_param_value(db, d, 0, 0, 1, parsed);
    EXPECT_EQ(format_param_text(db, d, 0, 0, 1), c.formatted);
    EXPECT_EQ(format_param_text(db, d, 0, 0, 0), "0");  // the neighbour element is untouched
    EXPECT_EQ(check_database(db, d, 0, 0, 1, parsed), kDbUnchanged);
  }
}

TEST_F(ParamStoreTest, TextRowsCompareWriteAndCutAtTheirSize) {
  EXPECT_EQ(get(1041, 1, 1, 9), "0.0.0.0");
  // The leading zero is dropped before the value is stored, so the plain spelling two lines below
  // compares as unchanged.
  EXPECT_EQ(set(1041, 1, 1, 9, "010.1.2.3"), kDbChanged);
  EXPECT_EQ(get(1041, 1, 1, 9), "10.1.2.3");
  EXPECT_EQ(set(1041, 1, 1, 9, "10.1.2.3"), kDbUnchanged);
  EXPECT_EQ(get(1041, 1, 1, 8), "0.0.0.0");

  // Writing directly skips the validator, so the store's own limit has to do the cutting: of 60
  // characters, 45 are kept.
  std::string long_text(60, 'x');
  write_param_value(db_, row(1041), 0, 0, 0, long_text.c_str());
  EXPECT_EQ(get(1041), std::string(45, 'x'));

  // Formatting into a short buffer cuts the text and still terminates it: 6 bytes hold 5
  // characters and the closing zero.
  char small[6];
  format_param_value(db_, row(1041), 0, 0, 0, small);
  EXPECT_STREQ(small, "xxxxx");
}

TEST_F(ParamStoreTest, AddressConfigurationKeepsFieldsLeftEmpty) {
  // An empty field means "keep what is stored", both when comparing and when writing. Only the
  // mask differs here, so the address and the gateway stay at their initial values. A text of only
  // commas asks for no change at all.
  EXPECT_EQ(set(1010, 0, 1, 0, ",255.255.0.0,"), kDbChanged);
  EXPECT_EQ(get(1010, 0, 1, 0), "192.168.2.11,255.255.0.0,0.0.0.0");
  EXPECT_EQ(set(1010, 0, 1, 0, ",,"), kDbUnchanged);
  EXPECT_EQ(set(1010, 0, 1, 0, "192.168.2.11,,"), kDbUnchanged);
  EXPECT_EQ(set(1010, 0, 1, 0, ",,10.1.1.1"), kDbChanged);
  EXPECT_EQ(get(1010, 0, 1, 0), "192.168.2.11,255.255.0.0,10.1.1.1");

  EXPECT_EQ(set(1178, 1, 1, 0, kA1 + ",," + kG1), kDbChanged);
  EXPECT_EQ(get(1178, 1, 1, 0), kA1 + ",64," + kG1);  // an empty prefix keeps the stored one
  EXPECT_EQ(set(1178, 1, 1, 0, kA1 + ",," + kG1), kDbUnchanged);
  EXPECT_EQ(set(1178, 1, 1, 0, kA1 + ",48," + kG1), kDbChanged);
  EXPECT_EQ(get(1178, 1, 1, 0), kA1 + ",48," + kG1);
}

// For the fixed VLAN rows the three indexes are card, port and slot. Row 1012 configures a slot,
// 1013 modifies it and 1014 deletes it, all on the same stored record.
TEST_F(ParamStoreTest, FixedVlanConfigureModifyDelete) {
  const std::string rec = "100,3,10.1.1.5,255.255.255.0,10.1.1.1";
  EXPECT_EQ(set(1012, 0, 1, 2, rec), kDbChanged);
  EXPECT_EQ(get(1012, 0, 1, 2), rec);
  // A slot that already holds a VLAN must be deleted before it can be configured again, even with
  // another id.
  EXPECT_EQ(set(1012, 0, 1, 2, "101,3,10.1.1.6,255.255.255.0,10.1.1.1"), kDbWrongState);
  EXPECT_EQ(set(1012, 0, 1, 3, rec), kDbUnchanged);  // VLAN id used by another slot of the port
  // VLAN id 0 marks an empty slot, so a record carrying it configures nothing, although its
  // address differs from the stored one.
  EXPECT_EQ(set(1012, 0, 1, 4, "0,0,10.1.1.7,255.255.255.0,0.0.0.0"), kDbUnchanged);
  EXPECT_EQ(set(1012, 1, 1, 3, rec), kDbChanged);  // the other card has its own slots
  EXPECT_EQ(set(1012, 0, 0, 3, rec), kDbChanged);  // and so has the other port

  // Slot 5 was never configured, so there is nothing to modify; slot 2 was, and the same text is
  // accepted there.
  EXPECT_EQ(set(1013, 0, 1, 5, ",255.255.0.0,"), kDbWrongState);
  EXPECT_EQ(set(1013, 0, 1, 2, ",255.255.0.0,"), kDbChanged);
  // The marks are indexed by port and slot, without the card: the modify on (0, 1, 2) sets [1][2].
  EXPECT_EQ(db_.marks.vlan_modified[1][2], 1);
  EXPECT_EQ(db_.marks.vlan_modified[1][3], 0);
  EXPECT_EQ(get(1012, 0, 1, 2), "100,3,10.1.1.5,255.255.0.0,10.1.1.1");
  EXPECT_EQ(set(1013, 0, 1, 2, "10.1.1.5,255.255.0.0,10.1.1.1"), kDbUnchanged);

  std::vector<char> buf;
  void* parsed = nullptr;
  // The delete is taken apart here because the parsed value has to be inspected between the
  // comparison and the write. Its text is empty, so the VLAN id seen afterwards can only come from
  // the stored record.
  ASSERT_EQ(validate(1014, {0, 1, 2}, "", parsed, buf), 0);
  EXPECT_EQ(check_database(db_, row(1014), 0, 1, 2, parsed), kDbChanged);
  EXPECT_EQ(static_cast<VlanRecord*>(parsed)->vlan_id, 100);  // the action sees the stored record
  write_param_value(db_, row(1014), 0, 1, 2, parsed);
  // A delete puts a placeholder address and mask back rather than blanks; the VLAN id 0 is what
  // makes the slot free. Deleting it again therefore finds nothing to change.
  EXPECT_EQ(get(1012, 0, 1, 2), "0,0,192.168.203.11,255.255.255.0,0.0.0.0");
  EXPECT_EQ(set(1014, 0, 1, 2, ""), kDbUnchanged);
}

TEST_F(ParamStoreTest, FixedVlanIdAlreadyUsedByANonFixedRow) {
  // A VLAN id may be used once per card and port across the fixed and the non-fixed tables. The
  // steps check this in both directions: 200 in the non-fixed table blocks the fixed row on card
  // 0, and 200 in the fixed table blocks the non-fixed row on card 1. The clash is answered as
  // unchanged, not as an error.
  EXPECT_EQ(set(1135, 0, 1, 0, "200,1,10.2.1.5,255.255.255.0,10.2.1.1,0.0.0.0/0"), kDbChanged);
  EXPECT_EQ(set(1012, 0, 1, 0, "200,3,10.1.1.5,255.255.255.0,10.1.1.1"), kDbUnchanged);
  EXPECT_EQ(set(1012, 1, 1, 0, "200,3,10.1.1.5,255.255.255.0,10.1.1.1"), kDbChanged);
  EXPECT_EQ(set(1135, 0, 1, 0, "201,1,10.2.1.5,255.255.255.0,10.2.1.1,0.0.0.0/0"), kDbChanged);
  EXPECT_EQ(set(1135, 1, 1, 0, "200,1,10.2.1.5,255.255.255.0,10.2.1.1,0.0.0.0/0"), kDbUnchanged);
}

TEST_F(ParamStoreTest, FixedIpv6VlanPlaceholderAndModify) {
  const std::string rec = "7,2," + kA1 + ",64," + kZ;
  EXPECT_EQ(set(1179, 1, 0, 0, rec), kDbChanged);
  EXPECT_EQ(get(1179, 1, 0, 0), rec);
  EXPECT_EQ(set(1180, 1, 0, 0, kA2 + ",," + kG1), kDbChanged);
  // Set on card 1, port 0, slot 0, yet found at [0][0], because the card is not part of the index.
  EXPECT_EQ(db_.marks.vlan_v6_modified[0][0], 1);
  EXPECT_EQ(get(1179, 1, 0, 0), "7,2," + kA2 + ",64," + kG1);
  // The delete goes through whatever its text says; the indexes alone select the slot.
  EXPECT_EQ(set(1181, 1, 0, 0, "x"), kDbChanged);
  EXPECT_EQ(get(1179, 1, 0, 0), "0,0,FE800000000000000000000000004021,64," + kZ);
  EXPECT_EQ(set(1181, 1, 0, 0, "x"), kDbUnchanged);
  EXPECT_EQ(set(1180, 1, 0, 0, kA2 + ",," + kG1), kDbWrongState);
}

TEST_F(ParamStoreTest, NonFixedVlanRowsAreAddressedByVlanId) {
  const std::string rec = "10,3,10.1.1.5,255.255.255.0,10.1.1.1,10.2.0.0/16,1";
  EXPECT_EQ(set(1135, 0, 0, 7, rec), kDbChanged);  // ind3 is not used by an add
  EXPECT_EQ(get(1135, 0, 0, 0), rec);
  // The add went to the first free row, 0, and not to the index it was given, so row 7 is still
  // empty.
  EXPECT_EQ(get(1135, 0, 0, 7), "0,0,,,,,0");
  EXPECT_EQ(set(1135, 0, 0, 0, rec), kDbUnchanged);

  struct Step {
    std::uint16_t id;
    std::uint16_t vlan;
    std::string text;
    int result;
    std::string row0_after;
  };
  const Step steps[] = {
      {1136, 10, ",255.255.0.0,,", kDbChanged, "10,3,,255.255.0.0,,,1"},
      {1136, 10, ",255.255.0.0,,", kDbUnchanged, "10,3,,255.255.0.0,,,1"},
      {1136, 99, ",,,", kDbVlanNotFound, "10,3,,255.255.0.0,,,1"},
      {1136, 0, ",,,", kDbVlanNotFound, "10,3,,255.255.0.0,,,1"},
      {1138, 10, "0", kDbChanged, "10,3,,255.255.0.0,,,0"},
      {1138, 10, "0", kDbUnchanged, "10,3,,255.255.0.0,,,0"},
      {1138, 99, "1", kDbVlanNotFound, "10,3,,255.255.0.0,,,0"},
      {1144, 10, "10.1.1.254,10.3.0.0/16", kDbChanged, "10,3,,255.255.0.0,10.1.1.254,10.3.0.0/16,0"},
      {1144, 10, "10.1.1.254,10.3.0.0/16", kDbUnchanged, "10,3,,255.255.0.0,10.1.1.254,10.3.0.0/16,0"},
      {1144, 99, "10.1.1.254,10.3.0.0/16", kDbVlanNotFound, "10,3,,255.255.0.0,10.1.1.254,10.3.0.0/16,0"},
      {1145, 10, "", kDbChanged, "10,3,,255.255.0.0,0.0.0.0,0.0.0.0/0,0"},
      {1145, 99, "", kDbUnchanged, "10,3,,255.255.0.0,0.0.0.0,0.0.0.0/0,0"},
      {1145, 0, "", kDbVlanNotFound, "10,3,,255.255.0.0,0.0.0.0,0.0.0.0/0,0"},
      {1137, 99, "", kDbUnchanged, "10,3,,255.255.0.0,0.0.0.0,0.0.0.0/0,0"},
      {1137, 10, "", kDbChanged, "0,0,,,,,0"},
      {1137, 10, "", kDbUnchanged, "0,0,,,,,0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.id) + " vlan " + std::to_string(s.vlan) + " '" + s.text + "'");
    EXPECT_EQ(set(s.id, 0, 0, s.vlan, s.text), s.result);
    EXPECT_EQ(get(1135, 0, 0, 0), s.row0_after);
  }
  EXPECT_EQ(db_.marks.dyn_vlan_modified[0][0], 1);
}

TEST_F(ParamStoreTest, NonFixedTableFullAnswersNoFreeRow) {
  // Fills every row of one card and port. Rows are taken in order, so VLAN 484 ends up at index
  // 483. ASSERT stops at the first failure instead of repeating it for all the remaining rows.
  for (int vlan = 1; vlan <= 484; ++vlan) {
    ASSERT_EQ(set(1135, 1, 1, 0, std::to_string(vlan) + ",0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbChanged);
  }
  EXPECT_EQ(get(1135, 1, 1, 483), "484,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0,0");
  EXPECT_EQ(set(1135, 1, 1, 0, "485,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbNoFreeRow);
  // An id already in the table is recognised before a free row is looked for, so a full table
  // answers unchanged here and no free row only for a new id.
  EXPECT_EQ(set(1135, 1, 1, 0, "484,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbUnchanged);
  EXPECT_EQ(set(1135, 1, 0, 0, "485,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbChanged);
}

TEST_F(ParamStoreTest, NonFixedIpv6Rows) {
  const std::string route = kA1 + "/64";
  // Row 0 initially has prefix 64 and row 1 has 0. Deleting row 0 at the end of the test leaves 0,
  // so a deleted row is not the same as an initial one.
  EXPECT_EQ(get(1188, 0, 0, 0), "0,0,,64,,,0");
  EXPECT_EQ(get(1188, 0, 0, 1), "0,0,,0,,,0");
  EXPECT_EQ(get(1193, 0, 0, 0), "0,0,,64,,,0");
  EXPECT_EQ(set(1188, 0, 0, 0, "30,1," + kA1 + ",48," + kG1 + "," + route), kDbChanged);
  EXPECT_EQ(get(1188, 0, 0, 0), "30,1," + kA1 + ",48," + kG1 + "," + route + ",0");
  // Here an empty prefix keeps the stored 48, while the other fields are replaced.
  EXPECT_EQ(set(1189, 0, 0, 30, kA2 + ",," + kG1 + "," + kA1 + "/128"), kDbChanged);
  EXPECT_EQ(db_.marks.dyn_vlan_v6_modified[0][0], 1);
  EXPECT_EQ(get(1188, 0, 0, 0), "30,1," + kA2 + ",48," + kG1 + "," + kA1 + "/128,0");
  EXPECT_EQ(set(1189, 0, 0, 30, kA2 + ",," + kG1 + "," + kA1 + "/128"), kDbUnchanged);
  EXPECT_EQ(set(1191, 0, 0, 30, "1"), kDbChanged);
  EXPECT_EQ(set(1195, 0, 0, 30, kZ + "," + route), kDbChanged);
  EXPECT_EQ(get(1188, 0, 0, 0), "30,1," + kA2 + ",48," + kZ + "," + route + ",1");
  EXPECT_EQ(set(1196, 0, 0, 30, ""), kDbChanged);
  EXPECT_EQ(get(1188, 0, 0, 0), "30,1," + kA2 + ",48," + kZ + "," + kZ + "/0,1");

  std::vector<std::string> logged;
  // The sink holds a reference to the local vector, so it is removed before the first ASSERT,
  // which could leave the function and destroy the vector.
  plat::set_log_sink([&](int, std::string_view t) { logged.emplace_back(t); });
  EXPECT_EQ(set(1190, 0, 0, 31, ""), kDbUnchanged);
  // The write is called directly to reach its own lookup failure. It needs a record to point at,
  // and the start of the 1188 store serves as one; VLAN 31 is absent, so only a message results.
  write_param_value(db_, row(1190), 0, 0, 31, db_.store(*find_param(1188)));
  plat::set_log_sink(nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "VLAN_V6, ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6, check_database, not found");
  EXPECT_EQ(logged[1], "VLAN_V6, ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6, write, not found, 31 ");

  EXPECT_EQ(set(1190, 0, 0, 30, ""), kDbChanged);
  EXPECT_EQ(get(1188, 0, 0, 0), "0,0,,0,,,0");
}

TEST_F(ParamStoreTest, StoredTextsGoBackThroughTheirValidators) {
  // A GET reply or an archive line can be sent back as a SET: the row's validator accepts every
  // stored text form, and the value then compares as unchanged.
  struct Case {
    std::uint16_t id, i1, i2, i3;
    std::string text;
    int compare_again;
  };
  // Rows 1012 and 1179 answer wrong state on the second SET because a configured slot refuses any
  // configure, even an identical one. VLAN 4094 appears on the same card and port in both an IPv4
  // and an IPv6 table, and both are accepted, so the two families do not compete for ids.
  const Case cases[] = {
      {1026, 1, 0, 0, "200", kDbUnchanged},
      {1031, 0, 1, 0, "-5", kDbUnchanged},
      {1157, 0, 0, 0, "1000000", kDbUnchanged},
      {1202, 0, 1, 5, "65535", kDbUnchanged},
      {1025, 0, 0, 0, "12:34:56:ff:fe:78:9a:bc", kDbUnchanged},
      {1152, 1, 1, 0, kA1, kDbUnchanged},
      {1010, 1, 0, 0, "10.9.8.7,255.255.252.0,10.9.8.1", kDbUnchanged},
      {1178, 0, 0, 0, kA1 + ",127," + kG1, kDbUnchanged},
      {1012, 1, 0, 0, "4094,7,10.1.1.5,255.255.255.0,10.1.1.1", kDbWrongState},
      {1179, 1, 1, 0, "4094,7," + kA1 + ",128," + kG1, kDbWrongState},
      {1135, 1, 1, 0, "4094,7,10.1.1.5,255.255.255.0,10.1.1.1,10.2.0.0/16,1", kDbUnchanged},
      {1188, 1, 0, 0, "4094,7," + kA1 + ",128," + kG1 + "," + kA1 + "/128,1", kDbUnchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(set(c.id, c.i1, c.i2, c.i3, c.text), kDbChanged);
    std::string back = get(c.id, c.i1, c.i2, c.i3);
    EXPECT_EQ(set(c.id, c.i1, c.i2, c.i3, back), c.compare_again) << back;
  }
}

TEST_F(ParamStoreTest, SharedByteAndTableClearing) {
  // Rows 1053 and 2024 are two names for one stored byte, so a change through either shows in the
  // other.
  ASSERT_EQ(set(1053, 0, 0, 0, "1"), kDbChanged);
  EXPECT_EQ(get(2024), "1");
  EXPECT_EQ(set(2024, 0, 0, 0, "1"), kDbUnchanged);
  ASSERT_EQ(set(2024, 0, 0, 0, "0"), kDbChanged);
  EXPECT_EQ(get(1053), "0");

  ASSERT_EQ(set(1135, 1, 1, 0, "5,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbChanged);
  ASSERT_EQ(set(1141, 0, 0, 0, "6,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbChanged);
  ASSERT_EQ(set(1188, 1, 1, 0, "7,0," + kA1 + ",64," + kG1 + "," + kA1 + "/64"), kDbChanged);
  // Clears the non-fixed IPv4 tables behind 1135 and 1141 but leaves the IPv6 one, so VLAN 7 is
  // still there afterwards.
  clear_dynamic_vlan_tables(db_);
  EXPECT_EQ(get(1135, 1, 1, 0), "0,0,,,,,0");
  EXPECT_EQ(get(1141, 0, 0, 0), "0,0,,,,,0");
  EXPECT_EQ(get(1188, 1, 1, 0), "7,0," + kA1 + ",64," + kG1 + "," + kA1 + "/64,0");

  // The first modify must fail since the slot is empty. It succeeds once 1012 has configured VLAN
  // 9, and that sets the mark checked next.
  ASSERT_EQ(set(1013, 0, 0, 0, ",255.255.0.0,"), kDbWrongState);
  ASSERT_EQ(set(1012, 0, 0, 0, "9,0,10.1.1.5,255.255.255.0,0.0.0.0"), kDbChanged);
  ASSERT_EQ(set(1013, 0, 0, 0, ",255.255.0.0,"), kDbChanged);
  ASSERT_EQ(db_.marks.vlan_modified[0][0], 1);
  // A new database starts from the initial contents, whatever another one holds.
  Database fresh;
  EXPECT_EQ(fresh.marks.vlan_modified[0][0], 0);
  EXPECT_EQ(format_param_text(fresh, row(1012), 0, 0, 0), "0,0,192.168.101.11,255.255.255.0,0.0.0.0");
  EXPECT_EQ(format_param_text(fresh, row(1188), 1, 1, 0), "0,0,,0,,,0");
  EXPECT_EQ(format_param_text(fresh, row(1053), 0, 0, 0), "0");
  EXPECT_EQ(get(1012, 0, 0, 0), "9,0,10.1.1.5,255.255.0.0,0.0.0.0");
}

TEST_F(ParamStoreTest, RowsWithoutAStoreFormatEmptyAndIgnoreWrites) {
  // For these rows there is no element to point at, so reads give an empty text, writes report 0
  // and comparisons answer unchanged whatever value is passed.
  const std::uint16_t ids[] = {1001, 1016, 1047, 1082, 1084, 1139, 2038};
  for (std::uint16_t id : ids) {
    EXPECT_EQ(get(id), "") << id;
    EXPECT_EQ(write_param_value(db_, row(id), 0, 0, 0, "1"), 0);
    EXPECT_EQ(param_element(db_, row(id), 0, 0, 0), nullptr);
  }
  std::string text = "10.1.1.1,5,10.1.1.2,3";
  EXPECT_EQ(check_database(db_, row(1082), 0, 0, 0, text.data()), kDbUnchanged);
  EXPECT_EQ(check_database(db_, row(1091), 0, 0, 0, text.data()), kDbUnchanged);
  EXPECT_EQ(check_database(db_, row(1002), 0, 0, 0, text.data()), kDbUnchanged);
  // The modify, delete, state and route rows share a table's store but have no text form.
  ASSERT_EQ(set(1012, 0, 0, 0, "9,0,10.1.1.5,255.255.255.0,0.0.0.0"), kDbChanged);
  // VLAN 9 was just given to a fixed slot of the same card and port, so the non-fixed add is
  // refused as unchanged; 8 is free and goes in. Both tables now hold data, so the empty texts
  // below do not come from empty tables.
  ASSERT_EQ(set(1135, 0, 0, 0, "9,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbUnchanged);
  ASSERT_EQ(set(1135, 0, 0, 0, "8,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0"), kDbChanged);
  const std::uint16_t textless[] = {1013, 1014, 1136, 1137, 1138, 1144, 1145, 1180, 1181, 1189, 1190, 1191, 1195, 1196};
  for (std::uint16_t id : textless) {
    EXPECT_EQ(get(id), "") << id;
  }
  // A null result covers both a type that does not match the row and an index out of range.
  // Callers must test for it before use; 15 is the last slot and 16 the first beyond it.
  EXPECT_EQ(param_element_as<std::uint8_t>(db_, 1012), nullptr);  // wrong element type
  EXPECT_NE(param_element_as<VlanRecord>(db_, 1012, 1, 1, 15), nullptr);
  EXPECT_EQ(param_element_as<VlanRecord>(db_, 1012, 1, 1, 16), nullptr);
}

// While a SET's action runs, the dispatcher publishes the row's store as the SET will leave it. Only
// a reader's view sees it, through every row that shares the store; the database's own store keeps
// the old value until the SET stores it, and elements that the action itself changes meanwhile show
// through the view.
TEST_F(ParamStoreTest, PendingSetIsSeenOnlyThroughAView) {
  const std::string vlan10 = "10,3,10.1.1.5,255.255.255.0,10.1.1.1,10.2.0.0/16,1";
  const std::string vlan11 = "11,0,10.1.2.5,255.255.255.0,0.0.0.0,0.0.0.0/0,1";
  ASSERT_EQ(set(1135, 0, 0, 0, vlan10), kDbChanged);
  ASSERT_EQ(set(1135, 0, 0, 0, vlan11), kDbChanged);
  struct Read {
    std::uint16_t id, i1, i2, i3;
    std::string old_text;
    std::string new_text;
  };
  // The first part describes the SET to publish; reads lists the elements to look at, with the
  // text expected without a view and then under one. An element the SET does not touch has the
  // same text twice.
  struct PendingCase {
    const char* what;
    std::uint16_t id, i1, i2, i3;
    std::string text;
    std::vector<Read> reads;
  } cases[] = {
      {"number", 1026, 1, 0, 0, "7", {{1026, 1, 0, 0, "128", "7"}, {1026, 0, 0, 0, "128", "128"}}},
      {"text",
       1025,
       0,
       1,
       0,
       "00:11:22:FF:FE:33:44:55",
       {{1025, 0, 1, 0, "FF:FF:FF:FF:FF:FF:FF:FF", "00:11:22:FF:FE:33:44:55"}}},
      {"non-fixed VLAN delete, read through the configure row",
       1137,
       0,
       0,
       10,
       "",
       {{1135, 0, 0, 0, vlan10, "0,0,,,,,0"}, {1135, 0, 0, 1, vlan11, vlan11}}},
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buf;
    void* parsed = nullptr;
    ASSERT_EQ(validate(c.id, {c.i1, c.i2, c.i3}, c.text, parsed, buf), 0);
    ASSERT_EQ(check_database(db_, row(c.id), c.i1, c.i2, c.i3, parsed), kDbChanged);
    // Published but never written: the database stays as it was, so the next case starts from the
    // same contents.
    publish_pending_set(db_, row(c.id), c.i1, c.i2, c.i3, parsed);
    for (const Read& r : c.reads) {
      EXPECT_EQ(get(r.id, r.i1, r.i2, r.i3), r.old_text);
      {
        // Reads made while the view object is alive see the pending value, although get is not
        // given the view. The braces end its life before the old value is expected again.
        const PendingSetView view(db_);
        EXPECT_EQ(get(r.id, r.i1, r.i2, r.i3), r.new_text);
      }
      EXPECT_EQ(get(r.id, r.i1, r.i2, r.i3), r.old_text);
    }
    withdraw_pending_set(db_);
    // After the withdrawal a view has nothing pending to show and reads the database's own store.
    const PendingSetView none(db_);
    for (const Read& r : c.reads) {
      EXPECT_EQ(get(r.id, r.i1, r.i2, r.i3), r.old_text);
    }
  }
  // The action changes another element of the same store while the SET is pending.
  std::vector<char> buf;
  void* parsed = nullptr;
  ASSERT_EQ(validate(1137, {0, 0, 10}, "", parsed, buf), 0);
  ASSERT_EQ(check_database(db_, row(1137), 0, 0, 10, parsed), kDbChanged);
  publish_pending_set(db_, row(1137), 0, 0, 10, parsed);
  // Changes VLAN 11 straight in the store, as a running action could, while the delete of VLAN 10
  // is still pending. The view must combine both: row 0 appears deleted and row 1 shows its state
  // gone from 1 to 0. A full copy of the store taken at publishing would still show 1.
  param_element_as<DynVlanRecord>(db_, 1135, 0, 0, 1)->state = 0;
  {
    const PendingSetView view(db_);
    EXPECT_EQ(get(1135, 0, 0, 0), "0,0,,,,,0");
    EXPECT_EQ(get(1135, 0, 0, 1), "11,0,10.1.2.5,255.255.255.0,0.0.0.0,0.0.0.0/0,0");
  }
  withdraw_pending_set(db_);
}

}  // namespace
}  // namespace paramdb
