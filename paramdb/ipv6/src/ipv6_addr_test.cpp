// The IPv6 address texts, the policy table names and the stateless policy-routing and static-route
// commands, recorded by the command runner.
#include "paramdb/ipv6_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipv6_fixture.h"

namespace paramdb {
namespace {

using Lines = std::vector<std::string>;

// Each expected text is the form inet_ntop writes: lower case, leading zeros dropped, and a dotted
// tail for an IPv4-mapped address.
TEST(Ipv6TextTest, HexFormsToText) {
  struct Case {
    std::string hex;
    std::string text;
  };
  // The inputs are std::string so that the last two can carry bytes behind a NUL. The first of
  // them has its 32 digits before the NUL and converts; the second has the NUL inside the 32
  // characters, which leaves too few digits.
  const Case cases[] = {
      {"FE800000000000000000000000004011", "fe80::4011"},
      {"00000000000000000000000000000000", "::"},
      {"20010DB8000100000000000000000010", "2001:db8:1::10"},
      {"20010db8000000010000000000000001", "2001:db8:0:1::1"},  // the longest zero run is written "::"
      {"00000000000000000000FFFFC0000201", "::ffff:192.0.2.1"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // Not 32 hexadecimal digits: no text.
      {"", ""},
      {"FE80000000000000000000000000401", ""},
      {"FE8000000000000000000000000040111", ""},
      {"FE80000000000000000000000000401G", ""},
      {"FE80:000000000000000000000000401", ""},
      {"FE80000000000000000000000000 011", ""},
      {std::string("FE800000000000000000000000004011\0junk", 37), "fe80::4011"},  // the field ends at its NUL
      {std::string("FE8000000000000\0000000000000004011", 32), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipv6_hex_to_text(c.hex), c.text) << c.hex;
  }
}

TEST(Ipv6TextTest, PrefixAndCidrForms) {
  const std::string a = "20010DB8000100000000000000000010";
  EXPECT_EQ(ipv6_hex_prefix_to_text(a, 64), "2001:db8:1::10/64");
  EXPECT_EQ(ipv6_hex_prefix_to_text(a, 128), "2001:db8:1::10/128");
  // As a number, 0 stands for "no prefix" and drops the suffix; 129 and -1 are the first values
  // outside the range on either side.
  EXPECT_EQ(ipv6_hex_prefix_to_text(a, 0), "2001:db8:1::10");
  EXPECT_EQ(ipv6_hex_prefix_to_text(a, 129), "");
  EXPECT_EQ(ipv6_hex_prefix_to_text(a, -1), "");
  EXPECT_EQ(ipv6_hex_prefix_to_text("XYZ", 64), "");

  struct Case {
    std::string in;
    std::string out;
  };
  // "/129" fails by value, "/1000" already by length, and "/6x" and "/64 dev lo" because the
  // suffix must be nothing but digits. "2001/64" fails on the address, which has 4 digits instead
  // of 32.
  const Case cidr[] = {
      {a + "/64", "2001:db8:1::10/64"},
      {a + "/064", "2001:db8:1::10/64"},  // the suffix is written again as a plain number
      {a + "/0", "2001:db8:1::10/0"},
      {a + "/128", "2001:db8:1::10/128"},
      {a, "2001:db8:1::10"},
      {a + "/129", ""},
      {a + "/", ""},
      {a + "/6x", ""},
      {a + "/64 dev lo", ""},
      {a + "/1000", ""},
      {"2001/64", ""},
  };
  for (const Case& c : cidr) {
    EXPECT_EQ(ipv6_hex_cidr_to_text(c.in), c.out) << c.in;
  }
}

// eth2 and eth3 have named tables, their VLANs keep the number behind the dot, and other names,
// dotted ones included, come back unchanged.
TEST(Ipv6TextTest, PolicyTableNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"eth2", "cust2"},  {"eth3", "cust3"},      {"eth2.100", "cust2.100"}, {"eth3.12", "cust3.12"},
      {"bond0", "bond0"}, {"bond0.5", "bond0.5"}, {"eth0", "eth0"},          {"eth2.4094", "cust2.4094"},
  };
  for (const auto& [name, table] : cases) {
    EXPECT_EQ(policy_table_name(name), table) << name;
  }
}

using Ipv6CommandTest = testing::Ipv6Test;

TEST_F(Ipv6CommandTest, VlanAddressTakesItsTableAndAddsRoutesAndRule) {
  ASSERT_EQ(add_ipv6_vlan_addr("eth2.100", "2001:db8:64::10", 64, "2001:db8:64::1"), 0);
  // The whole list is compared, so the order counts too: the address must be there before the
  // route that names it as source.
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ip -6 addr add 2001:db8:64::10/64 dev eth2.100",
                                 "ip -6 route add 2001:db8:64::1/64 src 2001:db8:64::10 dev eth2.100 table cust2.100",
                                 "ip -6 route add default via 2001:db8:64::1 dev eth2.100 table cust2.100",
                                 "ip -6 route add default via 2001:db8:64::1 dev eth2.100",
                                 "ip -6 rule add from 2001:db8:64::10 table cust2.100",
                                 "ip route flush cache",
                             }));
  // The first spare line of cust2 now names the VLAN's table; each command was logged.
  EXPECT_NE(rt_tables().find("40\tcust2.100\n41\tcust2.tag\n"), std::string::npos) << rt_tables();
  EXPECT_TRUE(log_.contains("ip -6 rule add from 2001:db8:64::10 table cust2.100"));

  // A VLAN of another base, or a name that is not a VLAN of eth2/eth3: nothing is done.
  runner_.clear();
  // The address, prefix and "::" gateway are acceptable, so the -1 comes from the device name
  // alone, before a table is assigned.
  EXPECT_EQ(add_ipv6_vlan_addr("bond0.5", "2001:db8:64::10", 64, "::"), -1);
  EXPECT_EQ(add_ipv6_vlan_addr("eth2", "2001:db8:64::10", 64, "::"), -1);
  EXPECT_TRUE(runner_.lines().empty());
}

TEST_F(Ipv6CommandTest, RemovalWithAndWithoutGateway) {
  // With a gateway five commands run: the network route of the address, three routes through the
  // gateway and the rule. No command removes the address itself.
  ASSERT_EQ(del_ipv6_policy_routes("2001:db8:1::10", 64, "2001:db8:1::1", "eth2", "cust2"), 0);
  // The port name and 12 are joined to eth3.12, and the table cust3.12 is worked out from that
  // name.
  ASSERT_EQ(del_ipv6_vlan_policy_routes("eth3", 12, "2001:db8:c::10", 48, "::"), 0);
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ip -6 route del 2001:db8:1::10/64 dev eth2",
                                 "ip -6 route del 2001:db8:1::1/64 dev eth2 table cust2",
                                 "ip -6 route del default via 2001:db8:1::1 dev eth2 table cust2",
                                 "ip -6 route del default via 2001:db8:1::1 dev eth2",
                                 "ip -6 rule del from 2001:db8:1::10 table cust2",
                                 // An all-zero gateway: the network route and the rule only.
                                 "ip -6 route del 2001:db8:c::10/48 dev eth3.12",
                                 "ip -6 rule del from 2001:db8:c::10 table cust3.12",
                             }));
}

// Nothing that fails its check reaches a command, whoever passes it.
TEST_F(Ipv6CommandTest, UncheckedValuesRunNothing) {
  // The table is not among the fields: the addition derives it from the device, and the removal is
  // given a fixed one.
  struct Case {
    std::string address;
    int prefix;
    std::string gateway;
    std::string device;
  };
  // Each case spoils one value and keeps the others good, so the refusal can only come from that
  // value. "eth2.100 x" still contains "eth2." and reads as VLAN 100, so it is the device name
  // check that stops it.
  const Case cases[] = {
      {"2001:db8::1;reboot", 64, "::", "eth2.100"}, {"2001:db8::1", 129, "::", "eth2.100"},
      {"2001:db8::1", -1, "::", "eth2.100"},        {"2001:db8::1", 64, "2001:db8::1 dev lo", "eth2.100"},
      {"192.0.2.1", 64, "::", "eth2.100"},          {"", 64, "::", "eth2.100"},
      {"2001:db8::1", 64, "::", "eth2.100 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_ipv6_vlan_addr(c.device, c.address, c.prefix, c.gateway), -1) << c.address << " " << c.prefix;
    // "cust2" is an acceptable table name, so it cannot be what causes the refusal.
    EXPECT_EQ(del_ipv6_policy_routes(c.address, c.prefix, c.gateway, c.device, "cust2"), -1) << c.address;
  }
  // The streamed part is evaluated only when the expectation fails, which means there is a line
  // and front() is valid.
  EXPECT_TRUE(runner_.lines().empty()) << runner_.lines().front();
  // A refused addition must not use up a line of the table name file either.
  EXPECT_EQ(rt_tables().find("cust2.100"), std::string::npos);
}

// A return of 0 does not tell whether a route was set, so the recorded lines at the end decide:
// seven calls, two commands.
TEST_F(Ipv6CommandTest, StaticRoutesOfNonFixedVlans) {
  const std::string gw = "20010DB8000700000000000000000001";
  // Converts to "::", which counts as no gateway rather than as an error.
  const std::string zeros = "00000000000000000000000000000000";
  EXPECT_EQ(add_iface_static_route_ipv6("eth2.300", gw, "20010DB8009900000000000000000000/48"), 0);
  EXPECT_EQ(del_iface_static_route_ipv6("eth2.300", gw, "20010DB8009900000000000000000000/48"), 0);
  // No gateway or no "/": no route.
  EXPECT_EQ(add_iface_static_route_ipv6("eth2.300", zeros, "20010DB8009900000000000000000000/48"), 0);
  // The gateway is good here; the missing "/" alone makes the call do nothing.
  EXPECT_EQ(add_iface_static_route_ipv6("eth2.300", gw, "20010DB8009900000000000000000000"), 0);
  // Texts that do not convert, or a prefix out of range: refused.
  EXPECT_EQ(add_iface_static_route_ipv6("eth2.300", gw, "20010DB8009900000000000000000000/200"), -1);
  // An empty gateway field is refused, unlike the all-zero one, because it does not convert to an
  // address.
  EXPECT_EQ(add_iface_static_route_ipv6("eth2.300", "", "20010DB8009900000000000000000000/48"), -1);
  // An address already in text form is refused too: the gateway has to be given as 32 hexadecimal
  // digits.
  EXPECT_EQ(add_iface_static_route_ipv6("eth2.300", "2001:db8::1", "20010DB8009900000000000000000000/48"), -1);
  // No table word appears, so these routes go to the main table, not to the VLAN's policy table.
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ip route add 2001:db8:99::/48 via 2001:db8:7::1 dev eth2.300",
                                 "ip route del 2001:db8:99::/48 via 2001:db8:7::1 dev eth2.300",
                             }));
  // This line is written after the command and carries the converted texts, not the hexadecimal
  // fields.
  EXPECT_TRUE(log_.contains("add_iface_static_route_ipv6, gate=2001:db8:7::1, 2001:db8:99::/48"));
  EXPECT_TRUE(log_.contains("del_iface_static_route_ipv6, gate=2001:db8:7::1, 2001:db8:99::/48"));
}

}  // namespace
}  // namespace paramdb
