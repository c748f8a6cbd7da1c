/*
 * Drives a Supervisor one pass at a time and checks what each pass sends to the daemons, stores in
 * the database, runs as commands and shows on the LEDs. A test first sets the inputs: engine
 * values in the shared recorder rec(), database rows, the FPGA model and the replaced port
 * services. It then calls pass() and reads the recorded calls back. The schedule counts passes
 * from the supervisor's construction, so tests rely on exact pass numbers, and many table tests
 * build a new Supervisor for each case.
 */
#include "paramdb/supervision.h"

#include <fstream>
#include <set>

#include "paramdb/testing/supervision_fixture.h"
#include "platform/cmd.h"

namespace {

using namespace paramdb;
using sup_test::forwarded;
using sup_test::rec;
namespace fpga = plat::fpga;

// These counters sit at file scope because the free functions that raise them have no access to
// the fixture. SetUp zeroes them, or one test's calls would show up in the next.
int ip_restarts = 0;
int refreshes = 0;
// The comma expression counts the call but yields 0 whatever the count has reached.
int count_ip_restart(std::uint16_t, std::uint16_t, std::uint16_t, const void*) { return ++ip_restarts, 0; }
int count_refresh(std::uint16_t, std::uint16_t, std::uint16_t, const void*) { return ++refreshes, 0; }

int sfp_checks = 0;
int link_speeds[2] = {2, 2};
// Both ports report type 1 at each check, so the type is new at the first check and unchanged
// after it.
int check_sfp(int, std::uint32_t* type) {
  ++sfp_checks;
  *type = 1;
  return 0;
}
int check_speed(int port, std::uint32_t* speed) {
  *speed = static_cast<std::uint32_t>(link_speeds[port]);
  return 0;
}
int extended_mode = 0;
int is_extended() { return extended_mode; }
int garps = 0;
void count_garp(const char*) { ++garps; }

class SupervisorTest : public sup_test::SupervisionTest {
 protected:
  // The replacement services go into env_ here, before a test builds its Supervisor from it. The
  // base class sets up first because the lines below work on its members.
  void SetUp() override {
    SupervisionTest::SetUp();
    runner_.clear();
    plat::set_runner(&runner_);
    ip_restarts = 0;
    refreshes = 0;
    sfp_checks = 0;
    garps = 0;
    extended_mode = 0;
    link_speeds[0] = link_speeds[1] = 2;
    register_param_action(db_, "istate_act_ip_restart", count_ip_restart);
    register_param_action(db_, "istate_act_rte_refresh_events", count_refresh);
    PortServices& svc = env_.ports;
    svc.check_sfp_type = check_sfp;
    svc.istate_check_curr_link_speed = check_speed;
    svc.is_extended_mode = is_extended;
    svc.send_gratuitous_arp = count_garp;
    // The engine's values equal the database's defaults: nothing to push at first.
    engine(kRteLoopState, row<std::uint8_t>(2025));
    engine(kRteCurrentRef, row<std::uint8_t>(2002));
    engine(kRtePql, row<std::uint8_t>(2033));
    engine(kRteOscReady, row<std::uint8_t>(2031));
    leap_matches();
  }
  void TearDown() override {
    register_param_action(db_, "istate_act_ip_restart", nullptr);
    register_param_action(db_, "istate_act_rte_refresh_events", nullptr);
    // The runner is a member of this fixture, so the global pointer to it must be cleared before
    // the fixture is destroyed.
    plat::set_runner(nullptr);
    SupervisionTest::TearDown();
  }
  // Sets the value that engine reads of this id at indices 0, 0 return from now on. The recorder's
  // mutex is held because the map is shared state.
  static void engine(std::int16_t id, std::uint32_t v) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().engine[{id, 0, 0}] = v;
  }
  // The leap check takes a count 19 below row 1000 as equal: with 37 in the row the model gives
  // 18. Without this match the check would arm a save in tests that expect none.
  void leap_matches() { model_->set_leap_count(row<std::uint32_t>(1000) - 19); }
  // Port 0 and 1 packet services of the effective card (IOC1, redundancy off => card 0... or 1).
  void services(std::uint8_t p0, std::uint8_t p1) {
    const std::uint8_t card = effective_card(db_);
    set_row<std::uint8_t>(1075, p0, card, 0);
    set_row<std::uint8_t>(1075, p1, card, 1);
  }
  // Row 1050 is indexed by card alone, unlike the rows in services(), which take card and port.
  void bond(bool on) { set_row<std::uint8_t>(1050, on ? 1 : 0, effective_card(db_)); }
  std::size_t commands(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : runner_.lines()) {
      // The whole line must match, so a command that ends in autoneg off is not counted as autoneg
      // on.
      n += l == line ? 1 : 0;
    }
    return n;
  }
  void passes(Supervisor& s, int n) {
    for (int i = 0; i < n; ++i) {
      s.pass();
    }
  }

  plat::RecordingRunner runner_;
};

TEST_F(SupervisorTest, RoleAndPresenceFromTheStatusWord) {
  struct Case {
    std::uint32_t status;
    bool imc, peer, active, peer_active;
  };
  const Case cases[] = {
      {0, true, false, false, false},
      {fpga::kStatusImcAbsent, false, false, false, false},
      {fpga::kStatusActive | fpga::kStatusPeerPresent, true, true, true, false},
      {fpga::kStatusPeerActive | fpga::kStatusPeerPresent, true, true, false, true},
  };
  // One supervisor runs through the whole table, so flags must be cleared as well as set:
  // card_active goes from true in the third case to false in the fourth.
  Supervisor s(db_, env_);
  for (const Case& c : cases) {
    model_->set_status_word(c.status);
    s.pass();
    DaemonState& st = db_.state;
    EXPECT_EQ(st.imc_present.load(), c.imc) << c.status;
    EXPECT_EQ(st.peer_present.load(), c.peer) << c.status;
    EXPECT_EQ(st.card_active.load(), c.active) << c.status;
    EXPECT_EQ(st.peer_active.load(), c.peer_active) << c.status;
    EXPECT_TRUE(st.peer_link_up.load());
  }
  // A status word the FPGA does not give leaves the flags as they were; the loop goes on.
  model_->fail_request(fpga::kStatusWord, -1);
  s.pass();
  EXPECT_TRUE(db_.state.peer_active.load());
  // The status word still fails in this pass, so the change of peer_link_up can come only from the
  // state of eth1.
  set_link("eth1", false);
  s.pass();
  EXPECT_FALSE(db_.state.peer_link_up.load());
  model_->fail_request(fpga::kStatusWord, 0);
}

// Passes are counted from 1. Here the link watch falls on passes 1 and 61, the IP version step on
// passes 3 and 63, and the five-second checks on passes 5 and 10.
TEST_F(SupervisorTest, ScheduleOfTheLinkWatchPhasesAndFiveSecondChecks) {
  set_link("eth0", false);
  Supervisor s(db_, env_);
  s.pass();  // pass 1: link watch, phase 1
  EXPECT_EQ(commands("ethtool -s eth0 autoneg on"), 1u);
  EXPECT_EQ(commands("ethtool -s eth1 autoneg on"), 0u);  // eth1 is up
  EXPECT_TRUE(logged("eth0: Link down"));
  EXPECT_EQ(ip_restarts, 0);
  s.pass();
  EXPECT_EQ(ip_restarts, 0);
  s.pass();  // pass 3: phase 0 applies both ports' IP versions
  EXPECT_EQ(ip_restarts, 2);
  EXPECT_EQ(commands("sysctl -p /etc/sysctl.conf"), 1u);
  EXPECT_EQ(sfp_checks, 0);
  s.pass();
  s.pass();  // pass 5: first five-second check
  EXPECT_EQ(sfp_checks, 2);
  EXPECT_EQ(rec().count("se_sfp"), 2u);  // new types are pushed once
  // Passes 6 to 10 end with the second check: two more type reads, but no push because the type is
  // still 1.
  passes(s, 5);
  EXPECT_EQ(sfp_checks, 4);
  EXPECT_EQ(rec().count("se_sfp"), 2u);
  passes(s, 50);  // up to pass 60
  EXPECT_EQ(commands("ethtool -s eth0 autoneg on"), 1u);
  s.pass();  // pass 61
  EXPECT_EQ(commands("ethtool -s eth0 autoneg on"), 2u);
  EXPECT_EQ(ip_restarts, 2);            // versions unchanged since
  db_.state.ip_version_reapply = true;  // a restore asks for them again
  // Passes 62 to 64 include pass 63, the next one in phase 0, which applies both ports again and
  // takes the count from 2 to 4.
  passes(s, 3);
  EXPECT_EQ(ip_restarts, 4);
  // Each link watch on a down port issues this whole command set, so the watches at passes 1 and
  // 61 give a count of 2 for each command.
  EXPECT_EQ(commands("ethtool -s eth0 speed 100"), 2u);
  EXPECT_EQ(commands("ethtool -s eth0 duplex full"), 2u);
  EXPECT_EQ(commands("ethtool -s eth0 autoneg off"), 2u);
}

TEST_F(SupervisorTest, LinkLogRecordsDownAndUp) {
  std::ofstream(root_ + "/pst/deb_eth_link_down_flag").put('\n');
  set_link("eth1", false);
  model_->set_status_word(fpga::kStatusPeerPresent | fpga::kStatusImcAbsent);
  Supervisor s(db_, env_);
  s.pass();
  set_link("eth1", true);
  // These are passes 2 to 61. The link is already up at pass 2, but the next link watch is at pass
  // 61, so fewer passes would leave the up entry out of the log.
  passes(s, 60);
  std::vector<std::string> trail;
  for (const auto& cspec : runner_.calls()) {
    // Other commands go through the same runner, so the trail keeps only those whose output goes
    // to eth1's log. Each entry is two commands, the date and then the event, and both must
    // append.
    if (cspec.stdout_file == plat::card_path("/pst/.eth1_link_log")) {
      EXPECT_TRUE(cspec.stdout_append);
      trail.push_back(plat::command_text(cspec.argv));
    }
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"date", "echo eth1-down-1", "date", "echo eth1-up"}));
}

// Two unbonded NTP ports outside extended mode get 60000 each, half of the 120000 used in the
// other cases. Instances are the port number plus 2, or 255 once for a bonded pair.
TEST_F(SupervisorTest, NtpRequestLimit) {
  struct Case {
    std::uint8_t p0, p1;
    bool bonded;
    int ext;
    std::uint32_t limit;
    std::vector<int> instances;  // pushed to
  };
  const std::vector<Case> cases = {
      {2, 2, false, 0, 60000, {2, 3}},  {2, 0, false, 0, 120000, {2}}, {2, 2, true, 0, 120000, {255}},
      {2, 2, false, 1, 120000, {2, 3}}, {0, 0, false, 0, 120000, {}},
  };
  for (const Case& c : cases) {
    rec().clear();
    services(c.p0, c.p1);
    bond(c.bonded);
    extended_mode = c.ext;
    // A new supervisor starts again at pass 1, which evaluates the limit, so a single pass is
    // enough for each case.
    Supervisor s(db_, env_);
    s.pass();
    EXPECT_EQ(row<std::uint32_t>(1126), c.limit) << int(c.p0) << int(c.p1) << c.bonded << c.ext;
    std::vector<int> got;
    for (const auto& call : rec().of("ntp_limit")) {
      got.push_back(static_cast<int>(call.a));
      EXPECT_EQ(call.b, c.limit);
    }
    EXPECT_EQ(got, c.instances);
    // The pending mark is cleared even in the last case, where no port runs NTP and nothing is
    // pushed.
    EXPECT_FALSE(db_.state.ntp_limit_update_pending.load());
  }
}

TEST_F(SupervisorTest, NtpLimitIsPushedAgainUntilAcceptedAndEvery900Evaluations) {
  services(2, 2);
  rec().fail["ntp_limit"] = 2;  // the first two calls are refused
  Supervisor s(db_, env_);
  s.pass();  // pass 1: both refused
  EXPECT_TRUE(db_.state.ntp_limit_update_pending.load());
  passes(s, 3);  // pass 4: accepted
  EXPECT_EQ(rec().count("ntp_limit"), 4u);
  EXPECT_FALSE(db_.state.ntp_limit_update_pending.load());
  // Evaluations fall on passes 1, 4, 7 and so on, hence the groups of three. After the push at
  // pass 4, 899 evaluations take 2697 passes, up to pass 2701, and push nothing; pass 2704 is the
  // 900th.
  passes(s, 3 * 899);
  EXPECT_EQ(rec().count("ntp_limit"), 4u);
  passes(s, 3);  // the 900th evaluation after the push
  EXPECT_EQ(rec().count("ntp_limit"), 6u);
  // A packet-service action asks for a push at the next evaluation.
  db_.state.ntp_limit_update_pending = true;
  passes(s, 3);
  EXPECT_EQ(rec().count("ntp_limit"), 8u);
}

// Each engine value that reaches the daemons: its engine id, its status row, the calls it makes
// for ports running the PTP grandmaster on both ports, and the log line of a full push.
struct PushCase {
  const char* name;
  std::int16_t engine_id;
  std::uint16_t row;
  // Must differ from the row's default, or there is no change to push, and must fit in a byte,
  // because the row is read back as one.
  std::uint32_t value;
  // The PTP call must come first: the test makes that one fail and expects it once per port, while
  // it expects the others once per pass.
  std::vector<std::string> calls;
  std::string done_log;
};

class PushOnChangeTest : public SupervisorTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushOnChangeTest, PushedOnChangeAndRepeatedUntilEveryDaemonAccepts) {
  const PushCase& c = GetParam();
  services(0, 0);
  Supervisor s(db_, env_);
  s.pass();
  for (const auto& what : c.calls) {
    EXPECT_EQ(rec().count(what), 0u) << what;
  }
  engine(c.engine_id, c.value);
  // The PTP daemons refuse three calls: both ports in the first pass, port 0 in the second.
  rec().fail[c.calls.front()] = 3;
  s.pass();
  s.pass();
  EXPECT_FALSE(logged(c.done_log));
  s.pass();
  EXPECT_TRUE(logged(c.done_log));
  EXPECT_EQ(row<std::uint8_t>(c.row), c.value);
  // Every other daemon was asked again with the refused one, once per pass.
  for (std::size_t i = 1; i < c.calls.size(); ++i) {
    EXPECT_EQ(rec().count(c.calls[i]), 3u) << c.calls[i];
  }
  // Two ports over three passes make six calls: two refused, then one refused and one accepted,
  // then two accepted. Port 1 is asked again after it accepted, because one refusal repeats the
  // round for all daemons.
  EXPECT_EQ(rec().count(c.calls.front()), 6u);
  std::set<std::int64_t> instances;
  for (const auto& call : rec().of(c.calls.front())) {
    instances.insert(call.a);
  }
  // Port 0 is addressed as instance 2 and port 1 as instance 3.
  EXPECT_EQ(instances, (std::set<std::int64_t>{2, 3}));
  // Unchanged: never pushed again.
  passes(s, 5);
  for (const auto& what : c.calls) {
    EXPECT_EQ(rec().count(what), what == c.calls.front() ? 6u : 3u) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EngineValues, PushOnChangeTest,
    ::testing::Values(
        PushCase{
            "LoopState", kRteLoopState, 2025, 3, {"ptp_mode", "se_mode", "dti_loop"}, "Update daemon loop state 3"},
        PushCase{"CurrentRef", kRteCurrentRef, 2002, 0, {"ptp_source", "se_source"}, "Updated daemon curr ref to 0"},
        PushCase{"Pql", kRtePql, 2033, 4, {"ptp_pql", "se_pql"}, "Updated daemon curr PQL to 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, PushesFollowPacketServiceIpStateAndBonding) {
  struct Case {
    std::uint8_t p0, p1;
    std::uint8_t ip0, ip1;
    bool bonded;
    std::vector<std::pair<std::string, int>> calls;
  };
  // Unbonded, a port is skipped when its row 1011 is 0, as port 1 is in the second case. Bonded,
  // there is one call to instance 255, chosen by port 0's service: the pair 0, 2 gives a PTP call
  // and 2, 0 an NTP call. The fourth case shows that it goes out even with both rows at 0.
  const std::vector<Case> cases = {
      {0, 2, 1, 1, false, {{"ptp_mode", 2}, {"ntp_mode", 3}}},
      {2, 0, 1, 0, false, {{"ntp_mode", 2}}},
      {1, 3, 1, 1, false, {}},  // probes get no system mode
      {0, 2, 0, 0, true, {{"ptp_mode", 255}}},
      {2, 0, 1, 1, true, {{"ntp_mode", 255}}},
  };
  std::uint32_t state = 2;
  for (const Case& c : cases) {
    rec().clear();
    services(c.p0, c.p1);
    set_row<std::uint8_t>(1011, c.ip0, effective_card(db_), 0);
    set_row<std::uint8_t>(1011, c.ip1, effective_card(db_), 1);
    bond(c.bonded);
    // The stored loop state carries over from case to case, so each case needs a new value, 3 to 7
    // in turn, or nothing would be pushed.
    engine(kRteLoopState, ++state);
    Supervisor s(db_, env_);
    s.pass();
    std::vector<std::pair<std::string, int>> got;
    for (const auto& call : rec().calls) {
      if (call.what == "ptp_mode" || call.what == "ntp_mode") {
        got.emplace_back(call.what, static_cast<int>(call.a));
      }
    }
    EXPECT_EQ(got, c.calls) << int(c.p0) << int(c.p1) << c.bonded;
    // The SyncE and DTI calls do not depend on the ports: they go out once even in the third case,
    // where no port gets a system mode.
    EXPECT_EQ(rec().count("se_mode"), 1u);
    EXPECT_EQ(rec().count("dti_loop"), 1u);
  }
}

TEST_F(SupervisorTest, LoopStateLeds) {
  struct Case {
    std::uint32_t state;
    std::uint8_t led13, led53;
  };
  // State 1 sets both LEDs, 5 and 9 only the first, and 3 neither. State 1 comes back at the end
  // to show that both are set again after being cleared.
  const Case cases[] = {{1, 1, 1}, {5, 1, 0}, {9, 1, 0}, {3, 0, 0}, {1, 1, 1}};
  Supervisor s(db_, env_);
  // A stored 0 makes the first case's 1 a new value, whatever the row's default is.
  set_row<std::uint8_t>(2025, 0);
  for (const Case& c : cases) {
    engine(kRteLoopState, c.state);
    s.pass();
    EXPECT_EQ(model_->led(fpga::kLed13), c.led13) << c.state;
    EXPECT_EQ(model_->led(fpga::kLed13Second), c.led53) << c.state;
  }
}

TEST_F(SupervisorTest, CurrentReference) {
  struct Case {
    std::uint32_t raw;
    std::uint8_t loop_state;
    std::uint32_t inputs[5];
    std::uint8_t stored_before;
    // A stored 7 stays only where the previous reference is kept, so the results 3, 254 and 255
    // show that the row was rewritten. The third case stores 2 to show that the kept value is not
    // a fixed one.
    std::uint8_t expected;
  };
  const Case cases[] = {
      {0x0103, 3, {1, 0, 0, 0, 0}, 7, 3},                                     // low byte taken
      {255, 4, {0, 0, 0, 0, 0}, 7, 7},                                        // holdover keeps the previous reference
      {255, 6, {0, 0, 0, 0, 0}, 2, 2},    {255, 3, {0, 1, 1, 0, 0}, 7, 254},  // inputs 0, 3 and 4 disabled
      {255, 3, {0, 0, 0, 1, 0}, 7, 255},                                      // input 3 enabled
  };
  for (const Case& c : cases) {
    // Row and engine get the same loop state, so the pass sees no loop change and the reference is
    // judged with exactly this state.
    set_row<std::uint8_t>(2025, c.loop_state);
    engine(kRteLoopState, c.loop_state);
    for (std::uint16_t i = 0; i < 5; ++i) {
      set_row<std::uint32_t>(2006, c.inputs[i], i);
    }
    set_row<std::uint8_t>(2002, c.stored_before);
    engine(kRteCurrentRef, c.raw);
    Supervisor s(db_, env_);
    s.pass();
    EXPECT_EQ(row<std::uint8_t>(2002), c.expected) << c.raw << " " << int(c.loop_state);
  }
}

TEST_F(SupervisorTest, TimeSourceByReference) {
  // One port runs PTP and the other NTP, so a single pass shows the codes sent to both, next to
  // the SyncE one.
  services(0, 2);
  struct Case {
    std::uint32_t ref;
    std::uint32_t ptp, ntp, se;
  };
  // In both cases the NTP code is the PTP code divided by 16: 0x20 gives 2 and 0x60 gives 6.
  const Case cases[] = {{0, 0x20, 2, 0x20}, {3, 0x60, 6, 0x60}};
  for (const Case& c : cases) {
    rec().clear();
    engine(kRteCurrentRef, c.ref);
    Supervisor s(db_, env_);
    s.pass();
    ASSERT_EQ(rec().count("ptp_source"), 1u);
    EXPECT_EQ(rec().of("ptp_source")[0].b, c.ptp);
    EXPECT_EQ(rec().of("ntp_source")[0].b, c.ntp);
    // The SyncE call carries no instance, so its code is recorded in a, where the PTP and NTP
    // calls have theirs in b.
    EXPECT_EQ(rec().of("se_source")[0].a, c.se);
  }
}

TEST_F(SupervisorTest, EngineReadFailureEndsThePass) {
  services(0, 0);
  engine(kRtePql, 4);
  // The reference read fails once. It comes before the PQL read, so the new PQL is not pushed in
  // this pass, but it is not lost: the next pass pushes it to both ports.
  rec().engine_fail[kRteCurrentRef] = 1;
  Supervisor s(db_, env_);
  s.pass();
  EXPECT_EQ(rec().count("ptp_pql"), 0u);
  EXPECT_EQ(refreshes, 0);
  s.pass();
  EXPECT_EQ(rec().count("ptp_pql"), 2u);
}

TEST_F(SupervisorTest, OscillatorReadyIsStored) {
  // Only the low byte is kept: 0x101 is stored as 1.
  engine(kRteOscReady, 0x101);
  Supervisor s(db_, env_);
  s.pass();
  EXPECT_EQ(row<std::uint8_t>(2031), 1);
}

class SaveTest : public SupervisorTest {
 protected:
  // A countdown like the archive's, counting the saves.
  SupervisionHooks hooks() {
    SupervisionHooks h;
    h.save_countdown_step = [this] {
      DaemonState& st = db_.state;
      // fetch_sub returns the value before the subtraction, so a countdown of 3 gives 3, 2, 1 and
      // the save comes on the third call. With no save pending the test stops early and the
      // countdown is left alone.
      if (!st.config_save_pending.load() || st.config_save_countdown.fetch_sub(1) != 1) {
        return false;
      }
      st.config_save_pending = false;
      ++saves_;
      return true;
    };
    return h;
  }
  int saves_ = 0;
};

TEST_F(SaveTest, LeapMismatchSavesInTheSamePassAndTellsTheManagementCard) {
  Supervisor s(db_, env_, hooks());
  s.pass();
  EXPECT_EQ(saves_, 0);
  // One more than the matching count is enough for a mismatch. The save in this same pass shows
  // that the leap check runs before the countdown step and leaves it a single step to go.
  model_->set_leap_count(row<std::uint32_t>(1000) - 19 + 1);
  s.pass();
  EXPECT_EQ(saves_, 1);
  std::vector<ParamPacket> to_imc;
  for (const ParamPacket& p : forwarded(0)) {
    // Other packets may go to the same card, so only parameter 117 is kept. Exactly one is
    // expected.
    if (p.id == 117) {
      to_imc.push_back(p);
    }
  }
  ASSERT_EQ(to_imc.size(), 1u);
  const ParamPacket& set = to_imc.back();
  EXPECT_EQ(set.command, SET_PARAM);
  EXPECT_EQ(set.id, 117);
  EXPECT_EQ(param_value_text(set), "1");
}

TEST_F(SaveTest, PendingSaveIsNotRearmedByTheLeapCheck) {
  db_.state.arm_config_save(60);
  // The leap count stays wrong for the whole test. If the check armed the save again with its own
  // short countdown, the save would come at pass 1 and not at pass 60.
  model_->set_leap_count(0);
  Supervisor s(db_, env_, hooks());
  passes(s, 59);
  EXPECT_EQ(saves_, 0);
  s.pass();
  EXPECT_EQ(saves_, 1);
}

TEST_F(SaveTest, RoleChangeStartsTheEngineRefreshAfterAPendingSave) {
  model_->set_status_word(fpga::kStatusActive | fpga::kStatusPeerPresent);
  // The role changes at pass 1 while this save is pending, so the refresh has to be remembered
  // until the save is done at pass 3.
  db_.state.arm_config_save(3);
  Supervisor s(db_, env_, hooks());
  s.pass();
  s.pass();
  EXPECT_EQ(refreshes, 0);
  s.pass();  // the save runs before the quiet steps of the same pass
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(logged("istate_act_rte_refresh_events, 1"));
  // The second refresh follows 90 passes after the first, at pass 93 after pass 3. The 100 passes
  // after that show that there is no third.
  passes(s, 89);
  EXPECT_EQ(refreshes, 1);
  s.pass();
  EXPECT_EQ(refreshes, 2);
  EXPECT_TRUE(logged("istate_act_rte_refresh_events, 2"));
  passes(s, 100);
  EXPECT_EQ(refreshes, 2);
  // A standby card that stays standby starts none; the peer becoming active starts one.
  model_->set_status_word(fpga::kStatusPeerPresent | fpga::kStatusPeerActive);
  s.pass();
  EXPECT_EQ(refreshes, 3);
}

TEST_F(SupervisorTest, QuietStepsWaitForUpgradeAndActions) {
  model_->set_status_word(fpga::kStatusActive | fpga::kStatusPeerPresent);
  struct Case {
    int upgrade;
    bool action;
    bool runs;
  };
  // An upgrade status of 3 or a running action holds the refresh back, while an upgrade status of
  // 1 does not.
  const Case cases[] = {{3, false, false}, {0, true, false}, {1, false, true}, {0, false, true}};
  for (const Case& c : cases) {
    refreshes = 0;
    db_.state.upgrade_status = c.upgrade;
    db_.state.action_running = c.action;
    // A new supervisor takes the active role as a change even though db_.state already holds it
    // from an earlier case, so each case can start a refresh.
    Supervisor s(db_, env_);
    s.pass();
    EXPECT_EQ(refreshes, c.runs ? 1 : 0) << c.upgrade << c.action;
  }
  db_.state.upgrade_status = 0;
  db_.state.action_running = false;
}

TEST_F(SupervisorTest, LinkSpeedPushes) {
  struct Case {
    std::uint8_t p0, p1;
    bool bonded;
    int ext;
    std::vector<int> instances;
  };
  const std::vector<Case> cases = {
      {0, 0, false, 0, {2, 3}},
      {0, 0, false, 1, {2}},  // extended mode: port 1's mark is dropped
      {0, 0, true, 0, {255}},
      {2, 0, false, 0, {3}},
  };
  for (const Case& c : cases) {
    rec().clear();
    services(c.p0, c.p1);
    bond(c.bonded);
    extended_mode = c.ext;
    Supervisor s(db_, env_);
    // Link speeds are read by the five-second check, so the first push comes at pass 5.
    passes(s, 5);
    std::vector<int> got;
    for (const auto& call : rec().of("ptp_speed")) {
      got.push_back(static_cast<int>(call.a));
    }
    EXPECT_EQ(got, c.instances);
    // These passes include the checks at 10 and 15, which find the same speeds.
    passes(s, 10);  // speeds unchanged: no more pushes
    EXPECT_EQ(rec().count("ptp_speed"), c.instances.size());
  }
  // A refused push is repeated every pass until accepted.
  rec().clear();
  bond(false);
  extended_mode = 0;
  services(0, 2);
  rec().fail["ptp_speed"] = 2;
  Supervisor s(db_, env_);
  // The calls come at passes 5, 6 and 7: two refused and one accepted. The repeats do not wait for
  // the next check at pass 10.
  passes(s, 7);
  EXPECT_EQ(rec().count("ptp_speed"), 3u);
  EXPECT_EQ(log_count("PTP_setEthLinkSpeed, 0, failed"), 2u);
}

TEST_F(SupervisorTest, BondPortChangeIsPushedAndAnnouncedByArp) {
  services(0, 0);
  bond(true);
  std::filesystem::create_directories(root_ + "/sys/class/net/bond0/bonding");
  // The temporary stream is closed at the end of the statement, so the new word is in the file
  // before the next pass reads it.
  auto active_slave = [this](const char* word) {
    std::ofstream(root_ + "/sys/class/net/bond0/bonding/active_slave") << word << "\n";
  };
  active_slave("eth3");
  model_->set_status_word(fpga::kStatusActive);
  Supervisor s(db_, env_);
  passes(s, 5);
  ASSERT_EQ(rec().count("ptp_redund"), 1u);
  EXPECT_EQ(rec().of("ptp_redund")[0].a, 255);
  // The word eth3 is reported as port 1.
  EXPECT_EQ(rec().of("ptp_redund")[0].b, 1);
  EXPECT_EQ(garps, 3);  // three passes on the active card
  active_slave("eth2");
  rec().fail["ptp_redund"] = 1;  // refused: asked again next pass
  model_->set_status_word(0);
  passes(s, 3);
  EXPECT_EQ(rec().count("ptp_redund"), 3u);
  // Two more than before, as many as the pushes since the change: the refused one and its repeat.
  EXPECT_EQ(garps, 5);  // one pass on a standby card, each time the port changed
}

TEST_F(SupervisorTest, TimeQuestionableAndIoStateFromTheManagementCard) {
  const int reply = create_socket(kParamdReplySocketPath, 5, true);
  ASSERT_GE(reply, 0);
  db_.state.reply_sock_fd = reply;
  // The replies come from this test process, so the peer check is replaced by one that accepts it.
  env_.server.card_link_peer_check = [](const plat::PeerCred&) { return true; };
  // Plays the management card: for each GET sent to card 0 it connects to the reply socket and
  // sends one response, with the id and first index copied from the request so that the two can be
  // matched.
  rec().on_forward = [](std::uint8_t card, const ParamPacket& req) {
    if (card != 0 || req.command != GET_PARAM) {
      return;
    }
    ParamPacket r;
    r.command = GET_PARAM_RESP;
    r.route = kRouteImc;
    r.id = req.id;
    r.ind1 = req.ind1;
    // Parameter 112 answers 1, and the other requests answer 4 for index 0 and 9 for index 1.
    // Different values show that each reply lands in its own imc_io_state entry.
    set_text_reply_value(r, req.id == 112 ? "1" : (req.ind1 == 0 ? "4" : "9"));
    plat::UniqueFd c = plat::unix_connect(kParamdReplySocketPath);
    std::array<std::uint8_t, kParamPacketMax> buf{};
    const std::size_t n = encode_param_packet(r, buf);
    ASSERT_TRUE(plat::send_all(c.get(), std::span<const std::uint8_t>(buf.data(), n)));
  };
  services(0, 1);
  model_->set_status_word(fpga::kStatusActive);
  Supervisor s(db_, env_);
  s.pass();
  EXPECT_EQ(db_.state.imc_io_state[0].load(), 4);
  EXPECT_EQ(db_.state.imc_io_state[1].load(), 9);
  ASSERT_EQ(rec().count("ptp_tq"), 1u);
  // Only port 0 runs the PTP grandmaster here, so the one push goes to instance 2. The answer is
  // also stored in row 1133, and the second pass finds it unchanged.
  EXPECT_EQ(rec().of("ptp_tq")[0].a, 2);
  EXPECT_EQ(row<std::uint8_t>(1133), 1);
  s.pass();
  EXPECT_EQ(rec().count("ptp_tq"), 1u);
  ::close(reply);
}

TEST_F(SupervisorTest, ManagementCardThatNeverAnswersCostsOnlyItsSteps) {
  // The reply socket exists but nobody connects to it, so both requests end without a response.
  const int reply = create_socket(kParamdReplySocketPath, 5, true);
  ASSERT_GE(reply, 0);
  db_.state.reply_sock_fd = reply;
  model_->set_status_word(fpga::kStatusActive);
  // A new loop state gives the pass something to push, and its log line proves that the pass went
  // on after the two missing replies.
  engine(kRteLoopState, 4);
  Supervisor s(db_, env_);
  s.pass();
  EXPECT_TRUE(logged("get_param_from_peer: id= 92 no response"));
  EXPECT_TRUE(logged("get_param_from_peer: id= 112 no response"));
  EXPECT_TRUE(logged("Update daemon loop state 4"));
  ::close(reply);
}

TEST_F(SupervisorTest, LedSelfTest) {
  struct Case {
    bool active;
    std::uint8_t led15;
  };
  for (const Case& c : {Case{true, 3}, Case{false, 0}}) {
    model_->reset_counts();
    // The self test runs without a pass, so the role is set directly in the state it reads.
    db_.state.card_active = c.active;
    const std::int64_t start = plat::mono_ms();
    led_self_test(db_, db_.state.fpga_fd.load());
    EXPECT_EQ(plat::mono_ms() - start, 6000);  // virtual time
    // Each LED gets 12 requests within the 6000 ms and ends at 0.
    for (unsigned req : {11u, 12u, 13u, 14u}) {
      EXPECT_EQ(model_->request_count(req), 12u) << req;
      EXPECT_EQ(model_->led(req), 0) << req;
    }
    // The active card makes one more request for this LED and leaves it at 3, while a standby card
    // leaves it at 0.
    EXPECT_EQ(model_->request_count(15), c.active ? 13u : 12u);
    EXPECT_EQ(model_->led(15), c.led15);
    EXPECT_EQ(model_->request_count(fpga::kLedTest), 2u);
    EXPECT_EQ(model_->led(fpga::kLedTest), 0);
    EXPECT_EQ(model_->request_count(fpga::kLed40), 1u);
  }
  led_self_test(db_, -1);  // nothing for a closed device
}

}  // namespace
