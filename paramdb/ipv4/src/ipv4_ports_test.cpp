// IP restart and IP state of the IPv4 packet ports: the operations of each configuration (plain,
// VLAN, bonded, disabled) in order, the refusals that touch nothing, the card guard, and the
// acts reached through their rows.
#include "paramdb/ipv4_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ipv4_fixture.h"
#include "paramdb/callbacks.h"
#include "paramdb/port_services.h"

namespace paramdb::testing {
namespace {

// The restart act of port 0 ends so when it rebuilt a non-bonded port.
const Lines kRestartTail0 = {"hsbd_set_interface 0 1", "coerce 0 0", "srvr_restart 0 0"};

// The expected operations are written out as literal strings here, while the later tests build
// theirs with helpers such as dels and plain_up. A mistake in a helper can therefore not hide a
// wrong plain sequence. The order matters: the port is marked as under configuration first and
// released only after the interface is up again, and hsbd, coerce and the service restart follow
// at the end.
TEST_F(Ipv4Test, PlainRestartSpelledOut) {
  ASSERT_EQ(ctl_.istate_act_ip_restart(0, 0, 0, &kOn), 0);
  // Tear-down (port down, enabled fixed rows, every non-fixed row with an id), then the plain
  // address; VLAN Mode is off, so the failing deletes are not logged.
  EXPECT_EQ(ops_.take(), (Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0", "SIOCSIFVLAN del eth2.100",
                                "SIOCSIFVLAN del eth2.300", "SIOCSIFVLAN del eth2.400", "SIOCSIFVLAN del eth2.500",
                                "SIOCSIFADDR eth2 192.0.2.10", "SIOCSIFNETMASK eth2 255.255.255.0",
                                "netifcfg -s eth2 gateway 192.0.2.1", "ifconfig eth2 up", "netifcfg -R eth2",
                                "hmon_eth_in_config 0 0", "hsbd_set_interface 0 1", "coerce 0 0", "srvr_restart 0 0"}));
  EXPECT_FALSE(logged("del_vlan failed"));
  EXPECT_TRUE(logged("istate_act_ip_restart, ok, ind=0,0, ver=0"));
}

// The restart in each configuration, by the rows it starts from.
TEST_F(Ipv4Test, RestartGolden) {
  // VLAN 200 is missing here on purpose. The tear-down of a non-bonded port skips disabled fixed
  // rows, and of the fixed rows only 100 and 300 are enabled. The bonded cases below delete 100,
  // 200 and 300, because there an id is enough, and they leave the non-fixed rows 400 and 500
  // alone.
  const Lines teardown0 = Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + dels("eth2", {100, 300, 400, 500});
  // With bonding the bond goes down before its two member ports, and neither hmon nor hsbd is
  // told.
  const Lines bond_down = {"SIOCSIFFLAGS bond0 0", "SIOCSIFFLAGS eth2 0", "SIOCSIFFLAGS eth3 0"};
  // The members are attached after both are up again and, in VLAN mode, before the first
  // sub-interface of bond0 is created.
  const Lines enslave = {"netifcfg -a bond0 eth2 eth3"};
  // The setup holds only what differs from the baseline that the loop writes, and ops is the
  // complete ordered list expected for the restart of that port.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::uint16_t port;
    Lines ops;
  };
  const Case cases[] = {
      {"VLAN: base 0.0.0.0, enabled fixed rows, loop switches, enabled non-fixed rows",
       [&] { set<std::uint8_t>(1009, 0, 0, 1); }, 0,
       teardown0 + Lines{"SIOCSIFADDR eth2 0.0.0.0", "ifconfig eth2 up"} + fixed_up("eth2", 100) +
           fixed_up("eth2", 300) + Lines{"vlan_loopback"} + nonfixed_up("eth2") + Lines{"hmon_eth_in_config 0 0"} +
           kRestartTail0},
      {"disabled: torn down, left marked as under configuration, still enabled for hsbd",
       [&] { set<std::uint8_t>(1011, 0, 0, 0); }, 0, teardown0 + kRestartTail0},
      {"plain port 1 without gateway", [] {}, 1,
       Lines{"hmon_eth_in_config 1 1", "SIOCSIFFLAGS eth3 0"} + plain_up("eth3", kCfg1) +
           Lines{"hmon_eth_in_config 1 0", "hsbd_set_interface 1 1", "coerce 0 1", "srvr_restart 0 1"}},
      {"bonded plain: every fixed row of port 0 with an id deleted, bond0 from port 0's address",
       [&] { set<std::uint8_t>(1050, 0, 0, 1); }, 0,
       bond_down + dels("bond0", {100, 200, 300}) + plain_up("bond0", kCfg0) +
           Lines{"ifconfig eth2 up", "ifconfig eth3 up"} + enslave + Lines{"coerce 0 0", "srvr_restart 0 0"}},
      {"bonded VLAN: only enabled fixed rows created, no non-fixed row, no loop switches",
       [&] {
         set<std::uint8_t>(1050, 0, 0, 1);
         set<std::uint8_t>(1009, 0, 0, 1);
       },
       0,
       bond_down + dels("bond0", {100, 200, 300}) +
           Lines{"SIOCSIFADDR bond0 0.0.0.0", "ifconfig bond0 up", "ifconfig eth2 up", "ifconfig eth3 up"} + enslave +
           fixed_up("bond0", 100) + fixed_up("bond0", 300) + Lines{"coerce 0 0", "srvr_restart 0 0"}},
      {"bonded, port 1: bond0 rebuilt from port 0's rows, no service restarted",
       [&] {
         // A restart of port 1 under bonding does the same interface work as one of port 0, but
         // ends after the enslaving, without coerce and srvr_restart.
         set<std::uint8_t>(1050, 0, 0, 1);
         set<std::uint8_t>(1009, 0, 1, 1);  // port 1's own rows are not looked at
       },
       1,
       bond_down + dels("bond0", {100, 200, 300}) + plain_up("bond0", kCfg0) +
           Lines{"ifconfig eth2 up", "ifconfig eth3 up"} + enslave},
      {"IPv6 port: only the IPv6 worker", [&] { set<std::uint8_t>(1177, 0, 0, 1); }, 0,
       Lines{"ipv6_ip_restart 0 0"} + kRestartTail0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // These five rows are all the rows that the setups change, so writing them for each case keeps
    // one case's mode from leaking into the next. They must come before the setup, which would
    // otherwise be overwritten.
    set<std::uint8_t>(1009, 0, 0, 0);
    set<std::uint8_t>(1009, 0, 1, 0);
    set<std::uint8_t>(1011, 0, 0, 1);
    set<std::uint8_t>(1050, 0, 0, 0);
    set<std::uint8_t>(1177, 0, 0, 0);
    c.setup();
    // The marks are planted as 1 so that the zeros checked below prove that the restart cleared
    // them. This holds in every case of the table, also for a disabled port, a bonded port and an
    // IPv6 port.
    db_.marks.vlan_modified[c.port][3] = 1;
    db_.marks.dyn_vlan_modified[c.port][483] = 1;
    EXPECT_EQ(ctl_.istate_act_ip_restart(0, c.port, 0, &kOn), 0);
    // Taking the operations also empties the record, so each comparison sees only what its own
    // case did.
    EXPECT_EQ(ops_.take(), c.ops);
    EXPECT_EQ(db_.marks.vlan_modified[c.port][3], 0);
    EXPECT_EQ(db_.marks.dyn_vlan_modified[c.port][483], 0);
  }
  // The message comes from the bonded port 1 case, which is not the last one. The check therefore
  // relies on SetUp leaving the log in place between cases.
  EXPECT_TRUE(logged("No need to restart service daemon on eth3 in bonding mode, ind=0,1"));
}

// Refusals and idle cases: nothing outside is touched.
TEST_F(Ipv4Test, RestartTouchesNothing) {
  // A null log has two effects: the restart is called for card 1 instead of card 0, and no message
  // is looked for.
  struct Case {
    const char* what;
    std::function<void()> setup;
    int result;
    const char* log;
  };
  // The results fall into three groups: -3 when VLAN mode has no enabled row to build from, -1
  // without a socket, and 0 when the act is idle. The -3 has to be decided before the tear-down,
  // or the port would be left down with nothing to replace it.
  const Case cases[] = {
      {"VLAN mode, every row disabled",
       [&] {
         set<std::uint8_t>(1009, 0, 0, 1);
         disable_all_vlans();
       },
       -3, "istate_act_ip_restart, failed, ind=0,0, ver=0"},
      {"bonded VLAN mode, every row of port 0 disabled",
       [&] {
         set<std::uint8_t>(1050, 0, 0, 1);
         set<std::uint8_t>(1009, 0, 0, 1);
         disable_all_vlans();
       },
       -3, "istate_act_ip_restart, failed"},
      {"no socket", [&] { socket_ok_ = false; }, -1, "istate_act_ip_restart, failed"},
      {"start-up not done", [&] { db_.state.startup_loading = 1; }, 0, "istate_act_ip_restart, in_init_state, ind=0,0"},
      {"restore running", [&] { db_.state.restore_running = true; }, 0, "in_init_state"},
      {"other card (card redundancy on)", [] {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    socket_ok_ = true;
    db_.state.restore_running = false;
    set<std::uint8_t>(1009, 0, 0, 0);
    set<std::uint8_t>(1050, 0, 0, 0);
    // The log is emptied after the setup because several cases expect the same failure text, and a
    // message left by an earlier case would satisfy the check.
    c.setup();
    (void)log_.take();
    const std::uint16_t card = c.log == nullptr ? 1 : 0;
    EXPECT_EQ(ctl_.istate_act_ip_restart(card, 0, 0, &kOn), c.result);
    EXPECT_EQ(ops_.take(), Lines{});
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

// The card guard: which card index acts, by card redundancy and the own slot.
TEST_F(Ipv4Test, CardGuard) {
  struct Case {
    std::uint8_t redundancy;
    std::uint8_t own_slot;
    std::uint16_t card;
    bool acts;
  };
  // With redundancy on, card 0 acts whatever the own slot is. With redundancy off, the card index
  // must equal the own slot: {0, 1, 1, true} acts because card 1 is in slot 1, and {0, 1, 0,
  // false} stays idle.
  const Case cases[] = {
      {1, 0, 0, true}, {1, 1, 0, true},  {1, 0, 1, false}, {1, 1, 1, false},
      {0, 0, 0, true}, {0, 0, 1, false}, {0, 1, 1, true},  {0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "redundancy " << int(c.redundancy) << " slot " << int(c.own_slot) << " card "
                                      << c.card);
    set<std::uint8_t>(1049, 0, 0, c.redundancy);
    db_.state.own_slot = c.own_slot;
    // Card 1 gets a configuration too, since {0, 1, 1, true} makes both acts work on that card.
    ip_config(1, 0, kCfg0);
    EXPECT_EQ(ctl_.istate_act_ip_restart(c.card, 0, 0, &kOn), 0);
    EXPECT_EQ(ctl_.istate_act_ip_state(c.card, 0, 0, &kOn), 0);
    // Both acts return 0 whether or not they act, so only the recorded operations tell the
    // difference. An idle card must record nothing from either act.
    EXPECT_EQ(ops_.take().empty(), !c.acts);
  }
}

// Enabling runs the full tear-down and then the same rebuild as a restart. Disabling stops after
// the tear-down, and in plain mode it does not even try to delete sub-interfaces.
TEST_F(Ipv4Test, IpStateGolden) {
  struct Case {
    const char* what;
    std::uint8_t vlan_mode;
    std::uint8_t state;
    Lines ops;
  };
  // Unlike the restart, the state act reports the new state to hmon before releasing the
  // configuration mark, and it calls no coerce. The mark is released on a disable as well, whereas
  // a restart of a disabled port leaves it set.
  const Lines tail_on = {"hmon_set_eth_state 0 1", "hmon_eth_in_config 0 0", "hsbd_set_interface 0 1",
                         "srvr_restart 0 0"};
  const Lines tail_off = {"hmon_set_eth_state 0 0", "hmon_eth_in_config 0 0", "hsbd_set_interface 0 0",
                          "srvr_restart 0 0"};
  const Case cases[] = {
      {"disable plain: the port down only", 0, 0, Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + tail_off},
      {"disable VLAN: the port down and its sub-interfaces removed", 1, 0,
       Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + dels("eth2", {100, 300, 400, 500}) + tail_off},
      {"enable plain", 0, 1,
       Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + dels("eth2", {100, 300, 400, 500}) +
           plain_up("eth2", kCfg0) + tail_on},
      {"enable VLAN", 1, 1,
       Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + dels("eth2", {100, 300, 400, 500}) +
           Lines{"SIOCSIFADDR eth2 0.0.0.0", "ifconfig eth2 up"} + fixed_up("eth2", 100) + fixed_up("eth2", 300) +
           Lines{"vlan_loopback"} + nonfixed_up("eth2") + tail_on},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set<std::uint8_t>(1009, 0, 0, c.vlan_mode);
    db_.marks.vlan_modified[0][0] = 1;
    // The new state reaches the act through the pointer; the loop writes no row for it.
    EXPECT_EQ(ctl_.istate_act_ip_state(0, 0, 0, &c.state), 0);
    EXPECT_EQ(ops_.take(), c.ops);
    // Only an enable clears the mark. After a disable it is still 1, as the VLAN rows have not
    // been applied.
    EXPECT_EQ(db_.marks.vlan_modified[0][0], c.state == 1 ? 0 : 1);
  }
  EXPECT_TRUE(logged("do ip_state, 0, version=0, ip_state=1"));
  EXPECT_TRUE(logged("ip_state, restart packet_server thread"));
}

TEST_F(Ipv4Test, IpStateRefusals) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::uint8_t state;
    int result;
    Lines ops;
  };
  // Bonding is refused with -3 here, although the restart handles it. The last two cases are not
  // refusals and return 0: the IPv6 port hands the interface work to its worker and then makes the
  // usual closing reports, and a running restore leaves everything untouched.
  const Case cases[] = {
      {"bonded", [&] { set<std::uint8_t>(1050, 0, 0, 1); }, 1, -3, {}},
      {"enable in VLAN mode without an enabled row",
       [&] {
         set<std::uint8_t>(1009, 0, 0, 1);
         disable_all_vlans();
       },
       1,
       -3,
       {}},
      {"no socket", [&] { socket_ok_ = false; }, 0, -1, {}},
      {"IPv6 port: the IPv6 worker, then the reports",
       [&] { set<std::uint8_t>(1177, 0, 0, 1); },
       0,
       0,
       {"ipv6_ip_state 0 0 0", "hmon_set_eth_state 0 0", "hmon_eth_in_config 0 0", "hsbd_set_interface 0 0",
        "srvr_restart 0 0"}},
      {"restore running", [&] { db_.state.restore_running = true; }, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    socket_ok_ = true;
    db_.state.restore_running = false;
    set<std::uint8_t>(1050, 0, 0, 0);
    set<std::uint8_t>(1009, 0, 0, 0);
    set<std::uint8_t>(1177, 0, 0, 0);
    c.setup();
    EXPECT_EQ(ctl_.istate_act_ip_state(0, 0, 0, &c.state), c.result);
    EXPECT_EQ(ops_.take(), c.ops);
  }
  // The -3 comes from the first two cases, so this too needs the log to survive the later SetUp
  // calls.
  EXPECT_TRUE(logged("do ip_state, failed, -3"));
}

// The caller's socket: the VLAN sub-interfaces only, no message, the base left alone.
TEST_F(Ipv4Test, BringDownAllVlans) {
  EXPECT_EQ(ctl_.istate_bring_down_all_ipv4_vlan("eth2", 0, 0), 0);
  EXPECT_EQ(ops_.take(), dels("eth2", {100, 300, 400, 500}));
  EXPECT_FALSE(logged("del_vlan failed"));
}

// The rows reach the acts by name; the extended-mode act of the port services rebuilds both
// ports through the restart row.
TEST_F(Ipv4Test, RowsAndExtendedMode) {
  // Registration has to come first, because both the direct row call and the extended-mode act
  // below reach the restart through its row.
  ASSERT_EQ(register_ipv4_port_actions(db_, ctl_), 0);
  const ParamDescriptor* restart = find_param(1059);
  ASSERT_NE(restart, nullptr);
  // The value is passed as text here, and index 1 selects port 1. The operations must equal those
  // of a direct call with the same port.
  EXPECT_EQ(run_param_action(db_, *restart, 0, 1, 0, "1"), 0);
  const Lines port1 = Lines{"hmon_eth_in_config 1 1", "SIOCSIFFLAGS eth3 0"} + plain_up("eth3", kCfg1) +
                      Lines{"hmon_eth_in_config 1 0", "hsbd_set_interface 1 1", "coerce 0 1", "srvr_restart 0 1"};
  EXPECT_EQ(ops_.take(), port1);

  PortServiceEnv penv;
  penv.hsbd_ptp_up = [](int, int) { return 0; };
  penv.hsbd_packet_service = [](int, int) { return 0; };
  penv.ntp_request_limit = [](std::uint16_t, std::uint32_t) { return 0; };
  penv.net = &net_;
  PortServiceControl services(db_, penv);
  ASSERT_EQ(services.istate_act_extended_mode(0, 0, 0, &kOn), 0);
  const Lines ops = ops_.take();
  // The lines are counted rather than compared as a whole, which leaves the order of the two ports
  // and any further operations open. One service restart and one address per port show that each
  // port was rebuilt exactly once.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "srvr_restart 0 0"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "srvr_restart 0 1"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SIOCSIFADDR eth2 192.0.2.10"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SIOCSIFADDR eth3 192.0.2.20"), 1);
}

}  // namespace
}  // namespace paramdb::testing
