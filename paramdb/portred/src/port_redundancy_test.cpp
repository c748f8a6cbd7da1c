/*
 * Checks the switch between two separate ports, eth2 and eth3, and one bond, bond0, together with
 * the change of card redundancy, the choice of the bond's active slave and the link state read
 * underneath it. A typical test writes parameters with set, registers the sub-interfaces that a
 * teardown should find, calls one act and compares its result, trace, log and FPGA upgrade word.
 * ElementsAreArray matches the trace exactly and in order, so the sequence of side effects is
 * fixed as firmly as their content. Parameters written by one step carry into the next, which is
 * why a reverse switch needs stored_bonded and clear first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_hmon.h"
#include "paramdb/port_redundancy.h"
#include "portred_fixture.h"

namespace paramdb::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The interface-down request pair as the recording NetIoctl writes it (flags up, broadcast,
// running, multicast before; the up flag cleared).
Lines down(const std::string& n) { return {"SIOCGIFFLAGS " + n, "SIOCSIFFLAGS " + n + " 0x1042"}; }
// The daemon and port pairs follow the roles that SetUp gives: port 0 as NTP server yields the ntp
// line, port 1 as PTP grandmaster the ptp line. Changing those roles means changing these lists
// too.
Lines stop_workers() { return {"worker ntp_stop_thread 0", "worker ptp_stop_thread 1"}; }
Lines start_workers() { return {"worker ntp_start_thread 0", "worker ptp_start_thread 1"}; }
// Both ports are marked, port 0 first. In the switch traces flag 1 comes before the first
// interface goes down and flag 0 after the last one is rebuilt, so the two calls bracket the whole
// reconfiguration.
Lines in_config(int flag) {
  return {"hmon_eth_in_config 0 " + std::to_string(flag), "hmon_eth_in_config 1 " + std::to_string(flag)};
}

// Starting point shared by the port tests: two separate ports with different roles, so that a
// trace shows which daemon belongs to which port. Only the base fixture's set-up runs before these
// parameters, and a test overrides what it needs afterwards.
class PortRedundancyTest : public PortRedTest {
 public:
  void SetUp() override {
    PortRedTest::SetUp();
    // Port 0 an NTP server, port 1 a PTP grandmaster; port 1 disabled until bonded.
    set<std::uint8_t>(1075, 0, 0, kNtpServer);
    set<std::uint8_t>(1075, 0, 1, kPtpGrandmaster);
    set<std::uint8_t>(1011, 0, 0, 1);
    set<std::uint8_t>(1011, 0, 1, 0);
    // The word starts as 0x65: 0x25 plus the separate-ports bit, 0x40. Bonding must clear only
    // that bit, giving 0x25, and separating must set it again; the other bits have to survive both
    // ways.
    model_->set_upgrade_word(0x25 | kFpgaSeparatePortsBit);
  }
  // The act takes a pointer to the value byte, and here that is the helper's own copy, so anything
  // the act writes back is lost to the caller. CardRedundancyTest keeps the byte in a member
  // because it has to look at it afterwards.
  int redund_port(std::uint8_t v, std::uint16_t card = 0) { return pr_.istate_act_redund_port(card, 0, 0, &v); }
  // What the dispatcher does after a successful act.
  void stored_bonded(std::uint8_t v) { set<std::uint8_t>(1050, 0, 0, v); }
};

// Two kinds of outcome share one table: refusals with a negative code and a log line, and the last
// three rows, which return 0 and still do nothing. A result of 0 therefore doesn't prove that a
// switch took place.
TEST_F(PortRedundancyTest, RefusalsAndGuardsChangeNothing) {
  struct Case {
    const char* name;
    std::uint8_t value;
    std::uint8_t version0, version1;
    std::uint8_t extended;
    std::uint8_t vlan_mode0, vlan_mode1;
    std::uint8_t bonded;
    std::uint16_t card;
    std::uint8_t startup;
    bool restore;
    int expect;
    const char* log;
  };
  // Each row departs from a plain valid request in what it names. The VLAN rows fail with -3
  // because VLAN mode is on while the test adds no VLAN row; the separating one also needs bonded
  // set to 1, since its value is 0.
  const Case cases[] = {
      {"versions differ", 1, 0, 1, 0, 0, 0, 0, 0, 0, false, -2,
       "istate_act_redund_port, not support if port ip-version is different"},
      {"both IPv6", 1, 1, 1, 0, 0, 0, 0, 0, 0, false, -2, "istate_act_redund_port, not support if port is not ipv4"},
      {"extended mode", 1, 0, 0, 1, 0, 0, 0, 0, 0, false, -6, "istate_act_redund_port, not support in extended mode"},
      {"bonding, port 0 VLAN mode without a VLAN", 1, 0, 0, 0, 1, 0, 0, 0, 0, false, -3, "do redund port, failed, -3"},
      {"separating, port 1 VLAN mode without a VLAN", 0, 0, 0, 0, 0, 1, 1, 0, 0, false, -3,
       "do redund port, failed, -3"},
      {"card index 1 under card redundancy", 1, 0, 0, 0, 0, 0, 0, 1, 0, false, 0, nullptr},
      {"start-up", 1, 0, 0, 0, 0, 0, 0, 0, 1, false, 0, nullptr},
      {"restore", 1, 0, 0, 0, 0, 0, 0, 0, 0, true, 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    // Every field is written in each pass, zeros included, so that a setting from an earlier row
    // can't cause the refusal expected of a later one.
    set<std::uint8_t>(1177, 0, 0, k.version0);
    set<std::uint8_t>(1177, 0, 1, k.version1);
    set<std::uint8_t>(1151, 0, 0, k.extended);
    set<std::uint8_t>(1009, 0, 0, k.vlan_mode0);
    set<std::uint8_t>(1009, 0, 1, k.vlan_mode1);
    stored_bonded(k.bonded);
    db_.state.startup_loading = k.startup;
    db_.state.restore_running = k.restore;
    EXPECT_EQ(redund_port(k.value, k.card), k.expect);
    EXPECT_THAT(trace(), IsEmpty());
    // Still the word from SetUp, so the separate-ports bit was left alone, even for the request to
    // separate.
    EXPECT_EQ(model_->upgrade_word(), 0x65u);
    if (k.log != nullptr) {
      EXPECT_TRUE(log_.contains(k.log));
    }
  }
}

// Runs the round trip without VLAN mode, where the addresses go directly on bond0 and later on
// eth2 and eth3.
TEST_F(PortRedundancyTest, SeparateToBondedAndBack) {
  rec_.add_iface("bond0.100");
  // A fixed row that is off: not on eth2, but taken down from bond0 whatever its state.
  fixed_vlan(0, 0, 0, 100, false);

  // The daemons stop first and start last, so neither runs while its interface is being replaced.
  // Both slaves go down before netifcfg attaches them to bond0.
  ASSERT_EQ(redund_port(1), 0);
  EXPECT_THAT(trace(),
              ElementsAreArray(stop_workers() + Lines{"PRIVATE 0x89f2 eth3 1"} + in_config(1) + down("eth2") +
                               down("eth2") + down("eth3") + down("eth3") +
                               Lines{"ipv4_plain bond0 192.168.1.11", "run ifconfig eth2 up", "run ifconfig eth3 up",
                                     "run netifcfg -a bond0 eth2 eth3", "hmon_set_eth_state 0 1",
                                     "hmon_set_eth_state 1 1", "hsbd_set_interface 0 1", "hsbd_set_interface 1 1"} +
                               in_config(0) + Lines{"hsbd_set_bonding 1", "arp bond0"} + start_workers()));
  EXPECT_EQ(model_->upgrade_word(), 0x25u);
  // SetUp left port 1 disabled; bonding enables it, as both ports serve as slaves.
  EXPECT_EQ(get<std::uint8_t>(1011, 0, 1), 1);
  EXPECT_EQ(ps_.ptp_client_ceiling(), 1500u);
  EXPECT_TRUE(db_.state.ntp_limit_update_pending.load());
  EXPECT_TRUE(log_.contains("istate_act_redund_port, redundant enable action,vlan-mode disable"));

  stored_bonded(1);
  // Drops the lines recorded while bonding, so the next comparison covers the separation alone.
  clear();
  ASSERT_EQ(redund_port(0), 0);
  EXPECT_THAT(trace(),
              ElementsAreArray(
                  stop_workers() + Lines{"PRIVATE 0x89f2 eth3 0"} + in_config(1) + down("bond0") +
                  Lines{"SIOCSIFVLAN del bond0.100", "run ifconfig bond0 up", "run netifcfg -f bond bond0 eth2 eth3"} +
                  down("bond0") + Lines{"ipv4_plain eth2 192.168.1.11", "ipv4_plain eth3 192.168.2.11"} + in_config(0) +
                  Lines{"hsbd_set_bonding 0", "arp eth2", "arp eth3"} + start_workers()));
  EXPECT_EQ(model_->upgrade_word(), 0x65u);
  EXPECT_TRUE(log_.contains("was redundant, del_vlan, bond0.100"));
  EXPECT_TRUE(log_.contains("istate_act_redund_port, redundant disable action"));
}

// Follows four VLAN rows of port 0 through both directions. Rows 100 and 300 are fixed and
// enabled, 200 is fixed but off, and 400 is non-fixed. On the bond only 100 and 300 appear; back
// on eth2, 400 returns as well, while 200 is created in neither direction.
TEST_F(PortRedundancyTest, VlanModeRowsOnTheBondAndBackOnTheirPort) {
  set<std::uint8_t>(1009, 0, 0, 1);
  set<std::uint8_t>(1011, 0, 1, 1);
  fixed_vlan(0, 0, 0, 100, true);
  fixed_vlan(0, 0, 1, 200, false);
  fixed_vlan(0, 0, 2, 300, true);
  nonfixed_vlan(0, 0, 5, 400, true);
  // The recorder must know these sub-interfaces for the teardown to have something to delete. The
  // row for 200 is off, so eth2.200 is not among them.
  for (const char* n : {"eth2.100", "eth2.300", "eth2.400"}) {
    rec_.add_iface(n);
  }

  // Bonding: eth2's enabled fixed rows and its non-fixed rows go; only the enabled fixed rows come
  // up on bond0, the first created twice.
  ASSERT_EQ(redund_port(1), 0);
  EXPECT_THAT(trace(), ElementsAreArray(
                           stop_workers() + Lines{"PRIVATE 0x89f2 eth3 1"} + in_config(1) + down("eth2") +
                           Lines{"SIOCSIFVLAN del eth2.100", "SIOCSIFVLAN del eth2.300", "SIOCSIFVLAN del eth2.400"} +
                           down("eth2") + down("eth3") + down("eth3") +
                           Lines{"SIOCSIFADDR bond0 0.0.0.0", "run ifconfig bond0 up", "run ifconfig eth2 up",
                                 "run ifconfig eth3 up", "run netifcfg -a bond0 eth2 eth3",
                                 "ipv4_fixed bond0 100 recreate", "ipv4_fixed bond0 300 once", "hmon_set_eth_state 0 1",
                                 "hmon_set_eth_state 1 1", "hsbd_set_interface 0 1", "hsbd_set_interface 1 1"} +
                           in_config(0) + Lines{"hsbd_set_bonding 1", "arp bond0"} + start_workers()));
  EXPECT_TRUE(log_.contains("redundant enable action, vlan-mode enable, add_vlan, bond0.300"));
  EXPECT_TRUE(log_.contains("was redundant disbale, del_vlan, eth2.400"));

  // Separating: every fixed row of port 0 goes from bond0; eth2 gets its enabled fixed rows and its
  // non-fixed row, the first sub-interface created twice; eth3 its plain address.
  stored_bonded(1);
  clear();
  // bond0.200 is registered although its row is off, which lets the trace show that removal from
  // the bond ignores the enabled state.
  for (const char* n : {"bond0.100", "bond0.200", "bond0.300"}) {
    rec_.add_iface(n);
  }
  ASSERT_EQ(redund_port(0), 0);
  EXPECT_THAT(trace(),
              ElementsAreArray(
                  stop_workers() + Lines{"PRIVATE 0x89f2 eth3 0"} + in_config(1) + down("bond0") +
                  Lines{"SIOCSIFVLAN del bond0.100", "SIOCSIFVLAN del bond0.200", "SIOCSIFVLAN del bond0.300",
                        "run ifconfig bond0 up", "run netifcfg -f bond bond0 eth2 eth3"} +
                  down("bond0") +
                  Lines{"SIOCSIFADDR eth2 0.0.0.0", "run ifconfig eth2 up", "ipv4_fixed eth2 100 recreate",
                        "ipv4_fixed eth2 300 once", "ipv4_nonfixed eth2 400 once", "ipv4_plain eth3 192.168.2.11"} +
                  in_config(0) + Lines{"hsbd_set_bonding 0", "arp eth2", "arp eth3"} + start_workers()));
  EXPECT_TRUE(
      log_.contains("istate_act_redund_port, no redundant, vlan-mode disable, add_vlan eth2, readd_vlan, id=100"));
  EXPECT_TRUE(log_.contains("redundant disable action, vlan-mode enable, add_vlan, eth2.400"));
}

// Separating works with both ports on IPv6, although bonding them is refused with -2 in the guard
// test. Port 0 is in VLAN mode and gets its two rows, the first with recreate and the second once;
// port 1 is not, so eth3 gets its port address instead.
TEST_F(PortRedundancyTest, Ipv6PortsSeparateThroughTheIpv6Operations) {
  set<std::uint8_t>(1177, 0, 0, 1);
  set<std::uint8_t>(1177, 0, 1, 1);
  set<std::uint8_t>(1009, 0, 0, 1);
  set<std::uint8_t>(1011, 0, 1, 1);
  fixed_vlan_v6(0, 0, 0, 100, true);
  fixed_vlan_v6(0, 0, 1, 200, true);
  rec_.add_iface("bond0.100");
  rec_.add_iface("bond0.200");
  stored_bonded(1);
  // Both address families are marked as modified beforehand, so the checks at the end can tell
  // which family's rows were applied.
  db_.marks.vlan_modified[0][0] = 1;
  db_.marks.vlan_v6_modified[0][0] = 1;

  ASSERT_EQ(redund_port(0), 0);
  EXPECT_THAT(trace(), ElementsAreArray(
                           stop_workers() + Lines{"PRIVATE 0x89f2 eth3 0"} + in_config(1) + down("bond0") +
                           Lines{"SIOCSIFVLAN del bond0.100", "SIOCSIFVLAN del bond0.200", "run ifconfig bond0 up",
                                 "run netifcfg -f bond bond0 eth2 eth3"} +
                           down("bond0") +
                           Lines{"SIOCSIFADDR eth2 0.0.0.0", "run ifconfig eth2 up", "ipv6_fixed eth2 0 0 0 recreate",
                                 "ipv6_fixed eth2 0 0 1 once", "ipv6_vlan_loop", "ipv6_port_ip eth3 0 1"} +
                           in_config(0) + Lines{"hsbd_set_bonding 0", "arp eth2", "arp eth3"} + start_workers()));
  EXPECT_EQ(model_->upgrade_word(), 0x65u);
  // The IPv6 rows were applied: their marks are cleared, the IPv4 ones stay.
  EXPECT_EQ(db_.marks.vlan_v6_modified[0][0], 0);
  EXPECT_EQ(db_.marks.vlan_modified[0][0], 1);
  EXPECT_FALSE(logged("redundant disable action"));
}

// Failures ahead of the teardown end the switch with -1 and leave the upgrade word unchanged.
TEST_F(PortRedundancyTest, WorkerAndDriverFailures) {
  struct Case {
    const char* name;
    const char* failing_worker;
    bool driver_fails;
    const char* log;
    std::size_t trace_size;  // the switch ends here
  };
  // The sizes count the lines up to the failure. A failing ptp stop is itself recorded, after the
  // ntp one, giving 2; a refused driver request follows both stops, giving 3.
  const Case cases[] = {
      // Nothing is torn down when a daemon cannot be stopped or the driver refuses the class.
      {"stop worker", "ptp_stop", false, "Unable to create down thread", 2},
      {"driver class", "", true, nullptr, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    failing_worker_ = k.failing_worker;
    if (k.driver_fails) {
      rec_.fail("PRIVATE");
    }
    EXPECT_EQ(redund_port(1), -1);
    EXPECT_EQ(trace().size(), k.trace_size);
    EXPECT_EQ(model_->upgrade_word(), 0x65u);
    if (k.log != nullptr) {
      EXPECT_TRUE(log_.contains(k.log));
    }
    EXPECT_TRUE(log_.contains("do redund port, failed, -1"));
  }
}

// A failure this late is reported as -1 but nothing is rolled back: a caller that sees -1 can't
// assume that the ports are still separate.
TEST_F(PortRedundancyTest, StartWorkerFailureAfterTheRebuild) {
  failing_worker_ = "ptp_start";
  EXPECT_EQ(redund_port(1), -1);
  EXPECT_TRUE(log_.contains("Unable to create up thread"));
  const Lines t = trace();
  // Guards the indexing below: with fewer than two lines, size() - 2 would wrap around, as the
  // type is unsigned.
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "worker ntp_start_thread 0");
  EXPECT_EQ(t.back(), "worker ptp_start_thread 1");
  // The bond was built all the same.
  EXPECT_EQ(model_->upgrade_word(), 0x25u);
}

// Adds the card redundancy act, run on a separate PortRedundancy whose restore step is wrapped to
// spoil the value byte.
class CardRedundancyTest : public PortRedundancyTest {
 public:
  // The act with the dispatcher's value byte, which the restore's own validations overwrite.
  int redund_card(std::uint8_t v) {
    PortRedundancyEnv e = env();
    // The init-capture copies the original function before the assignment replaces it, so the
    // wrapper calls the fixture's restore and not itself. Writing 0xEE first means that an act
    // which reads the byte again after the restore, without putting it back, would end with the
    // wrong value.
    e.restore_config = [this, restore = e.restore_config](std::uint8_t mode) {
      value_ = 0xEE;
      return restore(mode);
    };
    PortRedundancy pr(db_, e);
    value_ = v;
    return pr.istate_act_redund_card(0, 0, 0, &value_);
  }
  std::uint8_t value_ = 0;
};

// Asking for the value already stored gives -1 and has no effect at all; even the pending
// configuration save stays armed.
TEST_F(CardRedundancyTest, PresentValueIsRefused) {
  set<std::uint8_t>(1049, 0, 0, 1);
  db_.state.arm_config_save(60);
  EXPECT_EQ(redund_card(1), -1);
  EXPECT_THAT(trace(), IsEmpty());
  EXPECT_TRUE(db_.state.config_save_pending.load());
}

// The act saves under the old value, takes down the interfaces of the old card index, then
// restores under the new value. For a change from 1 to 0 the trace runs save_config 1, the
// teardown of index 0, restore_config 4 0 and hsbd_set_redundancy 0.
TEST_F(CardRedundancyTest, ChangeSavesTearsDownTheOldCardIndexAndRestores) {
  struct Case {
    const char* name;
    std::uint8_t from;
    std::uint8_t own_slot;
    std::uint8_t bonded;  // of the old card index
    Lines teardown;
  };
  // The old card index: 0 under card redundancy, else the own slot (IOC2: 1).
  const Case cases[] = {
      {"separate ports of card index 0", 1, 1, 0,
       Lines{"hmon_eth_in_config 0 1"} + down("eth2") + Lines{"SIOCSIFVLAN del eth2.100", "hmon_eth_in_config 0 0"} +
           down("eth3")},
      {"bonded ports of card index 1", 0, 1, 1,
       down("bond0") +
           Lines{"SIOCSIFVLAN del bond0.300", "SIOCSIFVLAN del bond0.400", "run ifconfig bond0 up",
                 "run netifcfg -f bond bond0 eth2 eth3"} +
           down("bond0")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    for (const char* n : {"eth2.100", "bond0.300", "bond0.400"}) {
      rec_.add_iface(n);
    }
    set<std::uint8_t>(1049, 0, 0, k.from);
    db_.state.own_slot = k.own_slot;
    db_.state.arm_config_save(60);
    // Both card indexes are reset before one is set, so the bonded flag stands only at the old
    // index. In the second case from is 0 and own_slot is 1, so index 1 is bonded and index 0 is
    // not; looking at the wrong index would take down eth2 instead of bond0.
    set<std::uint8_t>(1050, 0, 0, 0);
    set<std::uint8_t>(1050, 1, 0, 0);
    set<std::uint8_t>(1050, k.from != 0 ? 0 : k.own_slot, 0, k.bonded);
    fixed_vlan(0, 0, 0, 100, true);
    fixed_vlan(1, 0, 0, 300, false);  // on bond0 whatever its state
    nonfixed_vlan(1, 0, 0, 400, false);
    // A failing restore is handed on as the act's result, yet the steps after it still run: the
    // new value is stored and hsbd_set_redundancy is called.
    restore_result_ = -5;
    const std::uint8_t to = k.from != 0 ? 0 : 1;

    EXPECT_EQ(redund_card(to), -5);
    EXPECT_THAT(trace(), ElementsAreArray(Lines{"save_config " + std::to_string(k.from)} + k.teardown +
                                          Lines{"restore_config 4 " + std::to_string(to),
                                                "hsbd_set_redundancy " + std::to_string(to)}));
    // The wrapper left 0xEE here during the restore, so the act must have written the requested
    // value back.
    EXPECT_EQ(value_, to);
    EXPECT_EQ(get<std::uint8_t>(1049, 0, 0), to);
    // The save made at the start of the act replaces the one that was pending.
    EXPECT_FALSE(db_.state.config_save_pending.load());
    EXPECT_TRUE(log_.contains("istate_act_redund_card: val= " + std::to_string(to)));
  }
}

// Value 0 chooses eth2 and 1 chooses eth3. The checks run in order: ports not bonded gives -3
// before any link is read, a link of 0 or -1 gives -1 before netifcfg runs, and a failing netifcfg
// gives -1 as well.
TEST_F(PortRedundancyTest, ActivePort) {
  struct Case {
    const char* name;
    std::uint8_t bonded;
    std::uint8_t value;
    int link;  // of the chosen slave
    int netifcfg_exit;
    int expect;
    Lines trace;
  };
  const Case cases[] = {
      {"ports separate", 0, 1, 1, 0, -3, {}},
      {"eth3 without link", 1, 1, 0, 0, -1, {"link_state eth3"}},
      {"eth3 unreadable", 1, 1, -1, 0, -1, {"link_state eth3"}},
      {"eth3", 1, 1, 1, 0, 0, {"link_state eth3", "run netifcfg -c bond0 eth3"}},
      {"eth2", 1, 0, 1, 0, 0, {"link_state eth2", "run netifcfg -c bond0 eth2"}},
      {"netifcfg fails", 1, 0, 1, 1, -1, {"link_state eth2", "run netifcfg -c bond0 eth2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    if (k.netifcfg_exit != 0) {
      runner_.on({"netifcfg"}, k.netifcfg_exit, {}, {}, 1);
    }
    stored_bonded(k.bonded);
    // Both links get the same state, so only the interface name in the trace shows which slave was
    // asked.
    link_[0] = link_[1] = k.link;
    std::uint8_t v = k.value;
    EXPECT_EQ(pr_.istate_act_redund_act_port(0, 0, 0, &v), k.expect);
    EXPECT_THAT(trace(), ElementsAreArray(k.trace));
  }
}

// The default environment's health-monitor calls reach the monitor: the configuration marks and
// the port states, each as its own request.
TEST_F(PortRedundancyTest, DefaultEnvironmentTellsTheHealthMonitor) {
  fakes::FakeHealthMonitor hmon;
  ASSERT_TRUE(hmon.start());
  PortRedundancyEnv e = default_port_redundancy_env(net_, ps_);
  const PortRedundancyEnv recording = env();
  // Only the plain address bring-up is swapped for the recording one; the health-monitor calls
  // under test stay those of the default environment.
  e.ipv4_plain_bringup = recording.ipv4_plain_bringup;
  PortRedundancy pr(db_, e);
  std::uint8_t v = 1;
  ASSERT_EQ(pr.istate_act_redund_port(0, 0, 0, &v), 0);

  // Six requests: two ports marked, two port states, two marks taken back. Waiting for that number
  // keeps the comparison from running before the last one has arrived.
  ASSERT_TRUE(hmon.wait_for_requests(6));
  using Bytes = std::vector<std::uint8_t>;
  // The second byte is the port and the third the value, in the order of the recorded traces:
  // marks to 1, states to 1, marks to 0.
  EXPECT_THAT(hmon.requests(), ElementsAreArray({Bytes{186, 0, 1}, Bytes{186, 1, 1}, Bytes{222, 0, 1}, Bytes{222, 1, 1},
                                                 Bytes{186, 0, 0}, Bytes{186, 1, 0}}));
}

// The link state read on a simulated card: the driver model's carrier file of the interface.
TEST_F(PortRedundancyTest, LinkStateOfTheDriverModel) {
  const std::filesystem::path dir = root_.path() + "/sys/class/net";
  std::filesystem::create_directories(dir / "eth2");
  std::filesystem::create_directories(dir / "eth3");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the link state is read.
  std::ofstream(dir / "eth2" / "carrier") << "1\n";
  std::ofstream(dir / "eth3" / "carrier") << "0\n";
  EXPECT_EQ(get_iface_link_state("eth2"), 1);
  EXPECT_EQ(get_iface_link_state("eth3"), 0);
  // No directory was created for bond0, so its carrier can't be read; -1 keeps that apart from 0,
  // a link that is down.
  EXPECT_EQ(get_iface_link_state("bond0"), -1);
}

// Uses plain TEST, without the fixture and its simulated root, so an unknown name has to give -1
// on this path too.
TEST(PortRedundancyLinkState, UnknownInterfaceOnTheKernel) { EXPECT_EQ(get_iface_link_state("nosuchif9"), -1); }

}  // namespace
}  // namespace paramdb::testing
