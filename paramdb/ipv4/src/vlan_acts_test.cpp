// The IPv4 VLAN acts: VLAN mode on and off with the first VLAN created, deleted and created again,
// the service-VLAN guard, the fallback to the plain address when the last VLAN goes, the fixed and
// non-fixed delete, state and route acts, and what is only stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ipv4_fixture.h"
#include "kit/program.h"
#include "paramdb/ipv4_ports.h"

namespace paramdb::testing {
namespace {

// Drives the control's VLAN acts against the fixture's parameter store and compares the ordered
// interface requests, commands and daemon calls with expected lists, together with results, log
// texts and stored rows. Tables keep the setup, and often the act, as callables, so they run only
// once the case's start state is in place; VlanModeOnChecks instead carries its state from case to
// case. The same rows recur throughout: fixed slots 0, 3 and 5 hold VLANs 100, 200 (disabled) and
// 300, and non-fixed rows 0 and 1 hold 400 and 500 (disabled). Taking the recorded operations
// after an act ties them to that act.
TEST_F(Ipv4Test, VlanModeOnGolden) {
  // Closes what base_up opens: the health monitor hears 1 before the first interface request and 0
  // once the last VLAN is up, and the service restart comes last. The comparison is ordered, so a
  // restart moved ahead of the VLANs fails the test.
  const Lines tail = {"hmon_set_eth_state 0 1", "hmon_eth_in_config 0 0", "hsbd_set_interface 0 1", "srvr_restart 0 0"};
  // The port's own address is cleared and the bare interface brought up before a sub-interface is
  // added to it.
  const Lines base_up = {"hmon_eth_in_config 0 1", "SIOCSIFADDR eth2 0.0.0.0", "ifconfig eth2 up"};
  struct Case {
    const char* what;
    std::function<void()> setup;
    Lines ops;
  };
  // The true given to fixed_up or nonfixed_up marks the row expected to be created, deleted and
  // created again. It belongs to the first VLAN built: 100 normally, or 400 when no fixed row is
  // enabled.
  const Case cases[] = {
      {"the first fixed row created twice", [] {},
       base_up + fixed_up("eth2", 100, true) + fixed_up("eth2", 300) + Lines{"vlan_loopback"} + nonfixed_up("eth2") +
           tail},
      {"no fixed row: the first non-fixed row created twice",
       [&] {
         // The fourth argument is the state and the last one the slot, so these two lines switch
         // off VLANs 100 and 300. That leaves 400 as the first VLAN to be built.
         set<std::uint8_t>(1015, 0, 0, 0, 0);
         set<std::uint8_t>(1015, 0, 0, 0, 5);
       },
       base_up + Lines{"vlan_loopback"} + nonfixed_up("eth2", true) + tail},
      {"a disabled port is enabled", [&] { set<std::uint8_t>(1011, 0, 0, 0); },
       base_up + fixed_up("eth2", 100, true) + fixed_up("eth2", 300) + Lines{"vlan_loopback"} + nonfixed_up("eth2") +
           tail},
      {"bonded: fixed rows on bond0, loop switches, no non-fixed row, nothing told",
       [&] { set<std::uint8_t>(1050, 0, 0, 1); },
       Lines{"SIOCSIFADDR bond0 0.0.0.0", "ifconfig bond0 up"} + fixed_up("bond0", 100, true) + fixed_up("bond0", 300) +
           Lines{"vlan_loopback", "srvr_restart 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp() once for the test; running it again here keeps one
    // case's store changes and operations out of the next.
    SetUp();
    set<std::uint8_t>(1011, 0, 0, 1);
    set<std::uint8_t>(1050, 0, 0, 0);
    // Must follow the defaults above, which would otherwise undo the disabled port or the bonded
    // card that the case asks for.
    c.setup();
    // Marks non-fixed row 0 as modified so that the check below can see the rebuild clear it. The
    // bonded case must clear it too, although it builds no non-fixed row.
    db_.marks.dyn_vlan_modified[0][0] = 1;
    EXPECT_EQ(ctl_.istate_act_vlan_mode(0, 0, 0, &kOn), 0);
    EXPECT_EQ(ops_.take(), c.ops);
    // Holds for the case that started with the port disabled as well: turning VLAN mode on also
    // enables the port in the store.
    EXPECT_EQ(u8(1011, 0, 0), 1);
    EXPECT_EQ(db_.marks.dyn_vlan_modified[0][0], 0);
  }
}

// Each of the three creations of the first VLAN may fail: logged, and the row is still configured.
TEST_F(Ipv4Test, VlanModeFirstVlanFailuresLogged) {
  // Makes the sub-interface requests fail, additions and deletions alike, while the act as a whole
  // must still answer 0.
  rec_.fail("SIOCSIFVLAN");
  ASSERT_EQ(ctl_.istate_act_vlan_mode(0, 0, 0, &kOn), 0);
  const Lines ops = ops_.take();
  // The gratuitous step for eth2.100 comes after its creation, so finding it shows that the
  // configuration went on past the failed request.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "netifcfg -R eth2.100"), ops.end());
  int adds = 0;
  int dels = 0;
  for (const std::string& t : log_.texts()) {
    // rfind with position 0 can match only at the start of the text, so this is a prefix test; the
    // rest of the log line is left open.
    adds += t.rfind("add_vlan failed istate_util,", 0) == 0 ? 1 : 0;
    dels += t.rfind("del_vlan failed istate_util,", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(adds, 4);  // 100 twice, 300 and 400 once
  // The single deletion is the one between the two creations of VLAN 100. The later VLANs are
  // created once and never deleted, so they add none.
  EXPECT_EQ(dels, 1);
}

// VLAN mode on, refused or idle; what a refusal leaves touched is nothing.
TEST_F(Ipv4Test, VlanModeOnChecks) {
  struct Case {
    const char* what;
    std::uint8_t service;
    std::uint8_t profile;
    std::uint16_t vlan_row;  // the row holding the service's VLAN id, or 0
    std::uint16_t vlan_id;
    int result;
  };
  // Each service reads its VLAN id from a row of its own, and the id must belong to an enabled
  // row, fixed or non-fixed. A row that exists but is off counts as missing: 200 and 500 are
  // refused just like 999. For the grandmaster, profiles 0, 3 and 6 skip the check, so id 0 passes
  // there but gives -3 with profile 1.
  const Case cases[] = {
      {"grandmaster, telecom profile: no VLAN needed", 0, 0, 1034, 0, 0},
      {"grandmaster, profile 3: no VLAN needed", 0, 3, 1034, 0, 0},
      {"grandmaster, profile 6: no VLAN needed", 0, 6, 1034, 0, 0},
      {"grandmaster, default profile, multicast VLAN 0", 0, 1, 1034, 0, -3},
      {"grandmaster, hybrid profile, multicast VLAN on a fixed row", 0, 2, 1034, 100, 0},
      {"grandmaster, profile 4, multicast VLAN of no row", 0, 4, 1034, 999, -3},
      {"grandmaster, profile 5, multicast VLAN of a disabled fixed row", 0, 5, 1034, 200, -3},
      {"PTP probe, VLAN 0", 1, 0, 1089, 0, -3},
      {"PTP probe, VLAN of an enabled non-fixed row", 1, 0, 1089, 400, 0},
      {"NTP server, VLAN of a disabled non-fixed row", 2, 0, 1140, 500, -3},
      {"NTP server, VLAN of a fixed row", 2, 0, 1140, 300, 0},
      {"NTP probe, VLAN of no row", 3, 0, 1130, 2, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set<std::uint8_t>(1075, 0, 0, c.service);
    set<std::uint8_t>(1024, 0, 0, c.profile);
    // There is no SetUp() in this loop, so ids written by earlier cases stay in their rows. Row
    // 1034 still holds 200 when the PTP probe cases run, and their results must depend on row 1089
    // alone.
    set<std::uint16_t>(c.vlan_row, 0, 0, c.vlan_id);
    EXPECT_EQ(ctl_.istate_act_vlan_mode(0, 0, 0, &kOn), c.result);
    // Ties both directions together: a refusal must issue no operation at all, and an accepted
    // case must issue at least one.
    EXPECT_EQ(ops_.take().empty(), c.result != 0);
  }
}

TEST_F(Ipv4Test, VlanModeOnRefusals) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::uint16_t port;
    int result;
    Lines ops;
    // Null where the case makes no claim about the log.
    const char* log;
  };
  const Case cases[] = {
      {"no enabled VLAN row", [&] { disable_all_vlans(); }, 0, -3, {}, "do vlan_mode, failed, -3"},
      {"extended mode", [&] { extended_ = 1; }, 0, -6, {}, "istate_act_vlan_mode, not support in extended mode"},
      {"no socket", [&] { socket_ok_ = false; }, 0, -1, {}, "do vlan_mode, failed, -1"},
      {"bonded port 1 is checked on its own rows", [&] { set<std::uint8_t>(1050, 0, 0, 1); }, 1, -3, {}, nullptr},
      {"bonded port 1 with an enabled row: nothing to do",
       [&] {
         set<std::uint8_t>(1050, 0, 0, 1);
         // Gives port 1 an enabled VLAN of its own, so the check that refused the previous case
         // with -3 now passes. The result is 0 with no operations, since bond0 is configured from
         // port 0's rows.
         fixed(0, 1, 0, 700, 0, "198.51.107.10", "0.0.0.0", true);
       },
       1,
       0,
       {},
       nullptr},
      {"IPv6 port: the IPv6 worker",
       [&] { set<std::uint8_t>(1177, 0, 0, 1); },
       0,
       0,
       {"ipv6_vlan_mode 0 0 1", "srvr_restart 0 0"},
       nullptr},
      {"restore running", [&] { db_.state.restore_running = true; }, 0, 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The socket, extended-mode and restore switches are put back by hand before the case's own
    // setup, so that one case's refusal cannot cause the next one's.
    extended_ = 0;
    socket_ok_ = true;
    db_.state.restore_running = false;
    set<std::uint8_t>(1050, 0, 0, 0);
    set<std::uint8_t>(1177, 0, 0, 0);
    c.setup();
    EXPECT_EQ(ctl_.istate_act_vlan_mode(0, c.port, 0, &kOn), c.result);
    EXPECT_EQ(ops_.take(), c.ops);
    // The port started enabled and must still be so, whether the act was refused, idle or handed
    // to the IPv6 worker.
    EXPECT_EQ(u8(1011, 0, c.port), 1);
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

TEST_F(Ipv4Test, VlanModeOffGolden) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    Lines ops;
  };
  // Fixed rows are deleted only when enabled, so 200 is absent, while a non-fixed row goes
  // whatever its state, so the disabled 500 is listed. On a bonded card the non-fixed rows are
  // left out altogether, which leaves 100 and 300 on bond0.
  const Case cases[] = {
      {"every non-fixed row with an id goes, then the plain address", [] {},
       Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + dels("eth2", {100, 300, 400, 500}) +
           plain_up("eth2", kCfg0) + Lines{"hmon_eth_in_config 0 0", "srvr_restart 0 0"}},
      {"a disabled port gets its plain address too", [&] { set<std::uint8_t>(1011, 0, 0, 0); },
       Lines{"hmon_eth_in_config 0 1", "SIOCSIFFLAGS eth2 0"} + dels("eth2", {100, 300, 400, 500}) +
           plain_up("eth2", kCfg0) + Lines{"hmon_eth_in_config 0 0", "srvr_restart 0 0"}},
      {"bonded: fixed rows only, nothing told", [&] { set<std::uint8_t>(1050, 0, 0, 1); },
       Lines{"SIOCSIFFLAGS bond0 0"} + dels("bond0", {100, 300}) + plain_up("bond0", kCfg0) +
           Lines{"srvr_restart 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // VLAN mode is stored as on before each case, so the act has a real change to make.
    set<std::uint8_t>(1009, 0, 0, 1);
    set<std::uint8_t>(1011, 0, 0, 1);
    set<std::uint8_t>(1050, 0, 0, 0);
    c.setup();
    EXPECT_EQ(ctl_.istate_act_vlan_mode(0, 0, 0, &kOff), 0);
    EXPECT_EQ(ops_.take(), c.ops);
  }
  // Checked once after the loop: the first two cases delete VLAN 100 from eth2, the bonded one
  // from bond0.
  EXPECT_TRUE(logged("trying to delete eth2, 100"));
}

// The acts on one row while other VLANs stay: the row's sub-interface and the service restart.
TEST_F(Ipv4Test, RowActsGolden) {
  struct Case {
    const char* what;
    // The fixed acts name their row by slot, the non-fixed ones by VLAN id: 5 below means VLAN
    // 300, while 400 means the VLAN itself, held in row 0.
    std::function<int()> act;
    Lines ops;
  };
  // Returns the record by value, so a case can edit its copy and pass it to an act without
  // changing the store.
  const auto stored = [&](std::uint16_t row) { return *at<DynVlanRecord>(1135, 0, 0, row); };
  // A copy taken before the loop, so the pointer handed to the act does not point into the store
  // that the act changes.
  const VlanRecord slot0 = *at<VlanRecord>(1012, 0, 0, 0);
  const Case cases[] = {
      {"fixed delete",
       [&] { return ctl_.istate_act_vlan_del(0, 0, 0, &slot0); },
       {"SIOCSIFVLAN del eth2.100", "srvr_restart 0 0"}},
      {"fixed disable",
       [&] { return ctl_.istate_act_vlan_state(0, 0, 5, &kOff); },
       {"SIOCSIFVLAN del eth2.300", "srvr_restart 0 0"}},
      {"fixed enable: the row without its pause, then the loop switches",
       [&] { return ctl_.istate_act_vlan_state(0, 0, 3, &kOn); },
       Lines{"SIOCSIFVLAN add eth2 200", "SIOCSIFVLAN egress eth2.200 0 0", "SIOCSIFADDR eth2.200 198.51.102.10",
             "SIOCSIFNETMASK eth2.200 255.255.255.0", "netifcfg -s eth2.200 gateway 198.51.102.1",
             "ifconfig eth2.200 up", "netifcfg -R eth2.200", "vlan_loopback", "srvr_restart 0 0"}},
      {"non-fixed delete",
       [&] {
         const DynVlanRecord r = stored(0);
         return ctl_.istate_act_nonfixed_vlan_del(0, 0, 400, &r);
       },
       {"SIOCSIFVLAN del eth2.400", "srvr_restart 0 0"}},
      {"non-fixed disable",
       [&] { return ctl_.istate_act_nonfixed_vlan_state(0, 0, 400, &kOff); },
       {"SIOCSIFVLAN del eth2.400", "srvr_restart 0 0"}},
      {"non-fixed enable: no route for the gateway 0.0.0.0",
       [&] { return ctl_.istate_act_nonfixed_vlan_state(0, 0, 500, &kOn); },
       {"SIOCSIFVLAN add eth2 500", "SIOCSIFVLAN egress eth2.500 0 0", "SIOCSIFADDR eth2.500 203.0.113.10",
        "SIOCSIFNETMASK eth2.500 255.255.255.0", "ifconfig eth2.500 up", "srvr_restart 0 0"}},
      {"add route: the stored one goes first",
       [&] {
         DynVlanRecord r = stored(0);
         detail::set_field(r.gateway, "203.0.113.254");
         detail::set_field(r.route, "10.10.0.0/16");
         return ctl_.istate_act_nonfixed_vlan_add_route(0, 0, 400, &r);
       },
       {"ip route del 10.9.0.0/16 via 203.0.113.1 dev eth2.400",
        "ip route add 10.10.0.0/16 via 203.0.113.254 dev eth2.400"}},
      {"delete route",
       [&] {
         const DynVlanRecord r = stored(0);
         return ctl_.istate_act_nonfixed_vlan_del_route(0, 0, 400, &r);
       },
       {"ip route del 10.9.0.0/16 via 203.0.113.1 dev eth2.400"}},
      {"route acts ignore VLAN mode and state",
       [&] {
         // Runs inside the act, after the loop has set VLAN mode to 1; placed any earlier, the
         // loop would overwrite it.
         set<std::uint8_t>(1009, 0, 0, 0);
         const DynVlanRecord r = stored(0);
         return ctl_.istate_act_nonfixed_vlan_del_route(0, 0, 400, &r);
       },
       {"ip route del 10.9.0.0/16 via 203.0.113.1 dev eth2.400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    set<std::uint8_t>(1009, 0, 0, 1);
    // Slot 3 is VLAN 200, the row that the fixed enable case brings up; the other cases do not act
    // on it.
    db_.marks.vlan_modified[0][3] = 1;
    EXPECT_EQ(c.act(), 0);
    EXPECT_EQ(ops_.take(), c.ops);
  }
}

// The acts that write the store themselves.
TEST_F(Ipv4Test, RowActsStoreWrites) {
  // VLAN 300 stays enabled through the whole test, so neither delete below removes the last VLAN
  // and the fallback to the plain address stays out of play.
  set<std::uint8_t>(1009, 0, 0, 1);
  const VlanRecord slot0 = *at<VlanRecord>(1012, 0, 0, 0);
  ASSERT_EQ(ctl_.istate_act_vlan_del(0, 0, 0, &slot0), 0);
  EXPECT_EQ(u8(1015, 0, 0, 0), 0);
  const DynVlanRecord row0 = *at<DynVlanRecord>(1135, 0, 0, 0);
  ASSERT_EQ(ctl_.istate_act_nonfixed_vlan_del(0, 0, 400, &row0), 0);
  EXPECT_EQ(at<DynVlanRecord>(1135, 0, 0, 0)->state, 0);
  // The marks are indexed by port and then by row: [0][3] is fixed VLAN 200 and [0][1] is
  // non-fixed VLAN 500. Enabling a row must clear its own mark.
  db_.marks.vlan_modified[0][3] = 1;
  db_.marks.dyn_vlan_modified[0][1] = 1;
  ASSERT_EQ(ctl_.istate_act_vlan_state(0, 0, 3, &kOn), 0);
  ASSERT_EQ(ctl_.istate_act_nonfixed_vlan_state(0, 0, 500, &kOn), 0);
  EXPECT_EQ(db_.marks.vlan_modified[0][3], 0);
  EXPECT_EQ(db_.marks.dyn_vlan_modified[0][1], 0);
}

// Removing the port's last enabled VLAN, by any of the four acts: the plain address comes back
// (when the port is enabled or bonded), VLAN Mode is 0 in the store and the service restarts.
TEST_F(Ipv4Test, LastVlanFallsBackToPlainAddress) {
  // The health monitor is told before and after the address change, as in a full rebuild. The
  // bonded case below expects neither call.
  const Lines back0 = Lines{"hmon_eth_in_config 0 1"} + plain_up("eth2", kCfg0) + Lines{"hmon_eth_in_config 0 0"};
  struct Case {
    const char* what;
    bool fixed_left;  // else the non-fixed row 400 is the last
    std::function<void()> setup;
    std::function<int()> act;
    Lines ops;
  };
  const VlanRecord slot0 = *at<VlanRecord>(1012, 0, 0, 0);
  const DynVlanRecord row0 = *at<DynVlanRecord>(1135, 0, 0, 0);
  // A disabled port gets no address back here, unlike when VLAN mode is turned off by its own act,
  // where the plain address is applied regardless.
  const Case cases[] = {
      {"fixed delete", true, [] {}, [&] { return ctl_.istate_act_vlan_del(0, 0, 0, &slot0); },
       Lines{"SIOCSIFVLAN del eth2.100"} + back0 + Lines{"srvr_restart 0 0"}},
      {"fixed disable", true, [] {}, [&] { return ctl_.istate_act_vlan_state(0, 0, 0, &kOff); },
       Lines{"SIOCSIFVLAN del eth2.100"} + back0 + Lines{"srvr_restart 0 0"}},
      {"fixed delete, port disabled: no interface change",
       true,
       [&] { set<std::uint8_t>(1011, 0, 0, 0); },
       [&] { return ctl_.istate_act_vlan_del(0, 0, 0, &slot0); },
       {"SIOCSIFVLAN del eth2.100", "srvr_restart 0 0"}},
      {"fixed disable, bonded: bond0 from port 0's address", true, [&] { set<std::uint8_t>(1050, 0, 0, 1); },
       [&] { return ctl_.istate_act_vlan_state(0, 0, 0, &kOff); },
       Lines{"SIOCSIFVLAN del bond0.100"} + plain_up("bond0", kCfg0) + Lines{"srvr_restart 0 0"}},
      {"non-fixed delete", false, [] {}, [&] { return ctl_.istate_act_nonfixed_vlan_del(0, 0, 400, &row0); },
       Lines{"SIOCSIFVLAN del eth2.400"} + back0 + Lines{"srvr_restart 0 0"}},
      {"non-fixed disable", false, [] {}, [&] { return ctl_.istate_act_nonfixed_vlan_state(0, 0, 400, &kOff); },
       Lines{"SIOCSIFVLAN del eth2.400"} + back0 + Lines{"srvr_restart 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    set<std::uint8_t>(1009, 0, 0, 1);
    set<std::uint8_t>(1011, 0, 0, 1);
    set<std::uint8_t>(1050, 0, 0, 0);
    // Everything is switched off first and then exactly one row on, so the act under test is
    // certain to remove the last enabled VLAN.
    disable_all_vlans();
    if (c.fixed_left) {
      set<std::uint8_t>(1015, 0, 0, 1, 0);
    } else {
      at<DynVlanRecord>(1135, 0, 0, 0)->state = 1;
    }
    c.setup();
    EXPECT_EQ(c.act(), 0);
    EXPECT_EQ(ops_.take(), c.ops);
    // Holds in the disabled-port case too: VLAN mode is cleared in the store even when no
    // interface is touched.
    EXPECT_EQ(u8(1009, 0, 0), 0);
  }
}

// Deleting or disabling the VLAN that carries the port's service is refused; the row stays.
TEST_F(Ipv4Test, ServiceVlanGuard) {
  struct Case {
    const char* what;
    std::uint8_t service;
    std::uint8_t profile;
    std::uint16_t vlan_row;
    std::uint16_t vlan_id;
    std::function<int()> act;
    int result;
  };
  const VlanRecord slot0 = *at<VlanRecord>(1012, 0, 0, 0);
  const DynVlanRecord row0 = *at<DynVlanRecord>(1135, 0, 0, 0);
  // The four acts cover delete and disable for both kinds of row. They are shared between cases so
  // that the same act can be refused or accepted purely by service, profile and VLAN id.
  const auto del100 = [&] { return ctl_.istate_act_vlan_del(0, 0, 0, &slot0); };
  const auto off300 = [&] { return ctl_.istate_act_vlan_state(0, 0, 5, &kOff); };
  const auto del400 = [&] { return ctl_.istate_act_nonfixed_vlan_del(0, 0, 400, &row0); };
  const auto off400 = [&] { return ctl_.istate_act_nonfixed_vlan_state(0, 0, 400, &kOff); };
  // Only the VLAN the service really uses is protected. Id 100 in the multicast row blocks its
  // deletion under profile 1 but not under profile 0, and an NTP probe on 300 does not stop 400
  // from being disabled.
  const Case cases[] = {
      {"grandmaster multicast VLAN, default profile", 0, 1, 1034, 100, del100, -3},
      {"grandmaster multicast VLAN, telecom profile: not the service's", 0, 0, 1034, 100, del100, 0},
      {"PTP probe", 1, 0, 1089, 300, off300, -3},
      {"NTP server", 2, 0, 1140, 400, del400, -3},
      {"NTP probe", 3, 0, 1130, 400, off400, -3},
      {"NTP probe on another VLAN", 3, 0, 1130, 300, off400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Also empties the recorded operations: an accepted case does not take its own, and the
    // refused case after it expects an empty list.
    SetUp();
    set<std::uint8_t>(1009, 0, 0, 1);
    set<std::uint8_t>(1075, 0, 0, c.service);
    set<std::uint8_t>(1024, 0, 0, c.profile);
    set<std::uint16_t>(c.vlan_row, 0, 0, c.vlan_id);
    EXPECT_EQ(c.act(), c.result);
    if (c.result != 0) {
      EXPECT_EQ(ops_.take(), Lines{});
      // All three enabled rows are checked whichever one the act aimed at, so a refusal that
      // changed a neighbouring row would be caught too.
      EXPECT_EQ(u8(1015, 0, 0, 0), 1);
      EXPECT_EQ(u8(1015, 0, 0, 5), 1);
      EXPECT_EQ(at<DynVlanRecord>(1135, 0, 0, 0)->state, 1);
    }
  }
}

// Where the interfaces are not the port's VLANs (VLAN mode off, IPv6, port 1 of a bonded card),
// the acts only store, and the refusals of a missing row.
TEST_F(Ipv4Test, RowActsOnlyStored) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::uint16_t port;
    bool state_cleared;  // the delete clears the row's state
  };
  const Case cases[] = {
      {"VLAN mode off", [&] { set<std::uint8_t>(1009, 0, 0, 0); }, 0, true},
      {"IPv6 port", [&] { set<std::uint8_t>(1177, 0, 0, 1); }, 0, true},
      {"bonded port 1", [&] { set<std::uint8_t>(1050, 0, 0, 1); }, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    set<std::uint8_t>(1009, 0, 0, 1);
    set<std::uint8_t>(1177, 0, 0, 0);
    set<std::uint8_t>(1050, 0, 0, 0);
    c.setup();
    // Port 1 needs rows and a VLAN mode of its own, numbered like port 0's, so that the same acts
    // fit both ports. With VLAN mode on, only the bonding can explain the absence of operations.
    if (c.port == 1) {
      fixed(0, 1, 0, 100, 0, "198.51.100.20", "0.0.0.0", true);
      nonfixed(0, 1, 0, 400, 0, true, "0.0.0.0", "0.0.0.0/0");
      set<std::uint8_t>(1009, 0, 1, 1);
    }
    const std::uint16_t p = c.port;
    const VlanRecord slot0 = *at<VlanRecord>(1012, 0, p, 0);
    const DynVlanRecord row0 = *at<DynVlanRecord>(1135, 0, p, 0);
    EXPECT_EQ(ctl_.istate_act_vlan_state(0, p, 0, &kOff), 0);
    EXPECT_EQ(ctl_.istate_act_nonfixed_vlan_state(0, p, 400, &kOff), 0);
    // The disable acts answered 0 but left the stored state at 1; of the fixed acts here, it is
    // the delete that clears it.
    EXPECT_EQ(u8(1015, 0, p, 0), 1);
    EXPECT_EQ(ctl_.istate_act_vlan_del(0, p, 0, &slot0), 0);
    EXPECT_EQ(u8(1015, 0, p, 0), 0);
    EXPECT_EQ(ctl_.istate_act_nonfixed_vlan_del(0, p, 400, &row0), 0);
    // An IPv6 port's non-fixed IPv4 row is left as it is.
    EXPECT_EQ(at<DynVlanRecord>(1135, 0, p, 0)->state, std::string(c.what) == "IPv6 port" ? 1 : 0);
    // Covers all four acts of the case at once: none may reach an interface or restart the
    // service.
    EXPECT_EQ(ops_.take(), Lines{});
  }

  SetUp();
  set<std::uint8_t>(1009, 0, 0, 1);
  set<std::uint8_t>(1177, 0, 0, 0);
  set<std::uint8_t>(1050, 0, 0, 0);
  // Slot 1 holds no VLAN. A fixed row that is missing gives -3 and a log line, whereas a missing
  // non-fixed row gives -1 below.
  EXPECT_EQ(ctl_.istate_act_vlan_state(0, 0, 1, &kOn), -3);
  EXPECT_TRUE(logged("istate_act_vlan_state: VLAN not exist. Cannot enable"));
  // Zero-filled apart from an id that no non-fixed row carries.
  DynVlanRecord missing{};
  missing.vlan_id = 999;
  EXPECT_EQ(ctl_.istate_act_nonfixed_vlan_del(0, 0, 999, &missing), -1);
  EXPECT_EQ(ctl_.istate_act_nonfixed_vlan_state(0, 0, 999, &kOff), -1);
  // Taken away last, so the -1 of the two missing-row calls above cannot come from the socket.
  // Slot 5 exists and its disable succeeds in RowActsGolden, so there the missing socket is the
  // cause.
  socket_ok_ = false;
  EXPECT_EQ(ctl_.istate_act_vlan_state(0, 0, 5, &kOff), -1);
  EXPECT_EQ(ctl_.istate_act_nonfixed_vlan_add_route(0, 0, 400, &missing), -1);
  EXPECT_EQ(ops_.take(), Lines{});
}

// A non-fixed row enabled on a bonded card is created on bond0, which no rebuild does.
TEST_F(Ipv4Test, NonFixedEnableOnBond) {
  set<std::uint8_t>(1009, 0, 0, 1);
  set<std::uint8_t>(1050, 0, 0, 1);
  ASSERT_EQ(ctl_.istate_act_nonfixed_vlan_state(0, 0, 400, &kOn), 0);
  const Lines ops = ops_.take();
  // Stops the test here when nothing was recorded, because front() on an empty list is undefined.
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "SIOCSIFVLAN add bond0 400");
}

// Policy-routing names: fixed rows take theirs when brought up and give them back when deleted;
// non-fixed rows have none; VLAN mode off gives back every name of the port.
TEST_F(Ipv4Test, PolicyRoutingNames) {
  const std::string dir = root_.path() + "/etc/iproute2";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/rt_tables") << "2\teth2\n10\teth2.tag\n11\teth2.tag\n12\teth2.tag\n";
  const auto names = [&] { return kit::read_file(dir + "/rt_tables"); };
  ASSERT_EQ(ctl_.istate_act_vlan_mode(0, 0, 0, &kOn), 0);
  EXPECT_EQ(names(), "2\teth2\n10\teth2.100\n11\teth2.300\n12\teth2.tag\n");
  const DynVlanRecord row0 = *at<DynVlanRecord>(1135, 0, 0, 0);
  ASSERT_EQ(ctl_.istate_act_nonfixed_vlan_del(0, 0, 400, &row0), 0);
  EXPECT_EQ(names(), "2\teth2\n10\teth2.100\n11\teth2.300\n12\teth2.tag\n");
  // The row acts only store while VLAN mode is off, so it must be on in the store for this delete
  // to reach the interface and give the name back.
  set<std::uint8_t>(1009, 0, 0, 1);
  const VlanRecord slot0 = *at<VlanRecord>(1012, 0, 0, 0);
  ASSERT_EQ(ctl_.istate_act_vlan_del(0, 0, 0, &slot0), 0);
  // The line is renamed in place: number 10 becomes spare again while VLAN 300 keeps number 11.
  EXPECT_EQ(names(), "2\teth2\n10\teth2.tag\n11\teth2.300\n12\teth2.tag\n");
  set<std::uint8_t>(1009, 0, 0, 1);
  ASSERT_EQ(ctl_.istate_act_vlan_mode(0, 0, 0, &kOff), 0);
  EXPECT_EQ(names(), "2\teth2\n10\teth2.tag\n11\teth2.tag\n12\teth2.tag\n");
}

}  // namespace
}  // namespace paramdb::testing
