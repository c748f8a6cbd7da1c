// The IPv6 port operations, workers and row actions: golden sequences of interface requests,
// commands and outside calls, the refusals, the behaviour while a configuration restore runs, and
// the IP version act.
#include "paramdb/ipv6_port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ipv6_fixture.h"
#include "paramdb/port_services.h"

namespace paramdb::testing {
namespace {

// The numbers are database row ids used with set and get. The arguments that follow are the card
// and the port. In set the value comes before the optional row index, so set(kVlanV6State, 0, 0,
// 1, 2) stores 1 at index 2, while get takes the index directly after the port. The template
// argument must match the stored type.
constexpr std::uint16_t kVlanMode = 1009;
constexpr std::uint16_t kIpState = 1011;
constexpr std::uint16_t kPtpProfile = 1024;
constexpr std::uint16_t kBonded = 1050;
constexpr std::uint16_t kPacketService = 1075;
constexpr std::uint16_t kNtpVlan = 1140;
constexpr std::uint16_t kExtendedMode = 1151;
constexpr std::uint16_t kIpVersion = 1177;
constexpr std::uint16_t kVlanV6State = 1182;

// The commands that give eth2 2001:db8:1::10/64 behind 2001:db8:1::1, in its table cust2.
const Lines kPortAdd = {
    "ip -6 addr add 2001:db8:1::10/64 dev eth2",
    "ip -6 route add 2001:db8:1::1/64 src 2001:db8:1::10 dev eth2 table cust2",
    "ip -6 route add default via 2001:db8:1::1 dev eth2 table cust2",
    "ip -6 route add default via 2001:db8:1::1 dev eth2",
    "ip -6 rule add from 2001:db8:1::10 table cust2",
    "ip route flush cache",
};
// Unlike kPortAdd, this list begins with the link-up command. The tests put the port's own
// "ifconfig eth2 up" in front of kPortAdd because old routes are removed between the two. The
// group 64 in these addresses is hexadecimal for VLAN 100.
const Lines kVlan100Add = {
    "ifconfig eth2.100 up",
    "ip -6 addr add 2001:db8:64::10/64 dev eth2.100",
    "ip -6 route add 2001:db8:64::1/64 src 2001:db8:64::10 dev eth2.100 table cust2.100",
    "ip -6 route add default via 2001:db8:64::1 dev eth2.100 table cust2.100",
    "ip -6 route add default via 2001:db8:64::1 dev eth2.100",
    "ip -6 rule add from 2001:db8:64::10 table cust2.100",
    "ip route flush cache",
};
// There is no address delete and no cache flush here. Deleting the sub-interface afterwards takes
// its address with it, so the commands undo just the routes and the source rule, in the order in
// which they were added.
const Lines kVlan100Del = {
    "ip -6 route del 2001:db8:64::10/64 dev eth2.100",
    "ip -6 route del 2001:db8:64::1/64 dev eth2.100 table cust2.100",
    "ip -6 route del default via 2001:db8:64::1 dev eth2.100 table cust2.100",
    "ip -6 route del default via 2001:db8:64::1 dev eth2.100",
    "ip -6 rule del from 2001:db8:64::10 table cust2.100",
};

// Every test starts with port 0 of card 0 as an IPv6 port with its IP state on and an address of
// its own. VLAN mode is left for each test to set. One control serves a whole test, so later steps
// see what earlier ones applied, and clear() between steps separates the recorded sequences.
class Ipv6PortTest : public Ipv6Test {
 public:
  void SetUp() override {
    Ipv6Test::SetUp();
    port_config(0, 0, kPortAddr, 64, kPortGw);
    set<std::uint8_t>(kIpVersion, 0, 0, 1);
    set<std::uint8_t>(kIpState, 0, 0, 1);
  }
  // This is constructed together with the fixture object, before SetUp writes its rows. The
  // control therefore has to read the rows when an operation is called, not when it is built.
  Ipv6Control control_{db_, env()};
};

// The removal works from what was last applied, not from the database, which already holds the new
// address by then. After the change to 2001:db8:2::20/48 the deletes still name 2001:db8:1::10/64
// and its gateway. The very first application has nothing to remove, so its commands go straight
// from link-up to the additions.
TEST_F(Ipv6PortTest, PortAddressReappliedRemovesTheOldRoutesFirst) {
  ASSERT_EQ(control_.istate_ipv6_no_vlan_single_port(0, 0, 1), 0);
  EXPECT_EQ(net_.lines(), (Lines{"SIOCSIFADDR eth2 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), Lines{"ifconfig eth2 up"} + kPortAdd);
  EXPECT_TRUE(log_.contains("istate_ipv6_no_vlan_single_port, ipv6, 2001:db8:1::10, prefix=64"));

  // A new address without a gateway: the routes and rule of the first go, then the whole addition
  // runs again, the address included; the old address stays on the interface.
  clear();
  // Addresses are stored as 32 hexadecimal digits without colons, and the commands carry the
  // shortened form: these digits become 2001:db8:2::20. A gateway of 32 zeros means that there is
  // none, which drops the gateway route and both default routes from the addition.
  port_config(0, 0, "20010DB8000200000000000000000020", 48, kZeros);
  ASSERT_EQ(control_.istate_change_ipv6_port_ip("eth2", 0, 0), 0);
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ifconfig eth2 up",
                                 "ip -6 route del 2001:db8:1::10/64 dev eth2",
                                 "ip -6 route del 2001:db8:1::1/64 dev eth2 table cust2",
                                 "ip -6 route del default via 2001:db8:1::1 dev eth2 table cust2",
                                 "ip -6 route del default via 2001:db8:1::1 dev eth2",
                                 "ip -6 rule del from 2001:db8:1::10 table cust2",
                                 // The zero gateway: the address and its source rule only.
                                 "ip -6 addr add 2001:db8:2::20/48 dev eth2",
                                 "ip -6 rule add from 2001:db8:2::20 table cust2",
                                 "ip route flush cache",
                             }));
  EXPECT_TRUE(log_.contains("ipv6, gate= all zeros, ::"));

  // The same once more: the removal of a gateway-less address is the network route and the rule.
  clear();
  ASSERT_EQ(control_.istate_change_ipv6_port_ip("eth2", 0, 0), 0);
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ifconfig eth2 up",
                                 "ip -6 route del 2001:db8:2::20/48 dev eth2",
                                 "ip -6 rule del from 2001:db8:2::20 table cust2",
                                 "ip -6 addr add 2001:db8:2::20/48 dev eth2",
                                 "ip -6 rule add from 2001:db8:2::20 table cust2",
                                 "ip route flush cache",
                             }));

  // Port 1 keeps its own record and table.
  clear();
  // The address is the one port 0 used first, but nothing is removed because port 1 has had no
  // address applied. A prefix of 0 is accepted and passed on as /0, the lower end of the range.
  port_config(0, 1, kPortAddr, 0, kZeros);
  ASSERT_EQ(control_.istate_ipv6_no_vlan_single_port(0, 1, 1), 0);
  EXPECT_EQ(runner_.lines(), (Lines{"ifconfig eth3 up", "ip -6 addr add 2001:db8:1::10/0 dev eth3",
                                    "ip -6 rule add from 2001:db8:1::10 table cust3", "ip route flush cache"}));
}

// A stored text that does not convert, or a prefix over 128, stops the step before anything runs.
TEST_F(Ipv6PortTest, StoredValuesThatDoNotConvertStopTheStep) {
  struct Case {
    const char* address;
    std::uint8_t prefix;
    const char* gateway;
  };
  // The first address has colons and a shell separator, the second is one digit short of 32, and
  // the last gateway has a G among its digits. Prefix 129 is the first value past the limit. The
  // bad gateways come with a good address, so a check made just before each command would let the
  // address through.
  const Case cases[] = {
      {"2001:db8::1;reboot", 64, kZeros},
      {"20010DB800010000000000000000001", 64, kZeros},
      {kPortAddr, 129, kZeros},
      {kPortAddr, 64, ""},
      {kPortAddr, 64, "20010DB8000100000000000000000G01"},
  };
  for (const Case& c : cases) {
    clear();
    port_config(0, 0, c.address, c.prefix, c.gateway);
    // Both entries have to convert all three stored values before acting. If the gateway were
    // converted after the address was added, a bad one would leave the interface with an address
    // but no routes.
    EXPECT_EQ(control_.istate_change_ipv6_port_ip("eth2", 0, 0), -1) << c.address;
    EXPECT_EQ(control_.istate_ipv6_no_vlan_single_port(0, 0, 1), -1) << c.address;
    // The message calls front() on the list, which is fine because the streamed part of an
    // expectation is evaluated only when it fails, and then the list has an element.
    EXPECT_TRUE(runner_.lines().empty()) << c.address << ": " << runner_.lines().front();
    EXPECT_TRUE(net_.lines().empty()) << c.address;
  }
  EXPECT_TRUE(logged("istate_util_ipv6: istate_change_ipv6_port_ip refused"));
}

TEST_F(Ipv6PortTest, VlanEnabledGetsItsTableRoutesAndRule) {
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  // After the card and port come the row index, the VLAN id, its priority, the address, prefix and
  // gateway, and last the state. Row 2 starts switched off. Row 0 with VLAN 200 is on, so that
  // disabling row 2 later does not leave the port without a VLAN.
  fixed_row(0, 0, 2, 100, 5, kVlanAddr, 64, kVlanGw, 0);
  fixed_row(0, 0, 0, 200, 1, kVlanAddr, 64, kZeros, 1);
  db_.marks.vlan_v6_modified[0][2] = 1;
  db_.marks.vlan_v6_modified[0][0] = 1;
  const std::uint8_t on = 1;
  // The new state is passed by pointer, while the database still holds the row's old state of 0.
  ASSERT_EQ(control_.istate_act_ipv6_vlan_state(0, 0, 2, &on), 0);
  // The sub-interface has to exist before its egress map can be set. The map "0 5" sends packets
  // of kernel priority 0 with VLAN priority 5, the value from the row.
  EXPECT_EQ(net_.lines(),
            (Lines{"SIOCSIFVLAN add eth2 100", "SIOCSIFVLAN egress eth2.100 0 5", "SIOCSIFADDR eth2.100 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), kVlan100Add);
  EXPECT_EQ(calls_, (Lines{"srvr_restart 0 0"}));
  // The name must be in the table file before the ip commands can use "table cust2.100", because
  // ip looks names up there. The first VLAN table gets number 40.
  EXPECT_NE(rt_tables().find("40\tcust2.100\n"), std::string::npos) << rt_tables();
  // Only that row's mark is cleared.
  EXPECT_EQ(db_.marks.vlan_v6_modified[0][2], 0);
  EXPECT_EQ(db_.marks.vlan_v6_modified[0][0], 1);
  EXPECT_TRUE(log_.contains("ipv6, gate=2001:db8:64::1, eth2"));

  // Disabled again: routes and rule go, the sub-interface goes, the table line goes back to the
  // pool; another VLAN is still on, so the port keeps VLAN mode.
  clear();
  const std::uint8_t off = 0;
  // The test stores the on state itself, so that the row is on in the database when the disable
  // arrives. The 1 is the value and the 2 is the row index.
  set<std::uint8_t>(kVlanV6State, 0, 0, 1, 2);
  ASSERT_EQ(control_.istate_act_ipv6_vlan_state(0, 0, 2, &off), 0);
  EXPECT_EQ(net_.lines(), (Lines{"SIOCSIFVLAN del eth2.100"}));
  EXPECT_EQ(runner_.lines(), kVlan100Del);
  EXPECT_EQ(rt_tables().find("cust2.100"), std::string::npos);
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 1);
  EXPECT_EQ(calls_, (Lines{"srvr_restart 0 0"}));
}

// With no VLAN left, the disable also switches VLAN mode off and puts the port's own address back
// on eth2. That rebuild lies between the two hmon_eth_in_config calls, and the service restart
// comes last, when the port has its address again.
TEST_F(Ipv6PortTest, LastVlanDisabledGivesThePortItsAddressBack) {
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  // The row is stored as on when the disable is called. The search for remaining VLANs must leave
  // out the row being disabled, or VLAN mode would stay on with nothing behind it.
  fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  const std::uint8_t off = 0;
  ASSERT_EQ(control_.istate_act_ipv6_vlan_state(0, 0, 0, &off), 0);
  EXPECT_EQ(net_.lines(), (Lines{"SIOCSIFVLAN del eth2.100", "SIOCSIFADDR eth2 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), kVlan100Del + Lines{"ifconfig eth2 up"} + kPortAdd);
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "hmon_eth_in_config 0 0", "srvr_restart 0 0"}));
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 0);
}

TEST_F(Ipv6PortTest, VlanModeOnRecreatesTheFirstVlan) {
  // The IP state starts at 0, against the fixture's default, to show that switching VLAN mode on
  // also switches the port on.
  set<std::uint8_t>(kIpState, 0, 0, 0);
  fixed_row(0, 0, 1, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  // Hexadecimal 12C is 300, so the address names its VLAN. With no gateway, this row yields two
  // removal commands where the row of VLAN 100 yields five.
  fixed_row(0, 0, 4, 300, 2, "20010DB8012C00000000000000000010", 64, kZeros, 1);
  fixed_row(0, 0, 6, 400, 2, kVlanAddr, 64, kZeros, 0);  // off: not brought up
  // One fixed and one non-fixed mark are set, on different rows. Switching the mode rebuilds the
  // whole port and so clears both, whereas enabling a single VLAN clears just the mark of its own
  // row.
  db_.marks.vlan_v6_modified[0][4] = 1;
  db_.marks.dyn_vlan_v6_modified[0][7] = 1;
  ASSERT_EQ(control_.istate_do_ipv6_vlan_mode(0, 0, 1), 0);
  // Down, every VLAN brought down first (none is up yet: the table lines are reset), then the
  // first VLAN added, deleted and added again, the second once.
  EXPECT_EQ(net_.lines(), (Lines{
                              "SIOCGIFFLAGS eth2",
                              "SIOCSIFFLAGS eth2 0",
                              "SIOCSIFVLAN del eth2.100",
                              "SIOCSIFVLAN del eth2.300",
                              "SIOCSIFADDR eth2 0.0.0.0",
                              "SIOCSIFVLAN add eth2 100",
                              "SIOCSIFVLAN del eth2.100",
                              "SIOCSIFVLAN add eth2 100",
                              "SIOCSIFVLAN egress eth2.100 0 5",
                              "SIOCSIFADDR eth2.100 0.0.0.0",
                              "SIOCSIFVLAN add eth2 300",
                              "SIOCSIFVLAN egress eth2.300 0 2",
                              "SIOCSIFADDR eth2.300 0.0.0.0",
                          }));
  // The removals are built from the stored rows, whether or not the routes exist, so they run even
  // on this first switch-on. Both VLANs are finished before eth2 comes up again.
  const Lines bring_down = {
      "ip -6 route del 2001:db8:64::10/64 dev eth2.100",
      "ip -6 route del 2001:db8:64::1/64 dev eth2.100 table cust2.100",
      "ip -6 route del default via 2001:db8:64::1 dev eth2.100 table cust2.100",
      "ip -6 route del default via 2001:db8:64::1 dev eth2.100",
      "ip -6 rule del from 2001:db8:64::10 table cust2.100",
      "ip -6 route del 2001:db8:12c::10/64 dev eth2.300",
      "ip -6 rule del from 2001:db8:12c::10 table cust2.300",
  };
  const Lines vlan300_add = {
      "ifconfig eth2.300 up",
      "ip -6 addr add 2001:db8:12c::10/64 dev eth2.300",
      "ip -6 rule add from 2001:db8:12c::10 table cust2.300",
      "ip route flush cache",
  };
  // The routes of VLAN 100 are added once although its sub-interface is created twice. They follow
  // the second creation, since deleting the first sub-interface would have taken them away.
  EXPECT_EQ(runner_.lines(), (bring_down + Lines{"ifconfig eth2 up"} + kVlan100Add + vlan300_add));
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "bring_down_all_ipv4_vlan eth2 0 0", "hmon_set_eth_state 0 1",
                           "hmon_eth_in_config 0 0", "hsbd_set_interface 0 1"}));
  // The operation writes the IP state row itself, unlike the mode, which the caller passes as an
  // argument.
  EXPECT_EQ(get<std::uint8_t>(kIpState, 0, 0), 1);
  EXPECT_EQ(db_.marks.vlan_v6_modified[0][4], 0);
  EXPECT_EQ(db_.marks.dyn_vlan_v6_modified[0][7], 0);
  // Numbers are given out in row order once the old lines are reset: row 1 with VLAN 100 gets 40
  // and row 4 with VLAN 300 gets 41. Row 6 is off and uses no number.
  EXPECT_NE(rt_tables().find("40\tcust2.100\n41\tcust2.300\n"), std::string::npos) << rt_tables();

  // Off again: the VLANs go with their routes, the names go back, the port gets its own address.
  clear();
  ASSERT_EQ(control_.istate_do_ipv6_vlan_mode(0, 0, 0), 0);
  EXPECT_EQ(net_.lines(), (Lines{"SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0", "SIOCSIFVLAN del eth2.100",
                                 "SIOCSIFVLAN del eth2.300", "SIOCSIFADDR eth2 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), bring_down + Lines{"ifconfig eth2 up"} + kPortAdd);
  // Switching off makes fewer outside calls than switching on: the IPv4 VLANs are not brought
  // down, and neither hmon_set_eth_state nor hsbd_set_interface is called.
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "hmon_eth_in_config 0 0"}));
  EXPECT_EQ(rt_tables().find("cust2.1"), std::string::npos);
  // The VLAN rows and states stay for the next switch-on.
  EXPECT_EQ(get<std::uint8_t>(kVlanV6State, 0, 0, 4), 1);
}

TEST_F(Ipv6PortTest, VlanDeleteRemovesRoutesVlanAndTableLine) {
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  fixed_row(0, 0, 3, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  fixed_row(0, 0, 5, 200, 5, kVlanAddr, 64, kVlanGw, 1);
  bool recreate = false;
  // The VLAN is brought up through the worker directly, so that the delete finds a real line in
  // the table file to remove.
  ASSERT_EQ(control_.add_ipv6_vlan_iface("eth2", 3, 0, 0, recreate), 0);
  ASSERT_NE(rt_tables().find("cust2.100"), std::string::npos);
  clear();
  // Row 1179 holds the fixed VLAN records. The copy is taken before the delete because the
  // operation receives the record by pointer and needs its VLAN id, address and gateway to name
  // what has to go.
  const VlanV6Record row = get<VlanV6Record>(1179, 0, 0, 3);
  ASSERT_EQ(control_.istate_act_ipv6_vlan_del(0, 0, 3, &row), 0);
  EXPECT_EQ(net_.lines(), (Lines{"SIOCSIFVLAN del eth2.100"}));
  EXPECT_EQ(runner_.lines(), kVlan100Del);
  EXPECT_EQ(rt_tables().find("cust2.100"), std::string::npos);
  // The delete clears the row's state itself, so the row no longer counts when the remaining VLANs
  // are looked for.
  EXPECT_EQ(get<std::uint8_t>(kVlanV6State, 0, 0, 3), 0);
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 1);  // VLAN 200 is still on
  EXPECT_EQ(calls_, (Lines{"srvr_restart 0 0"}));

  // Bonded: the VLAN of bond0 goes with bond0's table line; port 1 only clears its state.
  set<std::uint8_t>(kBonded, 0, 0, 1);
  // VLAN 200 was never brought up on bond0, so its table line is written by hand. The delete keeps
  // number 31 and turns the name into the placeholder bond0.tag, which leaves the line for the
  // next VLAN of the bond.
  std::ofstream(rt_tables_path(), std::ios::app) << "31\tbond0.200\n";
  clear();
  const VlanV6Record bonded_row = get<VlanV6Record>(1179, 0, 0, 5);
  ASSERT_EQ(control_.istate_act_ipv6_vlan_del(0, 0, 5, &bonded_row), 0);
  // Row 3 is already off, so this was the last VLAN and bond0 falls back to plain operation. No
  // route or rule deletes are expected, in contrast to the unbonded port.
  EXPECT_EQ(net_.lines(), (Lines{"SIOCSIFVLAN del bond0.200", "SIOCSIFADDR bond0 0.0.0.0"}));
  // The last VLAN: bond0 gets port 0's address, which adds nothing on bond0.
  EXPECT_EQ(runner_.lines(), (Lines{"ifconfig bond0 up"}));
  EXPECT_NE(rt_tables().find("31\tbond0.tag"), std::string::npos) << rt_tables();
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 0);
  // Port 1 is given VLAN mode, the IPv6 version and a VLAN that is on, so bonding alone explains
  // why nothing is run for it.
  set<std::uint8_t>(kVlanMode, 0, 1, 1);
  set<std::uint8_t>(kIpVersion, 0, 1, 1);
  fixed_row(0, 1, 0, 300, 5, kVlanAddr, 64, kVlanGw, 1);
  clear();
  const VlanV6Record port1_row = get<VlanV6Record>(1179, 0, 1, 0);
  ASSERT_EQ(control_.istate_act_ipv6_vlan_del(0, 1, 0, &port1_row), 0);
  // Port 0 stands for the pair and does the work on bond0. A second removal from port 1 would act
  // on the shared interface again.
  EXPECT_TRUE(net_.lines().empty());
  EXPECT_TRUE(runner_.lines().empty());
  EXPECT_EQ(get<std::uint8_t>(kVlanV6State, 0, 1, 0), 0);
}

// Refusals come before any interface is touched.
TEST_F(Ipv6PortTest, RefusalsTouchNothing) {
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  // Packet service 2 together with the id in kNtpVlan makes VLAN 100 the one that the service
  // depends on. Row 0 holds it, so both deleting and disabling row 0 must be refused.
  set<std::uint8_t>(kPacketService, 0, 0, 2);  // NTP server on VLAN 100
  set<std::uint16_t>(kNtpVlan, 0, 0, 100);
  fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  // A VLAN id of 0 marks an empty row, even though the address and gateway are filled in.
  fixed_row(0, 0, 1, 0, 0, kVlanAddr, 64, kVlanGw, 0);
  nonfixed_row(0, 0, 9, 300, 1, kVlanAddr, 64, kVlanGw, "");
  const VlanV6Record row0 = get<VlanV6Record>(1179, 0, 0, 0);
  // VLAN 301 is stored on port 1, while the cases ask for it on port 0. The lookup has to stay
  // within the given port, so it counts as unknown there.
  const DynVlanV6Record unknown = nonfixed_row(0, 1, 0, 301, 1, kVlanAddr, 64, kVlanGw, "");
  const std::uint8_t on = 1;
  const std::uint8_t off = 0;
  struct Case {
    const char* what;
    std::function<int()> act;
    int result;
    const char* log;
  };
  // The result tells the reasons apart: -3 for the service's VLAN or an empty row, -2 for enabling
  // a non-fixed VLAN even if it exists, and -1 for a non-fixed VLAN that is not found. A request
  // for another card is not an error: it is ignored with 0.
  const Case cases[] = {
      {"delete the service VLAN", [&] { return control_.istate_act_ipv6_vlan_del(0, 0, 0, &row0); }, -3, nullptr},
      {"disable the service VLAN", [&] { return control_.istate_act_ipv6_vlan_state(0, 0, 0, &off); }, -3, nullptr},
      {"enable an empty row", [&] { return control_.istate_act_ipv6_vlan_state(0, 0, 1, &on); }, -3,
       "istate_act_vlan_state: VLAN not exist. Cannot enable\n"},
      {"enable a non-fixed VLAN", [&] { return control_.istate_act_nonfixed_ipv6_vlan_state(0, 0, 300, &on); }, -2,
       nullptr},
      {"non-fixed state of an unknown VLAN",
       [&] { return control_.istate_act_nonfixed_ipv6_vlan_state(0, 0, 301, &off); }, -1, nullptr},
      {"non-fixed delete of an unknown VLAN",
       [&] { return control_.istate_act_nonfixed_ipv6_vlan_del(0, 0, 301, &unknown); }, -1, nullptr},
      {"another card", [&] { return control_.istate_do_ipv6_ip_restart(1, 0); }, 0, nullptr},
      {"another card's delete", [&] { return control_.istate_act_ipv6_vlan_del(1, 0, 0, &row0); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    clear();
    EXPECT_EQ(c.act(), c.result) << c.what;
    EXPECT_TRUE(net_.lines().empty()) << c.what;
    EXPECT_TRUE(runner_.lines().empty()) << c.what;
    EXPECT_TRUE(calls_.empty()) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.contains(c.log)) << c.what;
    }
  }
  // A refused delete or disable must leave the stored state alone, or the row would disagree with
  // the interface that is still up.
  EXPECT_EQ(get<std::uint8_t>(kVlanV6State, 0, 0, 0), 1);

  // No socket: -1 before anything is touched.
  socket_fails_ = true;
  clear();
  EXPECT_EQ(control_.istate_do_ipv6_ip_restart(0, 0), -1);
  // VLAN 100 is still on, so the restart passes its own VLAN check, and switching the mode off
  // needs no service VLAN. The -1 therefore comes from the socket and not from a refusal.
  EXPECT_EQ(control_.istate_do_ipv6_vlan_mode(0, 0, 0), -1);
  EXPECT_EQ(control_.istate_ipv6_no_vlan_single_port(0, 0, 1), -1);
  EXPECT_TRUE(net_.lines().empty());
  EXPECT_TRUE(runner_.lines().empty());
}

// Switching VLAN mode on needs a VLAN that is on, and the service's own VLAN among them.
TEST_F(Ipv6PortTest, VlanModeOnNeedsTheServiceVlan) {
  // The field service_row is the database row that holds the VLAN id for the chosen service, and
  // service_vlan is the id put there. For service 0 the profile decides whether such an id is
  // needed at all.
  struct Case {
    std::uint8_t service;
    std::uint8_t profile;
    std::uint16_t service_row;
    std::uint16_t service_vlan;
    bool vlan_on;
    int result;
    const char* log;
  };
  // With service 2, id 0 is refused as zero, id 101 is refused because that VLAN exists but is
  // off, and id 100 passes. With service 0, profiles 1 and 5 ask for a VLAN, while profiles 0 and
  // 3 succeed with id 0.
  const Case cases[] = {
      {0, 0, 1034, 0, false, -3, "istate_do_ipv6_vlan_mode, no vlan"},
      {0, 1, 1034, 0, true, -3, "istate_do_ipv6_vlan_mode, multicast, vlanid is zero"},
      {0, 5, 1034, 101, true, -3, "istate_do_ipv6_vlan_mode, mc, vlan_enabled_ipv6, id disabled"},
      {0, 0, 1034, 0, true, 0, nullptr},  // telecom-2008 needs no service VLAN
      {0, 3, 1034, 0, true, 0, nullptr},
      {1, 0, 1089, 0, true, -3, "istate_do_ipv6_vlan_mode, ptp-probe, vlanid is zero"},
      {1, 0, 1089, 101, true, -3, "istate_do_ipv6_vlan_mode, ptp-probe, vlan disabled"},
      {2, 0, 1140, 0, true, -3, "istate_do_ipv6_vlan_mode, ntp-server, vlanid is zero"},
      {2, 0, 1140, 101, true, -3, "istate_do_ipv6_vlan_mode, ntp-server, vlan disabled"},
      {2, 0, 1140, 100, true, 0, nullptr},
      {3, 0, 1130, 0, true, -3, "istate_do_ipv6_vlan_mode, ntp-probe, vlanid is zero"},
      {3, 0, 1130, 101, true, -3, "istate_do_ipv6_vlan_mode, ntp-probe, vlan is disabled"},
  };
  for (const Case& c : cases) {
    clear();
    // The log is emptied for each case, since a text left by an earlier case could otherwise
    // satisfy the check.
    log_.clear();
    set<std::uint8_t>(kPacketService, 0, 0, c.service);
    set<std::uint8_t>(kPtpProfile, 0, 0, c.profile);
    // All four id rows are reset, so that an id left by an earlier case cannot decide the next
    // one. The row under test is filled afterwards.
    for (std::uint16_t row : {1034, 1089, 1130, 1140}) {
      set<std::uint16_t>(row, 0, 0, 0);
    }
    set<std::uint16_t>(c.service_row, 0, 0, c.service_vlan);
    fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, c.vlan_on ? 1 : 0);
    // VLAN 101 is present but off in every case, which separates "disabled" from "not configured".
    fixed_row(0, 0, 1, 101, 5, kVlanAddr, 64, kVlanGw, 0);
    EXPECT_EQ(control_.istate_do_ipv6_vlan_mode(0, 0, 1), c.result) << int(c.service) << " " << c.service_vlan;
    if (c.result != 0) {
      EXPECT_TRUE(net_.lines().empty());
      EXPECT_TRUE(log_.contains(c.log)) << c.log;
    } else {
      EXPECT_FALSE(net_.lines().empty());
    }
  }
  // The refusals of the workers: VLAN mode on without a VLAN that is on.
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 0);
  clear();
  // These two workers take no VLAN mode argument and read it from the database. The empty call
  // list shows that they refuse before the port's configuration phase is opened, so nothing is
  // left waiting for it to close.
  EXPECT_EQ(control_.istate_do_ipv6_ip_restart(0, 0), -3);
  EXPECT_EQ(control_.istate_do_ipv6_ip_state(0, 0, 1), -3);
  EXPECT_TRUE(net_.lines().empty());
  EXPECT_TRUE(calls_.empty());
}

// While a configuration restore runs: the rebuilding and enabling entries do nothing, the
// disabling ones delete without the service VLAN guard and stop before the follow-up and the
// service restart, and the VLAN delete runs fully.
TEST_F(Ipv6PortTest, BehaviourWhileARestoreRuns) {
  // VLAN 100 is the service's VLAN and also the only fixed one. Outside a restore, disabling it
  // would be refused with -3, so a result of 0 shows that the guard is skipped. The rows are
  // rewritten before each case because some cases change them.
  const auto setup = [this] {
    set<std::uint8_t>(kVlanMode, 0, 0, 1);
    set<std::uint8_t>(kPacketService, 0, 0, 2);
    set<std::uint16_t>(kNtpVlan, 0, 0, 100);
    fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 1);
    nonfixed_row(0, 0, 4, 300, 1, kVlanAddr, 64, kVlanGw, "20010DB8009900000000000000000000/48");
  };
  const VlanV6Record row0{100, 5, "20010DB8006400000000000000000010", 64, "20010DB8006400000000000000000001"};
  DynVlanV6Record route{};
  route.vlan_id = 300;
  detail::set_field(route.gateway, kVlanGw);
  detail::set_field(route.route, "20010DB8009900000000000000000000/48");
  const std::uint8_t on = 1;
  const std::uint8_t off = 0;
  const std::uint8_t v0 = 0;
  struct Case {
    const char* what;
    std::function<int()> act;
    int result;
    Lines net;
    Lines commands;
    Lines calls;
  };
  // The skipped entries return 0, so a caller cannot tell them from work that was done. VLAN mode
  // off stops halfway: the VLAN and its routes go and eth2 comes up, but the port's own address is
  // not applied. The delete keeps its guard and still answers -3.
  const Case cases[] = {
      {"IP restart", [&] { return control_.istate_do_ipv6_ip_restart(0, 0); }, 0, {}, {}, {}},
      {"VLAN mode on", [&] { return control_.istate_do_ipv6_vlan_mode(0, 0, 1); }, 0, {}, {}, {}},
      {"enable", [&] { return control_.istate_act_ipv6_vlan_state(0, 0, 0, &on); }, 0, {}, {}, {}},
      {"add route", [&] { return control_.istate_act_nonfixed_ipv6_vlan_add_route(0, 0, 300, &route); }, 0, {}, {}, {}},
      {"delete route",
       [&] { return control_.istate_act_nonfixed_ipv6_vlan_del_route(0, 0, 300, &route); },
       0,
       {},
       {},
       {}},
      {"IP version", [&] { return control_.istate_act_ip_version(0, 0, 0, &v0); }, 0, {}, {}, {}},
      {"disable the service VLAN",
       [&] { return control_.istate_act_ipv6_vlan_state(0, 0, 0, &off); },
       0,
       {"SIOCSIFVLAN del eth2.100"},
       kVlan100Del,
       {}},
      {"non-fixed disable",
       [&] { return control_.istate_act_nonfixed_ipv6_vlan_state(0, 0, 300, &off); },
       0,
       {"SIOCSIFVLAN del eth2.300"},
       {},
       {}},
      {"VLAN mode off",
       [&] { return control_.istate_do_ipv6_vlan_mode(0, 0, 0); },
       0,
       {"SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0", "SIOCSIFVLAN del eth2.100"},
       kVlan100Del + Lines{"ifconfig eth2 up"},
       {"hmon_eth_in_config 0 1", "hmon_eth_in_config 0 0"}},
      {"delete (guard included)", [&] { return control_.istate_act_ipv6_vlan_del(0, 0, 0, &row0); }, -3, {}, {}, {}},
  };
  db_.state.restore_running = true;
  for (const Case& c : cases) {
    setup();
    clear();
    EXPECT_EQ(c.act(), c.result) << c.what;
    EXPECT_EQ(net_.lines(), c.net) << c.what;
    EXPECT_EQ(runner_.lines(), c.commands) << c.what;
    EXPECT_EQ(calls_, c.calls) << c.what;
    EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 1) << c.what;  // no follow-up switches it off
  }

  // The delete of a VLAN the service does not use runs fully: the last VLAN gives the port its
  // address back and the service restarts.
  setup();
  // Moving the service to VLAN 7 lifts the guard from VLAN 100, so the same delete that was
  // refused above now goes through.
  set<std::uint16_t>(kNtpVlan, 0, 0, 7);
  clear();
  ASSERT_EQ(control_.istate_act_ipv6_vlan_del(0, 0, 0, &row0), 0);
  EXPECT_EQ(runner_.lines(), kVlan100Del + Lines{"ifconfig eth2 up"} + kPortAdd);
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "hmon_eth_in_config 0 0", "srvr_restart 0 0"}));
  // The non-fixed VLAN 300 that setup writes does not keep VLAN mode on here: the fixed VLAN was
  // the last one that counted.
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 0);
}

TEST_F(Ipv6PortTest, IpStateAndRestartOfAPlainPort) {
  // IP state 0 without VLANs: the port goes down.
  ASSERT_EQ(control_.istate_do_ipv6_ip_state(0, 0, 0), 0);
  // Switching the IP state off uses the ifconfig command and no flag requests, while the restart
  // and state 1 take the port down through the socket.
  EXPECT_EQ(runner_.lines(), (Lines{"ifconfig eth2 down"}));
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1"}));

  // IP state 1: down, VLANs of both versions brought down, the port's own address.
  clear();
  // The mark belongs to a row without a VLAN. It is cleared all the same, because rebuilding the
  // port settles the pending changes of all its rows.
  db_.marks.vlan_v6_modified[0][3] = 1;
  ASSERT_EQ(control_.istate_do_ipv6_ip_state(0, 0, 1), 0);
  // The flags are read before they are written, since SIOCSIFFLAGS replaces the whole flag word.
  EXPECT_EQ(net_.lines(), (Lines{"SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0", "SIOCSIFADDR eth2 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), Lines{"ifconfig eth2 up"} + kPortAdd);
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "bring_down_all_ipv4_vlan eth2 0 0"}));
  EXPECT_EQ(db_.marks.vlan_v6_modified[0][3], 0);

  // Restart with the port's IP state off: taken down and left down, its configuration phase open.
  set<std::uint8_t>(kIpState, 0, 0, 0);
  clear();
  ASSERT_EQ(control_.istate_do_ipv6_ip_restart(0, 0), 0);
  EXPECT_EQ(net_.lines(), (Lines{"SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0"}));
  EXPECT_TRUE(runner_.lines().empty());
  // The IPv4 VLANs are brought down too, although the port is set to IPv6, so none of the other
  // version stays on the interface.
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "bring_down_all_ipv4_vlan eth2 0 0"}));
}

// The restart is asked for on port 1 first and on port 0 later, and both times it works on bond0
// with the rows of port 0. The ports are joined to the bond last, after bond0 and both of them are
// up, and VLANs are created on the finished bond.
TEST_F(Ipv6PortTest, BondedRestart) {
  set<std::uint8_t>(kBonded, 0, 0, 1);
  // Without VLANs: bond0 gets port 0's address without a policy table, and its default route.
  ASSERT_EQ(control_.istate_do_ipv6_ip_restart(0, 1), 0);
  // The bond goes down before its two member ports, and all three are down before the address of
  // bond0 is touched.
  EXPECT_EQ(net_.lines(),
            (Lines{"SIOCGIFFLAGS bond0", "SIOCSIFFLAGS bond0 0", "SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0",
                   "SIOCGIFFLAGS eth3", "SIOCSIFFLAGS eth3 0", "SIOCSIFADDR bond0 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ifconfig bond0 up",
                                 "ifconfig bond0 add 2001:db8:1::10/64",
                                 "ip route add default via 2001:db8:1::1 dev bond0",
                                 "ifconfig eth2 up",
                                 "ifconfig eth3 up",
                                 "netifcfg -a bond0 eth2 eth3",
                             }));
  EXPECT_EQ(calls_, (Lines{"bring_down_all_ipv4_vlan bond0 0 0"}));

  // With VLANs: the fixed and the non-fixed rows of port 0 come up on bond0, without addresses of
  // their own for the fixed ones.
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  // The non-fixed row carries a route as 32 digits, a slash and the prefix length. Unlike the
  // fixed row, it has its address and this route put on the bond's sub-interface.
  nonfixed_row(0, 0, 2, 300, 1, "20010DB8012C00000000000000000010", 64, kVlanGw, "20010DB8009900000000000000000000/48");
  clear();
  ASSERT_EQ(control_.istate_do_ipv6_ip_restart(0, 0), 0);
  EXPECT_EQ(net_.lines(), (Lines{
                              "SIOCGIFFLAGS bond0",
                              "SIOCSIFFLAGS bond0 0",
                              "SIOCGIFFLAGS eth2",
                              "SIOCSIFFLAGS eth2 0",
                              "SIOCGIFFLAGS eth3",
                              "SIOCSIFFLAGS eth3 0",
                              "SIOCSIFVLAN del bond0.100",
                              "SIOCSIFADDR bond0 0.0.0.0",
                              "SIOCSIFVLAN add bond0 100",
                              "SIOCSIFVLAN egress bond0.100 0 5",
                              "SIOCSIFADDR bond0.100 0.0.0.0",
                              "SIOCSIFVLAN add bond0 300",
                              "SIOCSIFVLAN egress bond0.300 0 3",
                          }));
  // The removals still name a table bond0.100 for the fixed VLAN, although bringing it up on the
  // bond adds no routes. For VLAN 300 the route comes after the link-up, because the kernel
  // refuses a route over an interface that is down. In VLAN mode bond0 itself gets no address.
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ip -6 route del 2001:db8:64::10/64 dev bond0.100",
                                 "ip -6 route del 2001:db8:64::1/64 dev bond0.100 table bond0.100",
                                 "ip -6 route del default via 2001:db8:64::1 dev bond0.100 table bond0.100",
                                 "ip -6 route del default via 2001:db8:64::1 dev bond0.100",
                                 "ip -6 rule del from 2001:db8:64::10 table bond0.100",
                                 "ifconfig bond0 up",
                                 "ifconfig eth2 up",
                                 "ifconfig eth3 up",
                                 "netifcfg -a bond0 eth2 eth3",
                                 "ifconfig bond0.100 up",
                                 "ifconfig bond0.300 add 2001:db8:12c::10/64",
                                 "ifconfig bond0.300 up",
                                 "ip route add 2001:db8:99::/48 via 2001:db8:64::1 dev bond0.300",
                             }));
}

TEST_F(Ipv6PortTest, NonFixedRoutesAndDeletes) {
  set<std::uint8_t>(kVlanMode, 0, 0, 1);
  nonfixed_row(0, 0, 7, 300, 1, kVlanAddr, 64, kVlanGw, "20010DB8009900000000000000000000/48");
  DynVlanV6Record value{};
  detail::set_field(value.gateway, kPortGw);
  detail::set_field(value.route, "20010DB800AA00000000000000000000/32");
  // Adding a route replaces the stored one: the old route is deleted with the row's own gateway,
  // 2001:db8:64::1, before the new one is added. The route delete that follows uses the gateway
  // and route of the value passed in, not those of the row.
  ASSERT_EQ(control_.istate_act_nonfixed_ipv6_vlan_add_route(0, 0, 300, &value), 0);
  ASSERT_EQ(control_.istate_act_nonfixed_ipv6_vlan_del_route(0, 0, 300, &value), 0);
  EXPECT_EQ(runner_.lines(), (Lines{
                                 "ip route del 2001:db8:99::/48 via 2001:db8:64::1 dev eth2.300",
                                 "ip route add 2001:db8:aa::/32 via 2001:db8:1::1 dev eth2.300",
                                 "ip route del 2001:db8:aa::/32 via 2001:db8:1::1 dev eth2.300",
                             }));
  // The delete: the sub-interface goes, the row's state is cleared; no other VLAN is on, so the
  // port gets its own address back.
  clear();
  const DynVlanV6Record stored = get<DynVlanV6Record>(1188, 0, 0, 7);
  ASSERT_EQ(control_.istate_act_nonfixed_ipv6_vlan_del(0, 0, 300, &stored), 0);
  // No route commands are needed here, since the kernel drops the routes of an interface when that
  // interface is deleted.
  EXPECT_EQ(net_.lines(), (Lines{"SIOCSIFVLAN del eth2.300", "SIOCSIFADDR eth2 0.0.0.0"}));
  EXPECT_EQ(runner_.lines(), Lines{"ifconfig eth2 up"} + kPortAdd);
  EXPECT_EQ(get<DynVlanV6Record>(1188, 0, 0, 7).state, 0);
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), 0);
  EXPECT_EQ(calls_, (Lines{"hmon_eth_in_config 0 1", "hmon_eth_in_config 0 0", "srvr_restart 0 0"}));
}

// The switch is a file per interface below root_, which stands in for the file system root. The
// interface directories are made beforehand, as they would exist for real interfaces, and the loop
// files must not appear until a probe service is set.
TEST_F(Ipv6PortTest, LoopSwitchOfProbeServices) {
  const std::string conf = root_.path() + "/proc/sys/net/ipv6/conf/";
  std::filesystem::create_directories(conf + "eth2.100");
  std::filesystem::create_directories(conf + "eth3.7");
  fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  // VLAN 7 is off, yet its switch is written later: the first VLAN row of a port is used whatever
  // its state.
  fixed_row(0, 1, 0, 7, 5, kVlanAddr, 64, kVlanGw, 0);
  set<std::uint8_t>(kPacketService, 0, 0, 0);
  // Service 2 is a server and service 0 is neither server nor probe here, so nothing is written.
  // Changing port 1 to service 3, a probe, is enough for both ports.
  set<std::uint8_t>(kPacketService, 0, 1, 2);
  control_.enable_ipv6_vlan_loop();
  EXPECT_FALSE(std::filesystem::exists(conf + "eth2.100/loop"));
  EXPECT_FALSE(std::filesystem::exists(conf + "eth3.7/loop"));
  // A probe on port 1 only still switches both ports' first VLANs.
  set<std::uint8_t>(kPacketService, 0, 1, 3);
  control_.enable_ipv6_vlan_loop();
  EXPECT_EQ(kit::read_file(conf + "eth2.100/loop"), "1\n");
  EXPECT_EQ(kit::read_file(conf + "eth3.7/loop"), "1\n");
  EXPECT_TRUE(runner_.lines().empty());
}

// The IP version act: the extended-mode rule, bonded ports, what becoming IPv6 resets, and VLAN
// mode switched off when no VLAN of the new version is on.
TEST_F(Ipv6PortTest, IpVersionAct) {
  // Here present is the version in the database and value the one requested. The two VLAN flags
  // let each case have a VLAN on in one version and off in the other, which shows whose rows are
  // searched.
  struct Case {
    const char* what;
    bool extended;
    bool bonded;
    std::uint8_t present;
    std::uint8_t value;
    bool v4_vlan_on;
    bool v6_vlan_on;
    std::uint8_t ip_state;
    int result;
    Lines calls;
    std::uint8_t vlan_mode_after;
    std::uint8_t other_port_version_after;
    const char* log;
  };
  // VLAN mode depends on the version being switched to. Going to IPv6 with just an IPv4 VLAN on
  // turns it off, and going to IPv4 with just an IPv6 VLAN on does the same. With the port's IP
  // state at 0, the mode is kept. The resets belong to IPv6 and also run when the version was
  // already 1.
  const Case cases[] = {
      {"extended, other version",
       true,
       false,
       0,
       1,
       true,
       true,
       1,
       -6,
       {},
       1,
       0,
       "ip_version not allow to change to different version, chg=1, cur=0"},
      {"extended, same version", true, false, 1, 1, true, true, 1, 0,
       Lines{"enforce_extended_mode_ports 1", "clear_nonfixed_ipv6_vlan_rows 0 0", "reset_ipv6_ptp_profile 0 0"}, 1, 1,
       "istate_act_ip_version, extended mode, ip_version=1\n"},
      {"bonded",
       false,
       true,
       0,
       1,
       true,
       true,
       1,
       -3,
       {},
       1,
       0,
       "istate_act_ip_version, Cannot enable/disable individual port if in bonding mode"},
      {"to IPv6 with an IPv6 VLAN on", false, false, 0, 1, false, true, 1, 0,
       Lines{"clear_nonfixed_ipv6_vlan_rows 0 0", "reset_ipv6_ptp_profile 0 0"}, 1, 0,
       "istate_act_ip_version, 0, ip_version=1\n"},
      {"to IPv6 without an IPv6 VLAN on", false, false, 0, 1, true, false, 1, 0,
       Lines{"clear_nonfixed_ipv6_vlan_rows 0 0", "reset_ipv6_ptp_profile 0 0"}, 0, 0,
       "istate_act_ip_version, 0, ip_version=1, turn off vlan\n"},
      {"to IPv4 without an IPv4 VLAN on",
       false,
       false,
       1,
       0,
       false,
       true,
       1,
       0,
       {},
       0,
       0,
       "istate_act_ip_version, 0, ip_version=0, turn off vlan\n"},
      {"to IPv4 with an IPv4 VLAN on",
       false,
       false,
       1,
       0,
       true,
       false,
       1,
       0,
       {},
       1,
       0,
       "istate_act_ip_version, 0, ip_version=0\n"},
      {"port down keeps VLAN mode", false, false, 0, 1, true, false, 0, 0,
       Lines{"clear_nonfixed_ipv6_vlan_rows 0 0", "reset_ipv6_ptp_profile 0 0"}, 1, 0,
       "istate_act_ip_version, 0, ip_version=1\n"},
  };
  for (const Case& c : cases) {
    clear();
    log_.clear();
    set<std::uint8_t>(kExtendedMode, 0, 0, c.extended ? 1 : 0);
    set<std::uint8_t>(kBonded, 0, 0, c.bonded ? 1 : 0);
    set<std::uint8_t>(kIpVersion, 0, 0, c.present);
    // Port 1 starts as IPv4 in each case, so a 1 afterwards proves that the extended mode gave it
    // the version of port 0. Without that mode it must stay untouched.
    set<std::uint8_t>(kIpVersion, 0, 1, 0);
    set<std::uint8_t>(kIpState, 0, 0, c.ip_state);
    set<std::uint8_t>(kVlanMode, 0, 0, 1);
    set<std::uint8_t>(1015, 0, 0, c.v4_vlan_on ? 1 : 0);  // IPv4 VLAN row 0 (VLAN id 0 is "empty")
    VlanRecord v4{};
    v4.vlan_id = 20;
    set<VlanRecord>(1012, 0, 0, v4);
    fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, c.v6_vlan_on ? 1 : 0);
    EXPECT_EQ(control_.istate_act_ip_version(0, 0, 0, &c.value), c.result) << c.what;
    EXPECT_EQ(calls_, c.calls) << c.what;
    EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 0), c.vlan_mode_after) << c.what;
    EXPECT_EQ(get<std::uint8_t>(kIpVersion, 0, 1), c.other_port_version_after) << c.what;
    // The line break in most expected texts matters: "ip_version=1\n" does not match the line that
    // goes on with ", turn off vlan", so the two outcomes cannot be confused.
    EXPECT_TRUE(log_.contains(c.log)) << c.what;
    // The act changes rows and makes outside calls but does not touch an interface. Bringing the
    // port up in its new version is left to a later restart.
    EXPECT_TRUE(net_.lines().empty() && runner_.lines().empty()) << c.what;
  }
}

// Bound to the port services, becoming IPv6 empties the non-fixed IPv6 rows and sets a profile the
// IPv6 builds do not run back to telecom-2008; the extended mode's ports are enforced there too.
TEST_F(Ipv6PortTest, IpVersionThroughThePortServices) {
  // The fixture's control records the outside calls instead of carrying them out, so this test
  // builds its own. The services are declared before the control that uses them, and so outlive
  // it.
  PortServiceControl services(db_, PortServiceEnv{});
  Ipv6Env e = default_ipv6_env(net_, services);
  Ipv6Control control(db_, e);
  // Each pair is the profile before and after. Profiles 1 and 2 fall back to 0, and the others
  // keep their value.
  const std::uint8_t profiles[][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  const std::uint8_t v6 = 1;
  for (const auto& [before, after] : profiles) {
    set<std::uint8_t>(kPtpProfile, 0, 0, before);
    // The act empties this row, so it is filled again for each profile. The high index shows that
    // the clearing reaches far into the table and does not stop at the first rows.
    nonfixed_row(0, 0, 483, 300, 1, kVlanAddr, 64, kVlanGw, "");
    ASSERT_EQ(control.istate_act_ip_version(0, 0, 0, &v6), 0);
    EXPECT_EQ(get<std::uint8_t>(kPtpProfile, 0, 0), after) << int(before);
    EXPECT_EQ(get<DynVlanV6Record>(1188, 0, 0, 483).vlan_id, 0);
    EXPECT_EQ(get<DynVlanV6Record>(1188, 0, 0, 483).state, 0);
  }
  set<std::uint8_t>(kExtendedMode, 0, 0, 1);
  // The bond flag is set on card 1 while the act runs on card 0. Setting it on card 0 would have
  // the request refused, and here it shows that the enforcement reaches the other card. Port 0 is
  // IPv6 already, as the extended mode allows no change of version.
  set<std::uint8_t>(kBonded, 1, 0, 1);
  set<std::uint8_t>(kVlanMode, 0, 1, 1);
  ASSERT_EQ(control.istate_act_ip_version(0, 0, 0, &v6), 0);
  EXPECT_EQ(get<std::uint8_t>(kIpVersion, 0, 1), 1);
  EXPECT_EQ(get<std::uint8_t>(kBonded, 1, 0), 0);
  EXPECT_EQ(get<std::uint8_t>(kVlanMode, 0, 1), 0);
}

}  // namespace
}  // namespace paramdb::testing
