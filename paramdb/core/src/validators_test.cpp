/*
 * Feeds tables of texts to validate() and to the single-field checks, and compares the return
 * code, the parsed value and, in two tests, the exact log lines. Most tables go through run(),
 * which validates a text for a row id and index and then flattens the filled record with
 * parsed_summary() so that one string comparison covers its fields. The verdict can depend on
 * state outside the text: db_ elements, eth0_ and the archive_loading flag, which a test must set
 * before it validates. Many cases sit in pairs on either side of a limit, so changing one
 * character can move a case to another check.
 */
#include "paramdb/validators.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "paramdb/detail/internal.h"
#include "paramdb/testing/store_fixture.h"
#include "platform/log.h"

namespace paramdb {
namespace {

using detail::field;
using testing::kZ;
using testing::StoreTest;

// Bare 32-digit IPv6 texts without colons, one in upper and one in lower case, so that the tables
// also show that letter case is accepted and kept. Their length matters: cases cut them with
// substr(1) to 31 digits or add one to reach 33.
const std::string kA = "FE800000000000000000000000000A01";
const std::string kG = "fe80000000000000000000000000abcd";
// 35 characters long; the size arithmetic in the IPv6 tables below counts on that.
const std::string kR = kA + "/64";

// For unsigned fields. Signed values go straight to std::to_string instead, since -7 converted to
// unsigned would print as 4294967289.
std::string n(unsigned v) { return std::to_string(v); }
std::string s(std::string_view v) { return std::string(v); }

// The fields a validator fills, joined with '|', so that a case states the parsed value.
std::string parsed_summary(const ParamDescriptor& row, const void* v) {
  // v carries no type, so row.type alone picks the record to cast to. The cast has to name the
  // same struct the validator filled for that type; a mismatch would read unrelated memory rather
  // than fail cleanly.
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
      return n(*static_cast<const std::uint32_t*>(v));
    case ISTATE_PARAM_INT32:
      return std::to_string(*static_cast<const std::int32_t*>(v));
    case ISTATE_PARAM_UINT16:
      return n(*static_cast<const std::uint16_t*>(v));
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE:
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6:
      return n(*static_cast<const std::uint8_t*>(v));
    case ISTATE_PARAM_INT8:
      return std::to_string(*static_cast<const std::int8_t*>(v));
    case ISTATE_PARAM_IP_CONFIG: {
      const auto& r = *static_cast<const IpConfigRecord*>(v);
      return s(field(r.address)) + "|" + s(field(r.mask)) + "|" + s(field(r.gateway));
    }
    case ISTATE_PARAM_VLAN: {
      const auto& r = *static_cast<const VlanRecord*>(v);
      return n(r.vlan_id) + "|" + n(r.priority) + "|" + s(field(r.address)) + "|" + s(field(r.mask)) + "|" +
             s(field(r.gateway));
    }
    case ISTATE_PARAM_VLAN_MOD: {
      const auto& r = *static_cast<const VlanRecord*>(v);
      return s(field(r.address)) + "|" + s(field(r.mask)) + "|" + s(field(r.gateway));
    }
    case ISTATE_PARAM_DYNAMIC_VLAN: {
      const auto& r = *static_cast<const DynVlanRecord*>(v);
      return n(r.vlan_id) + "|" + n(r.priority) + "|" + s(field(r.address)) + "|" + s(field(r.mask)) + "|" +
             s(field(r.gateway)) + "|" + s(field(r.route)) + "|" + n(r.state);
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD: {
      const auto& r = *static_cast<const DynVlanRecord*>(v);
      return s(field(r.address)) + "|" + s(field(r.mask)) + "|" + s(field(r.gateway)) + "|" + s(field(r.route));
    }
    // Shares DynVlanRecord with the two cases above, but the text holds just a gateway and a
    // route, so the summary stays away from the other members.
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE: {
      const auto& r = *static_cast<const DynVlanRecord*>(v);
      return s(field(r.gateway)) + "|" + s(field(r.route));
    }
    case ISTATE_PARAM_IP_CONFIG_V6: {
      const auto& r = *static_cast<const IpConfigV6Record*>(v);
      return s(field(r.address)) + "|" + n(r.prefix) + "|" + s(field(r.gateway));
    }
    case ISTATE_PARAM_VLAN_V6: {
      const auto& r = *static_cast<const VlanV6Record*>(v);
      return n(r.vlan_id) + "|" + n(r.priority) + "|" + s(field(r.address)) + "|" + n(r.prefix) + "|" +
             s(field(r.gateway));
    }
    case ISTATE_PARAM_VLAN_MOD_V6: {
      const auto& r = *static_cast<const VlanV6Record*>(v);
      return s(field(r.address)) + "|" + n(r.prefix) + "|" + s(field(r.gateway));
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_V6: {
      const auto& r = *static_cast<const DynVlanV6Record*>(v);
      return n(r.vlan_id) + "|" + n(r.priority) + "|" + s(field(r.address)) + "|" + n(r.prefix) + "|" +
             s(field(r.gateway)) + "|" + s(field(r.route)) + "|" + n(r.state);
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6: {
      const auto& r = *static_cast<const DynVlanV6Record*>(v);
      return s(field(r.address)) + "|" + n(r.prefix) + "|" + s(field(r.gateway)) + "|" + s(field(r.route));
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6: {
      const auto& r = *static_cast<const DynVlanV6Record*>(v);
      return s(field(r.gateway)) + "|" + s(field(r.route));
    }
    case ISTATE_PARAM_ACC_MASTER: {
      const auto& r = *static_cast<const AccMasterRecord*>(v);
      return s(field(r.node_address)) + "|" + n(r.vlan_id) + "|" + s(field(r.master[0].address)) + "|" +
             n(r.master[0].priority) + "|" + s(field(r.master[1].address)) + "|" + n(r.master[1].priority);
    }
    case ISTATE_PARAM_NODE_UPGRADE: {
      const auto& r = *static_cast<const NodeUpgradeRecord*>(v);
      return s(field(r.node_address)) + "|" + n(r.vlan_id) + "|" + s(field(r.arguments));
    }
    // This type does not tell the layout on its own: row 1092 fills a record, while other rows of
    // the type are read as a terminated character string, so the id has to be tested first.
    case ISTATE_PARAM_NONE:
      if (row.id == 1092) {
        const auto& r = *static_cast<const NodeRebootRecord*>(v);
        return s(field(r.node_address)) + "|" + n(r.vlan_id);
      }
      return static_cast<const char*>(v);
    case ISTATE_PARAM_STRING:
      return static_cast<const char*>(v);
    // Does not touch v, so a row whose type has no case above compares equal to an empty parsed
    // text whatever pointer the validator left.
    default:
      return "";
  }
}

// One line of a table for run(). In the tables, result is 0 for an accepted text, -1 for a refused
// one and -2 for a number that was read but lies outside the row's range. The parsed member is
// ignored unless result is 0.
struct Case {
  std::uint16_t id;
  std::string text;
  int result;
  std::string parsed;  // summary of the parsed value when accepted ("" for the pass-through rows)
};

class ValidatorTest : public StoreTest {
 protected:
  // Validates the cases at the index given by at, which matters for rows whose verdict depends on
  // the card and port. The checks are EXPECTs, so one failing case does not hide the ones after
  // it, and the trace names the row and text that failed.
  void run(const std::vector<Case>& cases, ParamIndex at = {}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.id) + " '" + c.text + "'");
      // Buffer and pointer are made anew for each case, so a validator that fails to set them
      // cannot pass on what the previous case left.
      std::vector<char> buf;
      void* parsed = nullptr;
      int r = validate(c.id, at, c.text, parsed, buf);
      EXPECT_EQ(r, c.result);
      // Both codes must be 0 before the value is read. After an unexpected refusal parsed may
      // still be null and the summary would dereference it; after an unexpected acceptance there
      // is no expected value to compare with.
      if (r == 0 && c.result == 0) {
        EXPECT_EQ(parsed_summary(row(c.id), parsed), c.parsed);
      }
      if (r != 0) {
        EXPECT_EQ(std::string(buf.data()), c.text);  // a refused text is left as it came
      }
    }
  }
};

// A number is read from leading blanks, an optional sign and digits, and stops at the first other
// character: " 12abc" is 12, while "- 1" has no digit after its sign and gives -1. The range is
// applied after saturation, so for row 1110 a too large text becomes 2147483647 and passes, but
// "-2147483649" becomes the lowest 32-bit value and falls below the row's minimum, giving -2.
TEST_F(ValidatorTest, Range) {
  run({
      {1026, "255", 0, "255"},
      {1026, "300", -2, ""},
      {1026, "-1", -2, ""},
      {1026, " 12abc", 0, "12"},
      {1026, "\t+7", 0, "7"},
      {1026, "abc", -1, ""},
      {1026, "", -1, ""},
      {1026, "- 1", -1, ""},
      {1031, "-7", 0, "-7"},
      {1031, "-8", -2, ""},
      {1031, "8", -2, ""},
      {1034, "4094", 0, "4094"},
      {1034, "4095", -2, ""},
      {1157, "1000000", 0, "1000000"},
      {1157, "0", -2, ""},
      {1110, "2147483647", 0, "2147483647"},
      // Read as the card's 32-bit "%ld" reads it: too large saturates at the limit.
      {1110, "2147483648", 0, "2147483647"},
      {1110, "99999999999999999999", 0, "2147483647"},
      {1110, "-2147483649", -2, ""},
      {1138, "1", 0, "1"},
      {1138, "2", -2, ""},
      {2005, "16", 0, "16"},
      {2005, "17", -2, ""},
      {1202, "65535", 0, "65535"},
      {1001, "2", 0, "2"},
  });
}

TEST_F(ValidatorTest, Ipv4Address) {
  run({
      {1041, "0.0.0.0", 0, "0.0.0.0"},
      {1041, "010.1.2.3", 0, "10.1.2.3"},
      {1041, "0x0A.1.2.0255", 0, "10.1.2.255"},
      {1041, "0x0A.1.2.0377", -1, ""},  // leading zeros are decimal
      {1041, "1.0.0.0", 0, "1.0.0.0"},
      {1041, "126.0.0.1", 0, "126.0.0.1"},
      {1041, "223.255.255.255", 0, "223.255.255.255"},
      {1041, "1.2.3.4 -f xxxxx", -1, ""},  // longer than 15 characters
      {1041, "1.2.3.4 -c", 0, "1.2.3.4"},
      {1041, "126.0.0.0", -1, ""},
      {1041, "127.0.0.1", -1, ""},
      {1041, "224.0.0.1", -1, ""},
      {1041, "255.255.255.255", -1, ""},
      {1041, "0.1.2.3", -1, ""},
      {1041, "1.2.3", -1, ""},
      {1041, "1.2.3.4.5", -1, ""},
      {1041, "1.2.3.256", -1, ""},
      {1041, "1.2.3.4x", -1, ""},
      {1041, "1.2.3.4;ls", -1, ""},
      {1041, "08.1.2.3", 0, "8.1.2.3"},
      {1041, "1.2.3.0x", -1, ""},
      {1041, "0x.1.2.3", -1, ""},
      {1041, "x0A.1.2.xff", 0, "10.1.2.255"},  // a bare x starts a hexadecimal part too
      {1041, "X1.2.3.4", 0, "1.2.3.4"},
      {1041, "x.1.2.3", -1, ""},
      {1041, "1.2.3.xx4", -1, ""},
      {1041, "1..2.3", -1, ""},
      {1041, "1.2.3.4567890123", -1, ""},
      {1041, "10.1.2", -1, ""},
      {1041, "000.0.0", 0, "0.0.0.0"},
      {1041, "256.1.1.1", -1, ""},
      {1041, "4294967306", -1, ""},
      {1077, "10.20.30.40", 0, "10.20.30.40"},
  });
}

TEST_F(ValidatorTest, ChassisBlockFollowsEth0OrIntraComm) {
  struct Case {
    std::uint32_t eth0;
    std::uint8_t intra_comm;
    const char* address;
    int result;
  };
  const Case cases[] = {
      {0x0A00FA0A, 1, "10.0.250.8", -1},
      {0x0A00FA0A, 1, "10.0.250.63", -1},
      {0x0A00FA0A, 1, "10.0.250.7", 0},
      {0x0A00FA0A, 1, "10.0.250.64", 0},
      {0x0A00FA0A, 1, "172.16.250.8", 0},
      {0xC0A8FA0A, 1, "10.0.250.8", 0},
      {0xC0A8FA0A, 1, "192.168.250.8", -1},
      {0xC0A8FA0A, 1, "192.168.250.64", 0},
      {0xAC10FA0A, 0, "172.16.250.30", -1},
      {0xAC10FA0A, 0, "10.0.250.30", 0},
      {0, 0, "10.0.250.8", -1},
      {0, 1, "172.16.250.8", -1},
      {0, 2, "192.168.250.63", -1},
      {0, 1, "10.0.250.8", 0},
      {0x0B000001, 2, "192.168.250.9", -1},
      {0x0B000001, 2, "172.16.250.9", 0},
  };
  for (const Case& c : cases) {
    // Both inputs are written for each case before validating, because they persist in the fixture
    // and a value from the previous case would otherwise pick the block.
    eth0_ = c.eth0;
    *param_element_as<std::uint8_t>(db_, 1017) = c.intra_comm;
    std::vector<char> buf;
    void* parsed = nullptr;
    // The int cast makes the failure message print the byte as a number instead of a character.
    EXPECT_EQ(validate(1041, {}, c.address, parsed, buf), c.result)
        << c.address << " eth0 " << std::hex << c.eth0 << " intra " << int(c.intra_comm);
  }
}

TEST_F(ValidatorTest, Ipv4AddressLogsItsRefusals) {
  std::vector<std::pair<int, std::string>> logged;
  // The sink holds a reference to the local vector, so it has to be removed before the vector goes
  // out of scope.
  plat::set_log_sink([&](int p, std::string_view t) { logged.emplace_back(p, std::string(t)); });
  eth0_ = 0x0A00FA0A;
  std::vector<char> buf;
  void* parsed = nullptr;
  validate(1041, {}, "1.2.3", parsed, buf);
  validate(1041, {}, "127.0.0.1", parsed, buf);
  validate(1041, {}, "010.0.250.9", parsed, buf);
  // Taken out before the ASSERT below, which returns from the test on failure and would leave a
  // sink pointing at a destroyed vector.
  plat::set_log_sink(nullptr);
  // An ASSERT rather than an EXPECT, since the next lines index three elements.
  ASSERT_EQ(logged.size(), 3u);
  // 167 is the same priority that the record tests below name kLocal4: syslog facility local4 (20
  // * 8) plus debug level 7.
  EXPECT_EQ(logged[0], std::make_pair(167, std::string("istate_check_ip_addr: Failed at length")));
  EXPECT_EQ(logged[1], std::make_pair(167, std::string("istate_check_ip_addr: Failed at invalid IP")));
  EXPECT_EQ(logged[2], std::make_pair(167, std::string("istate_check_ip_addr: Failed at in_addr= 0x0a00fa09")));
  EXPECT_STREQ(buf.data(), "010.0.250.9");
}

// The full form has 23 characters with a colon in every third place, and the text is stored as
// typed, letter case included. The last pair may be short: 22 characters ending in "B" and 21
// ending in the seventh colon are accepted, while 20 without that colon and 24 are not.
// "AAB:B:..." has the right length but a misplaced colon.
TEST_F(ValidatorTest, ClockIdentity) {
  run({
      {1025, "AA:BB:CC:DD:EE:FF:00:11", 0, "AA:BB:CC:DD:EE:FF:00:11"},
      {1043, "12:34:56:ff:fe:78:9a:bc", 0, "12:34:56:ff:fe:78:9a:bc"},
      {1069, "12:34:56:FF:FE:78:9A:B", 0, "12:34:56:FF:FE:78:9A:B"},
      {1073, "12:34:56:FF:FE:78:9A:", 0, "12:34:56:FF:FE:78:9A:"},
      {1132, "12:34:56:FF:FE:78:9A", -1, ""},
      {1025, "AA-BB-CC-DD-EE-FF-00-11", -1, ""},
      {1025, "AA:BB:CC:DD:EE:FF:00:1G", -1, ""},
      {1025, "AA:BB:CC:DD:EE:FF:00:112", -1, ""},
      {1025, "AAB:B:CC:DD:EE:FF:00:11", -1, ""},
  });
}

TEST_F(ValidatorTest, Ipv4Configurations) {
  run({
      {1010, "10.1.1.5,255.255.255.0,10.1.1.1", 0, "10.1.1.5|255.255.255.0|10.1.1.1"},
      {1010, "010.1.1.5,0xff.255.255.0,", 0, "10.1.1.5|255.255.255.0|"},
      {1010, ",,", 0, "||"},
      {1010, "0.0.0.0,255.255.255.0,0.0.0.0", -1, ""},
      {1010, "00.0.0.0,,", -1, ""},
      {1010, ",,0.0.0.0", 0, "||0.0.0.0"},
      {1010, ",255.0.255.0,", -1, ""},
      {1010, ",255.255.255.255,", -1, ""},
      {1010, ",0.0.0.0,", -1, ""},
      {1010, ",255.255.255.254,", 0, "|255.255.255.254|"},
      {1010, ",128.0.0.0,", 0, "|128.0.0.0|"},
      {1010, "10.1.1.5,255.255.255.0", -1, ""},
      {1010, "10.1.1.5,255.255.255.0,10.1.1.1,", -1, ""},
      {1010, "100.100.100.100,255.255.255.255,100.100.100.1000", -1, ""},
      {1094, "10.1.1.5,,", 0, "10.1.1.5||"},
      {1012, "100,7,10.1.1.5,255.255.255.0,0.0.0.0", 0, "100|7|10.1.1.5|255.255.255.0|0.0.0.0"},
      {1012, " 12x,3,10.1.1.5,255.255.255.0,0.0.0.0", 0, "12|3|10.1.1.5|255.255.255.0|0.0.0.0"},
      {1012, "4094,0,10.1.1.5,255.255.255.0,10.1.1.1", 0, "4094|0|10.1.1.5|255.255.255.0|10.1.1.1"},
      {1012, "4095,0,10.1.1.5,255.255.255.0,10.1.1.1", -1, ""},
      {1012, "100,8,10.1.1.5,255.255.255.0,10.1.1.1", -1, ""},
      {1012, ",7,10.1.1.5,255.255.255.0,10.1.1.1", -1, ""},
      {1012, "100,7,0.0.0.0,255.255.255.0,10.1.1.1", -1, ""},
      {1012, "100,7,10.1.1.5,,10.1.1.1", -1, ""},
      {1012, "100,7,10.1.1.5,255.255.255.0,", -1, ""},
      {1012, "100,7,10.1.1.5,255.255.255.0", -1, ""},
      {1013, "10.1.1.6,,", 0, "10.1.1.6||"},
      {1013, ",,", 0, "||"},
      {1013, "0.0.0.0,,", -1, ""},
      {1013, ",255.0.255.0,", -1, ""},
      {1014, "anything at all", 0, ""},
  });
}

TEST_F(ValidatorTest, NonFixedIpv4Vlans) {
  run({
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1,192.168.7.9/24", 0,
       "10|3|10.1.1.5|255.255.255.0|10.1.1.1|192.168.7.0/24|0"},
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1,10.1.2.3/8,1", 0,
       "10|3|10.1.1.5|255.255.255.0|10.1.1.1|10.0.0.0/8|1"},
      {1135, "10,3,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0,x", 0, "10|3|10.1.1.5|255.255.255.0|0.0.0.0|0.0.0.0/0|0"},
      {1135, "10,3,10.1.1.5,255.255.255.0,0.0.0.0,1.2.3.4/", 0, "10|3|10.1.1.5|255.255.255.0|0.0.0.0|0.0.0.0/0|0"},
      {1135, "10,3,10.1.1.5,255.255.255.0,0.0.0.0,1.2.3.4/32", 0, "10|3|10.1.1.5|255.255.255.0|0.0.0.0|1.2.3.4/32|0"},
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1,1.2.3.4/33", -1, ""},
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1,1.2.3.4", -1, ""},
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1,127.0.0.0/8", -1, ""},
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1", -1, ""},
      {1135, "10,3,0.0.0.0,255.255.255.0,10.1.1.1,0.0.0.0/0", -1, ""},
      {1135, "10,3,10.1.1.5,255.255.255.0,10.1.1.1,010.001.002.003/8,1111111111111111111111", -1, ""},
      {1141, "4094,7,10.1.1.5,255.255.255.0,10.1.1.1,0.0.0.0/0,1", 0,
       "4094|7|10.1.1.5|255.255.255.0|10.1.1.1|0.0.0.0/0|1"},
      {1136, "10.1.1.9,,,", 0, "10.1.1.9|||"},
      {1136, ",,,", 0, "|||"},
      {1136, ",255.255.0.0,10.1.1.1,10.9.9.9/16", 0, "|255.255.0.0|10.1.1.1|10.9.0.0/16"},
      {1136, ",,,10.9.9.9/40", -1, ""},
      {1136, ",,", -1, ""},
      {1144, "10.1.1.1,10.2.3.4/16", 0, "10.1.1.1|10.2.0.0/16"},
      {1144, ",", 0, "|"},
      {1144, "10.1.1.1", -1, ""},
      {1144, "10.1.1.1,10.2.3.4/16,0", 0, "10.1.1.1|10.2.0.0/16"},  // only the prefix's digits count
      {1137, "", 0, ""},
      {1145, "x", 0, ""},
  });
}

// The text must be exactly 32 hexadecimal digits: 31, 33 and an empty text are refused, and so is
// a single 'g'. The accepted text is stored unchanged.
TEST_F(ValidatorTest, Ipv6Addresses) {
  run({
      {1152, kA, 0, kA},
      {1153, kG, 0, kG},
      {1152, kA.substr(1), -1, ""},
      {1152, kA + "0", -1, ""},
      {1152, "FE80000000000000000000000000000g", -1, ""},
      {1152, "", -1, ""},
  });
}

// Unlike the VLAN id of an IPv4 record, the prefix must consist of digits, so "6a" is refused
// instead of being read as 6. An empty prefix is accepted and parsed as 0, and "0128" as 128.
// Cases such as std::string("G").append(kA, 1) replace the first digit and keep the length at 32,
// so that the digit check refuses them and not the size check.
TEST_F(ValidatorTest, Ipv6Configurations) {
  // The same text is used for two rows on purpose: row 1178 refuses the all-zero address and row
  // 1180 accepts it.
  std::string zero_addr = kZ + ",64," + kG;
  run({
      {1178, kA + ",64," + kZ, 0, kA + "|64|" + kZ},
      {1178, kA + ",," + kG, 0, kA + "|0|" + kG},
      {1178, kA + ",0128," + kG, 0, kA + "|128|" + kG},
      {1178, kA + ",129," + kG, -1, ""},
      {1178, kA + ",6a," + kG, -1, ""},
      {1178, kA + ";64," + kG, -1, ""},
      {1178, zero_addr, -1, ""},
      {1178, kA + ",64," + kG.substr(1) + "0,", -1, ""},
      {1178, kA + ",64," + kG.substr(1), -1, ""},
      {1178, kA + ",64" + kG, -1, ""},
      {1178, std::string("G").append(kA, 1) + ",64," + kG, -1, ""},
      {1180, zero_addr, 0, kZ + "|64|" + kG},
      {1180, kA + ",," + kZ, 0, kA + "|0|" + kZ},
      // Fixed IPv6 VLAN: a one-digit VLAN id and prefix make 71 characters, refused by size.
      {1179, "1,0," + kA + ",6," + kG, -1, ""},
      {1179, "1,0," + kA + ",64," + kG, 0, "1|0|" + kA + "|64|" + kG},
      {1179, "4094,7," + kA + ",128," + kG, 0, "4094|7|" + kA + "|128|" + kG},
      {1179, "4095,7," + kA + ",128," + kG, -1, ""},
      {1179, "40940,7," + kA + ",12," + kG, -1, ""},
      {1179, "1,10," + kA + ",64," + kG, -1, ""},
      {1179, "1,8," + kA + ",64," + kG, -1, ""},
      {1179, "1,0," + kA + ",129," + kG, -1, ""},
      {1179, "1,0," + kZ + ",64," + kG, -1, ""},
      {1179, "1,0," + kA + "0,64," + kG.substr(1), -1, ""},
      {1179, "1,0," + kA + ",64," + kG + ",", -1, ""},
      {1179, "1,0," + kA + ",64," + kG.substr(0, 31) + "x", -1, ""},
      {1179, ",0," + kA + ",64," + kG + "0", -1, ""},
      {1183, "12,3," + kA + ",64," + kZ, 0, "12|3|" + kA + "|64|" + kZ},
  });
}

// Validation stops at the first field that fails, so the log tells which check refused the text.
// Two lines appear where a helper logs the bad character and its caller then logs the failed
// field. An empty list is an expectation too: that text is refused or accepted in silence.
TEST_F(ValidatorTest, RecordValidatorsLogTheirRefusalsFieldByField) {
  using Lines = std::vector<std::pair<int, std::string>>;
  // The priority differs between rows for the same kind of message: the size refusal of rows 1178
  // and 1189 is expected with this value, but that of rows 1179 and 1188 with kLocal4.
  constexpr int kDefaultDebug = LOG_DEBUG;  // facility left to the system default
  constexpr int kLocal4 = plat::kLogLocal4Debug;
  // Adding a comma to it makes 73 characters with the fifth comma at index 72, which is what the
  // "j5 = 72, i5 = 73" line reports.
  const std::string vlan6 = "1,0," + kA + ",64," + kG;   // 72 characters
  // 32 + 4 + 32 + 1 + 35 characters. Cutting two off the front gives the 102 that the size message
  // for row 1189 names.
  const std::string mod6 = kA + ",64," + kG + "," + kR;  // 104 characters
  // The lines must match in order, priority and text, including the trailing blanks and newlines
  // of the messages.
  struct LogCase {
    std::uint16_t id;
    std::string text;
    int result;
    Lines lines;
  };
  const LogCase cases[] = {
      {1178, kA + ",64," + kG, 0, {}},
      {1178, kA + ",6," + kG.substr(2), -1, {{kDefaultDebug, "check ip v6 value size (65) fail \n"}}},
      {1178,
       std::string("G").append(kA, 1) + ",64," + kG,
       -1,
       {{kLocal4, "istate_check_hex_value invalid char (G) \n"}, {kLocal4, "check hex value 1st fail \n"}}},
      {1178, kA + ",64" + kG, -1, {{kLocal4, "p_second_comma is null \n"}}},
      {1178, kA + ",6a," + kG, -1, {{kLocal4, "integer check fail p_char (a)\n"}}},
      {1178,
       kA + ",64," + kG.substr(1),
       -1,
       {{kLocal4, std::string("ipv6 default-router error, ").append(kG, 1) + "\n"}}},
      {1178, kA + ",64," + kG.substr(1) + "g", -1, {{kLocal4, "check_hex_values 2nd portion fail \n"}}},
      {1178, kZ + ",64," + kG, -1, {{kLocal4, "ipv6 all zeros\n"}}},
      {1178, kA + ",129," + kG, -1, {{kLocal4, "ipv6 prefix error, 129\n"}}},
      {1180, kZ + ",64," + kG, 0, {}},
      {1179, "1,0," + kA + ",6," + kG, -1, {{kLocal4, "check ip v6 value size (71) fail \n"}}},
      {1179, vlan6 + ",", -1, {{kLocal4, "j5 = 72, i5 = 73\n"}}},
      // The fields before a fifth comma are checked first: a too long VLAN id refuses silently.
      {1179, "12345,0," + kA + ",64," + kG + ",", -1, {}},
      {1179, "1,0," + kZ + ",64," + kG, -1, {{kLocal4, "ipv6 all zeros\n"}}},
      {1179,
       "1,0," + kA + ",64," + kG.substr(1) + "g",
       -1,
       {{kLocal4, "istate_check_hex_value invalid char (g) \n"}, {kLocal4, "check hex value 1st fail \n"}}},
      {1188, "1,0," + kA + ",0," + kG + "," + kA + "/0", -1, {{kLocal4, "check ip v6 value size (106) fail \n"}}},
      {1188, "100,3," + kZ + ",64," + kG + "," + kR, -1, {{kLocal4, "ipv6 all zeros\n"}}},
      {1188,
       std::string("100,3,g").append(kA, 1) + ",64," + kG + "," + kR,
       -1,
       {{kLocal4, "istate_check_hex_value invalid char (g) \n"}, {kLocal4, "check hex value 1st fail \n"}}},
      {1188, "100,3," + kA + ",64," + kG + "0," + kR, -1, {{kLocal4, "check hex value 1st fail \n"}}},
      {1189, mod6, 0, {{kLocal4, " Checks passed 6    \n"}}},
      {1189, kA + ",64," + kG + "," + kA + "/200", -1, {{kLocal4, " Checks passed 6    \n"}}},
      {1189, kZ + ",64," + kG + "," + kR, -1, {{kLocal4, "ipv6 all zeros\n"}}},
      {1189, mod6.substr(2), -1, {{kDefaultDebug, "check ip v6 value size (102) fail \n"}}},
      {1189, kA + ",64," + kG.substr(1) + "," + kR, -1, {{kLocal4, "istate_check_hex_value addr length fail (31) \n"}}},
      {1195, std::string("g").append(kG, 1) + "," + kR, -1, {{kLocal4, "istate_check_hex_value invalid char (g) \n"}}},
      {1195, kG + "," + kR + "999", -1, {{kDefaultDebug, "ipv6 address not matching strlen\n"}}},
      {1152, "xyz", -1, {{kLocal4, "istate_check_ipv6_addr, failed, xyz"}}},
      // PTP node records: each field is checked once its separator is found, before the next one.
      {1082, "127.0.0.1,5,10.1.1.2", -1, {{kLocal4, "istate_check_ip_addr: Failed at invalid IP"}}},
      {1082, "10.1.1.1,5,127.0.0.1", -1, {}},
      {1082, "10.1.1.1,5,10.1.1.2,3,127.0.0.1", -1, {}},
      {1082, "10.1.1.1,5,10.1.1.2,3,127.0.0.1,3", -1, {{kLocal4, "istate_check_ip_addr: Failed at invalid IP"}}},
      {1091, "127.0.0.1 5", -1, {{kLocal4, "istate_check_ip_addr: Failed at invalid IP"}}},
      {1091, "10.1.1.1 5", -1, {}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " '" + c.text + "'");
    Lines logged;
    plat::set_log_sink([&](int p, std::string_view t) { logged.emplace_back(p, std::string(t)); });
    std::vector<char> buf;
    void* parsed = nullptr;
    int r = validate(c.id, {}, c.text, parsed, buf);
    // Removed straight after the call, since the sink refers to this iteration's vector.
    plat::set_log_sink(nullptr);
    EXPECT_EQ(r, c.result);
    // Comparing the whole list also catches a line that is extra, missing or out of order.
    EXPECT_EQ(logged, c.lines);
  }
}

// An IPv6 route keeps its text as given: kA + "/64" is stored with its low digits, whereas an IPv4
// route is cut to its network. The state after the route is optional and defaults to 0. Row 1195
// accepts an empty gateway, an empty route or both, but a field that is present must be complete,
// so a 31-digit gateway is refused.
TEST_F(ValidatorTest, NonFixedIpv6Vlans) {
  run({
      {1188, "100,3," + kA + ",64," + kG + "," + kR, 0, "100|3|" + kA + "|64|" + kG + "|" + kR + "|0"},
      {1188, "100,3," + kA + ",64," + kG + "," + kR + ",1", 0, "100|3|" + kA + "|64|" + kG + "|" + kR + "|1"},
      {1193, "4094,7," + kA + ",128," + kZ + "," + kA + "/128,1", 0,
       "4094|7|" + kA + "|128|" + kZ + "|" + kA + "/128|1"},
      {1188, "1,0," + kA + ",0," + kG + "," + kA + "/0", -1, ""},  // 106 characters
      {1188, "100,3," + kZ + ",64," + kG + "," + kR, -1, ""},
      {1188, "100,3," + kA + ",64," + kG + "," + kA + "/129", -1, ""},
      {1188, "100,3," + kA + ",64," + kG + "," + kA + "64", -1, ""},
      {1188, "100,3," + kA + "0,64," + kG.substr(1) + "," + kR, -1, ""},
      {1188, "4095,3," + kA + ",64," + kG + "," + kR, -1, ""},
      {1189, kA + ",64," + kG + "," + kR, 0, kA + "|64|" + kG + "|" + kR},
      {1189, kZ + ",64," + kG + "," + kR, -1, ""},
      {1189, kA + ",129," + kG + "," + kR, -1, ""},
      {1189, kA + ",64," + kG + "," + kA + "/200", -1, ""},
      {1189, kA + ",64," + kG + "," + kA, -1, ""},
      {1195, kG + "," + kR, 0, kG + "|" + kR},
      {1195, ",", 0, "|"},
      {1195, kG + ",", 0, kG + "|"},
      {1195, kG + "," + kA + "/1280", -1, ""},
      {1195, kG.substr(1) + "," + kR, -1, ""},
      {1195, kG + "," + kR + "9", -1, ""},
      {1190, "", 0, ""},
      {1196, "", 0, ""},
  });
}

// An omitted prefix parses to 0, so a separate flag has to tell it apart from a typed number. The
// second call runs on the same db_ to show that the flag is cleared again and does not stick. The
// route ends in /128 for its length: without a prefix the text then has 103 characters, while a
// two-digit route prefix would make it 102, a size that row 1189 refuses.
TEST_F(ValidatorTest, NonFixedIpv6ModifyWithoutPrefixKeepsTheStoredOne) {
  std::vector<char> buf;
  void* parsed = nullptr;
  ASSERT_EQ(validate(1189, {}, kA + ",," + kG + "," + kA + "/128", parsed, buf), 0);
  EXPECT_TRUE(db_.parsed.dyn6_prefix_empty);
  ASSERT_EQ(validate(1189, {}, kA + ",12," + kG + "," + kA + "/128", parsed, buf), 0);
  EXPECT_FALSE(db_.parsed.dyn6_prefix_empty);
}

TEST_F(ValidatorTest, PtpNodeRecords) {
  run({
      {1082, "10.1.1.1,5,10.1.1.2,3", 0, "10.1.1.1|5|10.1.1.2|3|0.0.0.0|0"},
      {1082, "10.1.1.1,5,10.1.1.2,3,10.1.1.3,255", 0, "10.1.1.1|5|10.1.1.2|3|10.1.1.3|255"},
      {1082, "010.1.1.1,4094,10.1.1.2,0", 0, "10.1.1.1|4094|10.1.1.2|0|0.0.0.0|0"},
      {1082, "0.0.0.0,5,10.1.1.2,3", -1, ""},
      {1082, "10.1.1.1,5,0.0.0.0,3", -1, ""},
      {1082, "10.1.1.1,5,10.1.1.2,3,0.0.0.0,3", -1, ""},
      {1082, "10.1.1.1,5,10.1.1.2", -1, ""},
      {1082, "10.1.1.1,5,10.1.1.2,3,10.1.1.3", -1, ""},
      {1082, "10.1.1.1,5,10.1.1.2,256", -1, ""},
      {1082, "10.1.1.1,4095,10.1.1.2,3", -1, ""},
      {1082, "10.1.1.1,5,10.1.1.2,3,10.1.1.3,2,7", 0, "10.1.1.1|5|10.1.1.2|3|10.1.1.3|2"},
      {1082, "100.100.100.100,4094,100.100.100.101,255,100.100.100.102,255", 0,
       "100.100.100.100|4094|100.100.100.101|255|100.100.100.102|255"},
      {1082, "100.100.100.100,4094,100.100.100.101,255,100.100.100.102,0255", -1, ""},  // 61 characters
      {1091, "10.1.1.1 5 a b c d e", 0, "10.1.1.1|5|a b c d e"},
      {1091, "10.1.1.1 5 " + std::string(256, 'u'), 0, "10.1.1.1|5|" + std::string(256, 'u')},
      {1091, "10.1.1.1 5 " + std::string(257, 'u'), -1, ""},
      {1091, "10.1.1.1 5 ", -1, ""},
      {1091, "10.1.1.1 5", -1, ""},
      {1091, "10.1.1.1  5 a", -1, ""},
      {1091, "0.0.0.0 5 a", -1, ""},
      {1092, "10.1.1.1,5", 0, "10.1.1.1|5"},
      {1092, "10.1.1.1", -1, ""},
      {1092, "0.0.0.0,5", -1, ""},
      {1092, "10.1.1.1,", -1, ""},
      {1092, "10.1.1.1,4095", -1, ""},
  });
}

TEST_F(ValidatorTest, PingTargetFollowsThePortsIpVersion) {
  *param_element_as<std::uint8_t>(db_, 1177, 1, 0) = 1;  // card 1, port 0 runs IPv6
  // Run below for a port on card 0 and for port 1 of card 1, whose port 0 is set to IPv6. This
  // shows that the version is looked up for the port and not for the card as a whole.
  std::vector<Case> ipv4 = {
      {1018, "10.1.2.3", 0, "10.1.2.3"},  {1018, "010.1.2.3", 0, "10.1.2.3"},
      {1018, "1.2.3.4 -f", 0, "1.2.3.4"},  // what follows a blank never reaches the command
      {1018, "1.2.3.4;reboot", -1, ""},   {1018, "$(reboot)", -1, ""},
      {1018, "2001:db8::1", -1, ""},      {1018, "", -1, ""},
  };
  // Here an address needs the usual colon notation: the 32 bare digits of kA, which row 1152
  // accepts, are refused. A zone such as "%eth2" is refused as well.
  std::vector<Case> ipv6 = {
      {1018, "2001:db8::1", 0, "2001:db8::1"},
      {1018, "fe80::1", 0, "fe80::1"},
      {1018, "::ffff:10.1.2.3", 0, "::ffff:10.1.2.3"},
      {1018, "fe80::1%eth2", -1, ""},
      {1018, "::1;ls", -1, ""},
      {1018, "10.1.2.3", -1, ""},
      {1018, kA, -1, ""},
      {1018, "", -1, ""},
  };
  run(ipv4, {0, 0, 5});
  run(ipv4, {1, 1, 5});
  run(ipv6, {1, 0, 4095});
  std::vector<char> buf;
  void* parsed = nullptr;
  // The address itself is valid, so the refusal comes from the index.
  EXPECT_EQ(validate(1018, {2, 0, 0}, "10.1.2.3", parsed, buf), -1);  // no such card
  *param_element_as<std::uint8_t>(db_, 1177, 0, 1) = 7;
  // The port's version element now holds 7, which is neither of the two versions, and even a
  // well-formed IPv4 address is refused.
  EXPECT_EQ(validate(1018, {0, 1, 0}, "10.1.2.3", parsed, buf), -1);
}

// A static client's address is the text of its port's IP version; the empty row "0.0.0.0" fits
// both, and while the archive loads (the port's version may follow on a later line) so does either
// version's address, each checked as that version.
TEST_F(ValidatorTest, StaticClientAddressFollowsThePortsIpVersion) {
  *param_element_as<std::uint8_t>(db_, 1177, 0, 1) = 1;                         // card 0, port 1 runs IPv6
  // Six groups of four digits with their colons make 30 characters and the dotted tail 15. It
  // shows that the 15-character limit of an IPv4 address does not apply on an IPv6 port.
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";  // 45 characters
  std::vector<Case> ipv4 = {
      {1041, "10.1.2.3", 0, "10.1.2.3"}, {1041, "010.1.2.3", 0, "10.1.2.3"}, {1041, "0.0.0.0", 0, "0.0.0.0"},
      {1041, "fd00::1", -1, ""},         {1041, "127.0.0.1", -1, ""},        {1041, "10.1.2", -1, ""},
  };
  std::vector<Case> ipv6 = {
      {1041, "fd00:1::100", 0, "fd00:1::100"},
      {1041, longest, 0, longest},
      {1041, "0.0.0.0", 0, "0.0.0.0"},
      {1041, "10.1.2.3", -1, ""},
      {1041, "fd00::1%eth2", -1, ""},
      {1041, "fd00::g", -1, ""},
      {1041, "::1;ls", -1, ""},
      {1041, "", -1, ""},
  };
  run(ipv4, {0, 0, 9});
  run(ipv6, {0, 1, 9});
  db_.state.archive_loading = true;
  run({{1041, "fd00:1::100", 0, "fd00:1::100"}, {1041, "010.1.2.3", 0, "10.1.2.3"}, {1041, "fd00::g", -1, ""}},
      {0, 0, 3});
  run({{1041, "10.1.2.3", 0, "10.1.2.3"}, {1041, "127.0.0.1", -1, ""}}, {0, 1, 3});
  db_.state.archive_loading = false;
}

// Calls the checks directly, without validate() and its row lookup, to reach limits that a whole
// record would hide behind its own size check.
TEST_F(ValidatorTest, FieldChecks) {
  // These checks rewrite their argument in place, so out is the text expected afterwards; it is
  // ignored for a refusal.
  struct TextCase {
    int (*check)(Database&, std::string&);
    std::string in;
    int result;
    std::string out;
  };
  // The mask check takes no Database, so this wrapper drops that argument. It captures nothing,
  // which lets it convert to the plain function pointer in the table.
  constexpr auto netmask = [](Database&, std::string& t) { return istate_check_netmask(t); };
  const TextCase texts[] = {
      {istate_check_route_dest, "192.168.7.9/24", 0, "192.168.7.0/24"},
      {istate_check_route_dest, "10.1.2.3/8", 0, "10.0.0.0/8"},
      {istate_check_route_dest, "10.1.2.3/0", 0, "0.0.0.0/0"},
      {istate_check_route_dest, "10.1.2.3/-1", 0, "0.0.0.0/0"},
      {istate_check_route_dest, "1.2.3.4/33", -1, ""},
      {istate_check_route_dest, "1.2.3.4", -1, ""},
      {istate_check_route_dest, "101.102.103.104/032", 0, "101.102.103.104/32"},
      {istate_check_route_dest, "101.102.103.104/0032", -1, ""},  // 20 characters
      {istate_check_route_dest, "/24", -1, ""},
      {netmask, "255.255.255.0", 0, "255.255.255.0"},
      {netmask, "0xffffff00", -1, ""},  // one part: too large for a part
      {netmask, "255.0.255.0", -1, ""},
      {netmask, "0.255.255.255", -1, ""},
      {netmask, "255.255.255.255", -1, ""},
  };
  for (const TextCase& c : texts) {
    // A copy, because the check changes the string and the table is const.
    std::string t = c.in;
    EXPECT_EQ(c.check(db_, t), c.result) << c.in;
    if (c.result == 0) {
      EXPECT_EQ(t, c.out) << c.in;
    }
  }
  struct ViewCase {
    int (*check)(std::string_view);
    std::string in;
    int result;
  };
  // The two checks treat the end of the text differently. istate_check_hex_value looks at the
  // first 32 characters and ignores what follows, while the route check needs the slash right
  // after them and then a prefix from 0 to 128, so "1/12" after kA is refused.
  const ViewCase views[] = {
      {istate_check_hex_value, kA, 0},
      {istate_check_hex_value, kA + "zz", 0},  // only the first 32 characters count
      {istate_check_hex_value, kA.substr(1), -1},
      {istate_check_hex_value, std::string("x").append(kA, 1), -1},
      {istate_check_ipv6_route_dest, kA + "/128", 0},
      {istate_check_ipv6_route_dest, kA + "/0", 0},
      {istate_check_ipv6_route_dest, kA + "/129", -1},
      {istate_check_ipv6_route_dest, kA + "/", -1},
      {istate_check_ipv6_route_dest, kA + "1/12", -1},
      {istate_check_ipv6_route_dest, kA, -1},
      {istate_check_ipv6_route_dest, kA + "/0128", -1},  // 37 characters
  };
  for (const ViewCase& c : views) {
    EXPECT_EQ(c.check(c.in), c.result) << c.in;
  }
}

// Needs no fixture, as the parser works on the text alone. It fails when no digit follows the
// blanks and one optional sign, so "-" and "+-1" are refused. Too large a value is not a failure
// but stops at the nearest 32-bit limit, and the long run of zeros shows that the value decides
// this and not the number of digits.
TEST(ParseLong32Test, ReadsLikeTheCards32BitLibrary) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"  42", true, 42},
      {"\n\t-17x", true, -17},
      {"+5", true, 5},
      {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"-2147483649", true, INT32_MIN},
      {"000000000000000000000000007", true, 7},
      {"", false, 0},
      {"-", false, 0},
      {"x1", false, 0},
      {"+-1", false, 0},
  };
  for (const Case& c : cases) {
    // 99 is not an expected value of any case, so a parser that reports success without storing a
    // result is caught. After a failure the value is not examined.
    std::int32_t v = 99;
    EXPECT_EQ(parse_long32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace paramdb
