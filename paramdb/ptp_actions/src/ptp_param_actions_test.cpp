// The PTP parameter actions against fake grandmasters: the settings pushed at once (exact request
// bytes), those that restart the port's service, the DSCP pair, the per-card timescale and dither,
// the active packet engine, the port state, the client limit and the profile with its presets.
#include <functional>

#include "kit/log_capture.h"
#include "paramdb/records.h"
#include "ptp_actions_fixture.h"

namespace paramdb::testing {
namespace {

// ---- settings the daemon takes at once ----

struct DirectCase {
  // Selects both the action to run and, through find_param(), the width in which the value is
  // passed.
  std::uint16_t id;
  // Held in 32 bits for every row; act_stored() narrows it before the action sees it.
  std::uint32_t value;  // in the row's stored type
  // The value appears in hexadecimal with the high byte first: 77 is 4D, and 300 in a four-byte
  // row is 00 00 01 2C.
  const char* request;  // to instance 2, port 0 of card index 0
};

// clang-format off
constexpr DirectCase kDirectCases[] = {
    {1026, 77,  "7 4D 00"},             // PTP_setPriority1
    {1027, 200, "8 C8 00"},             // PTP_setPriority2
    {1038, 0,   "3 00 00"},             // PTP_AutoNegotiationEnable
    {1098, 64,  "10 40 00"},            // PTP_setTTLValue
    {1099, 5,   "48 05 00"},            // PTP_setMulticastAnnounceTimeout
    {1101, 1,   "49 01 00"},            // PTP_setPtpMgmtAddrMode
    {1106, 300, "50 00 00 01 2C"},      // PTP_setMcastClientListTimeout
    {1154, 80,  "56 00 02 50 00"},      // PTP_setClientAlarmThreashold
    {1163, 500, "65 00 00 01 F4"},      // PTP_setLeaseExtension
    {1167, 1,   "62 01"},               // PTP_setIfaceRateTLVEnable
};
// clang-format on

// Runs an action with the value in the row's stored width.
int act_stored(const std::function<int(const void*)>& run, std::uint16_t id, std::uint32_t value) {
  // The result is dereferenced without a check, so the id has to be one that find_param() knows.
  const ParamDescriptor* row = find_param(id);
  // The action reads through a void pointer, so it needs an object of the right width. Passing the
  // address of the 32-bit value for a one-byte row would pick the wrong byte on a big-endian
  // machine.
  const std::uint8_t b = static_cast<std::uint8_t>(value);
  const std::uint16_t h = static_cast<std::uint16_t>(value);
  switch (param_element_size(*row)) {
    case 1:
      return run(&b);
    case 2:
      return run(&h);
    // Every width other than one or two bytes is passed as the full 32 bits.
    default:
      return run(&value);
  }
}

// The table is run twice, first against a daemon that accepts and then against one that refuses,
// so each action is shown to send its request and to report a failure.
TEST_F(PtpActionsTest, DirectCallsSendTheValueToThePortsDaemon) {
  for (const DirectCase& d : kDirectCases) {
    SCOPED_TRACE(d.id);
    // Emptied for each case, because the comparison below expects exactly one request.
    clear_sent();
    EXPECT_EQ(act_stored([&](const void* v) { return act(d.id, 0, 0, 0, v); }, d.id, d.value), 0);
    // The prefix is the library's port number: database port 0 is instance 2.
    EXPECT_EQ(sent_all(), Sent{std::string("2: ") + d.request});
  }
  // A daemon that refuses makes each of them fail, so the SET is not stored.
  fail(gm2_);
  for (const DirectCase& d : kDirectCases) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(act_stored([&](const void* v) { return act(d.id, 0, 0, 0, v); }, d.id, d.value), -1);
  }
}

// Port 1 is tried before the card is bonded, since afterwards its failure would no longer be
// logged under a port number.
TEST_F(PtpActionsTest, InterfaceRateTlvLogsItsFailureByPortOrBond) {
  kit::LogCapture log;
  // Instance 3 serves port 1 and instance 255 the bonded card, so both paths through the action
  // meet a refusal.
  fail(gm3_);
  fail(gm255_);
  EXPECT_EQ(act_value<std::uint8_t>(1167, 0, 1, 0, 1), -1);
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1167, 0, 0, 0, 1), -1);
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "PTP_getIfaceRateTLVEnable, 1, failed"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "PTP_getIfaceRateTLVEnable, bond, failed"), texts.end());
}

TEST_F(PtpActionsTest, LoadThresholdWaitsForTheStartupLoad) {
  // Any nonzero value counts as loading. The result alone would prove little, since a delivered
  // setting also gives 0; the empty request list shows that the action held back.
  db_.state.startup_loading = 1;
  EXPECT_EQ(act_value<std::uint8_t>(1154, 0, 0, 0, 50), 0);
  EXPECT_TRUE(sent_all().empty());
}

// ---- DSCP ----

TEST_F(PtpActionsTest, DscpGoesShiftedAndOnlyWhileSwitchedOn) {
  // The DSCP alone, while its state is off: stored, not sent.
  EXPECT_EQ(act_value<std::uint8_t>(1029, 0, 0, 0, 46), 0);
  EXPECT_TRUE(sent_all().empty());
  // Switched on: the stored DSCP in the upper six bits; off: 0.
  set<std::uint8_t>(1029, 0, 0, 0, 10);
  // The action takes the 10 from the DSCP row, not from its argument, which is only the switch.
  EXPECT_EQ(act_value<std::uint8_t>(1030, 0, 0, 0, 1), 0);
  EXPECT_EQ(act_value<std::uint8_t>(1030, 0, 0, 0, 0), 0);
  // The action does not store its own switch, so the test has to set the row before the DSCP
  // action can find it on.
  set<std::uint8_t>(1030, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1029, 0, 0, 0, 63), 0);
  // 10 times 4 is 40, or 28 in hexadecimal; switching off sends 0; 63 times 4 is 252, or FC. The
  // unsent 46 from the start does not appear.
  EXPECT_EQ(sent(gm2_), (Sent{"4 28 00", "4 00 00", "4 FC 00"}));
}

// ---- restarts ----

struct RestartCase {
  const char* what;
  std::uint16_t id;
  // As the table uses it, 0 is the grandmaster, 1 the probe and 2 an NTP port.
  std::uint8_t service;
  // The index into the preset table. The cases treat 0, 3 and 6 as unicast and 1, 2, 4 and 5 as
  // multicast.
  std::uint8_t profile;
  std::uint8_t vlan_mode;
  std::uint16_t value;  // the VLAN id for 1034 and 1160, else any value of the row
  int result;
  // Kept apart from the result because 0 stands for both a restart and a setting that needs none.
  bool restarted;
};

// Port 0 carries VLAN 100.
// clang-format off
constexpr RestartCase kRestartCases[] = {
    {"clock id",                         1025, 0, 0, 0, 0,   0, true},
    {"domain",                           1028, 0, 0, 0, 4,   0, true},
    {"two step",                         1097, 0, 0, 0, 1,   0, true},
    {"alternate master",                 1103, 0, 0, 0, 1,   0, true},
    {"G.8275.1 multicast address",       1149, 0, 0, 0, 2,   0, true},
    {"G.8275.1 local priority",          1150, 0, 0, 0, 9,   0, true},
    {"domain on an NTP port",            1028, 2, 0, 0, 4,   0, false},
    {"probe monitor state, probe port",  1156, 1, 0, 0, 1,   0, true},
    {"probe monitor on a grandmaster",   1157, 0, 0, 0, 5,   0, false},
    {"padded frame, unicast",            1158, 0, 3, 0, 1,   0, true},
    {"padded frame, multicast",          1158, 0, 1, 0, 1,   0, false},
    {"reflector timeout, G.8275.2",      1159, 0, 6, 0, 90,  0, true},
    {"reflector announce, multicast",    1161, 0, 4, 0, 0,   0, false},
    {"reflector sync-delay, unicast",    1162, 0, 0, 0, 0,   0, true},
    {"reflector VLAN carried",           1160, 0, 0, 1, 100, 0, true},
    {"reflector VLAN not carried",       1160, 0, 0, 1, 101, -3, false},
    {"reflector VLAN, VLAN mode off",    1160, 0, 0, 0, 101, 0, false},
    {"reflector VLAN, multicast",        1160, 0, 5, 1, 101, 0, false},
    {"multicast VLAN carried",           1034, 0, 1, 1, 100, 0, true},
    {"multicast VLAN not carried",       1034, 0, 2, 1, 7,   -3, false},
    {"multicast VLAN, unicast profile",  1034, 0, 0, 1, 7,   0, false},
    {"multicast VLAN, VLAN mode off",    1034, 0, 1, 0, 7,   0, false},
    {"multicast VLAN on an NTP port",    1034, 2, 1, 1, 7,   0, false},
};
// clang-format on

TEST_F(PtpActionsTest, RestartActionsRestartThePortsService) {
  // The VLAN record gets its id here, and the row below is set to 1 at the same index. Together
  // they make VLAN 100 count as carried by port 0.
  VlanRecord* vlan = param_element_as<VlanRecord>(db_, 1012, 0, 0, 0);
  ASSERT_NE(vlan, nullptr);
  vlan->vlan_id = 100;
  set<std::uint8_t>(1015, 0, 0, 0, 1);
  for (const RestartCase& r : kRestartCases) {
    SCOPED_TRACE(r.what);
    // All three conditions are written for every case, so none depends on what the case before it
    // left behind.
    set<std::uint8_t>(1075, 0, 0, 0, r.service);
    set<std::uint8_t>(1024, 0, 0, 0, r.profile);
    set<std::uint8_t>(1009, 0, 0, 0, r.vlan_mode);
    restarts_.clear();
    const char clock_id[] = "00:11:22:FF:FE:33:44:55";
    // The clock id is text, so it is passed directly; act_stored() would hand the action a number.
    const int rc = r.id == 1025 ? act(r.id, 0, 0, 0, clock_id)
                                : act_stored([&](const void* v) { return act(r.id, 0, 0, 0, v); }, r.id, r.value);
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(restarts_.size(), r.restarted ? 1u : 0u);
  }
  // Checked over the whole table: a restart action leaves the new value to the restarted service
  // and sends the running daemon nothing.
  EXPECT_TRUE(sent_all().empty());
  // A bonded card restarts through port 0's rows only; the other card's rows are stored.
  set<std::uint8_t>(1075, 0, 0, 0, 0);
  // Bonding takes effect for the calls below: port 1's row and the other card's row must both give
  // 0 without a restart.
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  restarts_.clear();
  EXPECT_EQ(act_value<std::uint8_t>(1028, 0, 1, 0, 4), 0);
  EXPECT_EQ(act_value<std::uint8_t>(1028, 1, 0, 0, 4), 0);
  EXPECT_TRUE(restarts_.empty());
  // The same value through port 0's row does restart, which shows that the two calls before it
  // were held back by their indexes and not by the setup.
  EXPECT_EQ(act_value<std::uint8_t>(1028, 0, 0, 0, 4), 0);
  EXPECT_EQ(restarts_, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 0}}));
}

// ---- per-card settings ----

TEST_F(PtpActionsTest, TimescaleAutomaticTellsOnlyTheTimeOfDayDaemon) {
  // Starts at 1 so that a stray write of 0 would show.
  set<std::uint8_t>(1060, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 0), 0);
  // The fake records each argument; 1 hands the choice to the time-of-day daemon.
  EXPECT_EQ(auto_timescale_, std::vector<int>{1});
  EXPECT_EQ(get<std::uint8_t>(1060, 0, 0), 1) << "the current timescale stays";
  EXPECT_TRUE(sent_all().empty());
  auto_timescale_result_ = -1;
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 0), -1);
}

TEST_F(PtpActionsTest, TimescaleSetsTheCurrentOneAndTellsEachUpGrandmaster) {
  // Port 1 is down: only port 0's daemon hears.
  set<std::uint8_t>(1011, 0, 1, 0, 0);
  // Any choice other than 0 and 1 becomes current timescale 0, which is why 2 is stored and sent
  // as 0.
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 2), 0);
  EXPECT_EQ(auto_timescale_, std::vector<int>{0});
  EXPECT_EQ(get<std::uint8_t>(1060, 0, 0), 0);
  EXPECT_EQ(sent_all(), (Sent{"2: 12 00 00"}));
  // ARB to both; port 0's failure ends it before port 1.
  set<std::uint8_t>(1011, 0, 1, 0, 1);
  clear_sent();
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 1), 0);
  EXPECT_EQ(get<std::uint8_t>(1060, 0, 0), 1);
  EXPECT_EQ(sent_all(), (Sent{"2: 12 01 00", "3: 12 01 00"}));
  fail(gm2_);
  clear_sent();
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 1), -1);
  // The list was cleared just before, so it being empty means that port 1 was not called after
  // port 0 failed.
  EXPECT_TRUE(sent(gm3_).empty());
  // Bonded: once to bond0, only while port 0 runs the grandmaster.
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  // Instance 2 still refuses, yet the result is 0, because a bonded card is addressed only through
  // instance 255.
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 2), 0);
  EXPECT_EQ(sent(gm255_), (Sent{"12 00 00"}));
  set<std::uint8_t>(1075, 0, 0, 0, 2);
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 2), 0);
  // Still the one earlier request: with port 0 on another service the call gives 0 and sends
  // nothing.
  EXPECT_EQ(sent(gm255_), (Sent{"12 00 00"}));
  // A failed choice of the time-of-day daemon ends it before anything else.
  auto_timescale_result_ = -1;
  // Choice 2 would store 0, so finding 1 afterwards proves that the action ended before the store.
  set<std::uint8_t>(1060, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1021, 0, 0, 0, 2), -1);
  EXPECT_EQ(get<std::uint8_t>(1060, 0, 0), 1);
}

TEST_F(PtpActionsTest, CurrentTimescaleTriesBothPortsOfTheEffectiveCard) {
  fail(gm2_);
  // The indexes name the other card, but the action works on the effective one, so its daemons are
  // called and port 0's refusal becomes the result.
  EXPECT_EQ(act_value<std::uint8_t>(1060, 1, 1, 0, 1), -1);
  EXPECT_EQ(sent(gm3_), (Sent{"12 01 00"})) << "port 1 is told although port 0 failed";
  db_.state.services_settling = true;
  EXPECT_EQ(act_value<std::uint8_t>(1060, 0, 0, 0, 1), -1);
  // The list has not grown, so the action stopped before any call while services were settling.
  EXPECT_EQ(sent(gm3_), (Sent{"12 01 00"}));
  db_.state.services_settling = false;
  // A running restore gives 0 where settling gave -1; in neither case is a request sent.
  db_.state.restore_running = true;
  EXPECT_EQ(act_value<std::uint8_t>(1060, 0, 0, 0, 1), 0);
  EXPECT_EQ(sent(gm3_), (Sent{"12 01 00"}));
}

TEST_F(PtpActionsTest, DitherToEachGrandmasterPortOfTheCard) {
  // Port 1 is moved to another service, so only instance 2 is left to hear of the dither.
  set<std::uint8_t>(1075, 0, 1, 0, 2);
  EXPECT_EQ(act_value<std::uint8_t>(1088, 0, 0, 0, 1), 0);
  EXPECT_EQ(act_value<std::uint8_t>(1088, 1, 0, 0, 1), 0) << "the other card's row";
  // One request for two calls: the one through the other card's row was accepted without being
  // sent.
  EXPECT_EQ(sent_all(), (Sent{"2: 41 01 00"}));
}

TEST_F(PtpActionsTest, ActivePacketEngineOnlyOnABondedGrandmaster) {
  // The card starts unbonded, which is the one case that gives -3.
  EXPECT_EQ(act_value<std::uint8_t>(1058, 0, 0, 0, 1), -3);
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  // On a bonded card that runs no grandmaster the setting is accepted but goes nowhere.
  set<std::uint8_t>(1075, 0, 0, 0, 2);
  EXPECT_EQ(act_value<std::uint8_t>(1058, 0, 0, 0, 1), 0);
  EXPECT_TRUE(sent_all().empty());
  set<std::uint8_t>(1075, 0, 0, 0, 0);
  db_.state.services_settling = true;
  EXPECT_EQ(act_value<std::uint8_t>(1058, 0, 0, 0, 1), -1);
  db_.state.services_settling = false;
  EXPECT_EQ(act_value<std::uint8_t>(1058, 1, 1, 0, 1), 0) << "the indexes are ignored";
  EXPECT_EQ(sent_all(), (Sent{"255: 31 00 01"}));
  fail(gm255_);
  // The daemon's negative result comes back as it is.
  EXPECT_EQ(act_value<std::uint8_t>(1058, 0, 0, 0, 0), -1);
}

// ---- state, clients, profiles ----

TEST_F(PtpActionsTest, PtpStateEnablesByRestartAndDisablesTheRunningPort) {
  EXPECT_EQ(act_value<std::uint8_t>(1022, 0, 0, 0, 1), 0);
  // Enabling shows up as a restart and not as a request.
  EXPECT_EQ(restarts_.size(), 1u);
  EXPECT_TRUE(sent_all().empty());
  // Disabling port 1 goes to instance 3 as a request, and the restart count stays at 1.
  EXPECT_EQ(act_value<std::uint8_t>(1022, 0, 1, 0, 0), 0);
  EXPECT_EQ(sent_all(), (Sent{"3: 1 00 00"}));
  // A port that is down has nothing to disable.
  set<std::uint8_t>(1011, 0, 0, 0, 0);
  EXPECT_EQ(act_value<std::uint8_t>(1022, 0, 0, 0, 0), 0);
  // The port that is down got neither a restart nor a request, although the action returned 0.
  EXPECT_EQ(restarts_.size(), 1u);
  fail(gm3_);
  EXPECT_EQ(act_value<std::uint8_t>(1022, 0, 1, 0, 0), -1);
}

TEST_F(PtpActionsTest, MaxClientsSetsTheCeilingStoresAndRestarts) {
  kit::LogCapture log;
  EXPECT_EQ(act_value<std::uint32_t>(1023, 0, 1, 0, 1200), 0);
  // The ceiling is the fixed 1500 outside extended mode, not the 1200 being set.
  EXPECT_EQ(ceiling_, 1500u);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 1), 1200u) << "stored before the restart chooses the build";
  EXPECT_EQ(restarts_, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 1}}));
  // Extended mode: 1000 exactly.
  extended_ = 1;
  EXPECT_EQ(act_value<std::uint32_t>(1023, 0, 0, 0, 900), -6);
  // The ceiling moves to 1000 although the value was refused, since it is set before the value is
  // judged.
  EXPECT_EQ(ceiling_, 1000u);
  // 500 is what the row held before the test, so the refused 900 was not stored.
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 0), 500u);
  EXPECT_EQ(act_value<std::uint32_t>(1023, 0, 0, 0, 1000), 0);
  // Port 1's restart and the one for the accepted 1000; the refusal caused none.
  EXPECT_EQ(restarts_.size(), 2u);
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "max_ptp_client_limits, 1500, old=500"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "not allow set in extended mode, 1000 fixed"), texts.end());
}

struct PresetCase {
  // A column that the profile leaves alone repeats the starting value. Profiles 0 and 6 show the
  // difference for the multicast announce interval: 0 raises -4 to -3, and 6 keeps -4.
  std::uint8_t profile;
  int domain, announce_limit, sync_limit, delay_limit, mcast_announce, mcast_sync, mcast_delay, priority, timescale;
};
// What each profile leaves in the dependent rows, from: domain 9, limits 2/3/4, multicast
// announce -4, sync 5, delay 6, priorities 99, timescale 2.
// clang-format off
constexpr PresetCase kPresetCases[] = {
    {0, 0,  -3, -7, -7, -3, 5,  6,  99,  2},
    {1, 0,  -3, -7, -7, 1,  -1, -7, 99,  2},
    {2, 0,  -3, -7, -7, 1,  -6, -7, 99,  2},
    {3, 4,  -3, -7, -7, -3, 5,  6,  99,  2},
    {4, 0,  -3, -7, -7, 1,  -6, -6, 99,  2},
    {5, 24, -3, -7, -7, -3, -4, -4, 128, 0},
    {6, 44, -3, -7, -7, -4, 5,  6,  128, 0},
};
// clang-format on

TEST_F(PtpActionsTest, ProfilePresetsEvenOnAnNtpPort) {
  // A port on NTP receives the presets without the store and restart that would follow on a
  // grandmaster. Using port 1 also shows that the timescale is written under port 0.
  set<std::uint8_t>(1075, 0, 1, 0, 2);
  for (const PresetCase& p : kPresetCases) {
    SCOPED_TRACE(int(p.profile));
    // Every dependent row is reset on each pass, because the profile before it has overwritten
    // some of them.
    set<std::uint8_t>(1028, 0, 1, 0, 9);
    set<std::int8_t>(1032, 0, 1, 0, 2);
    set<std::int8_t>(1031, 0, 1, 0, 3);
    set<std::int8_t>(1033, 0, 1, 0, 4);
    // Below -3, so that profiles which raise the interval differ from those which keep it.
    set<std::int8_t>(1036, 0, 1, 0, -4);
    set<std::int8_t>(1035, 0, 1, 0, 5);
    set<std::int8_t>(1037, 0, 1, 0, 6);
    set<std::uint8_t>(1026, 0, 1, 0, 99);
    set<std::uint8_t>(1027, 0, 1, 0, 99);
    set<std::uint8_t>(1021, 0, 0, 0, 2);
    EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 1, 0, p.profile), 0);
    EXPECT_EQ(get<std::uint8_t>(1028, 0, 1), p.domain);
    EXPECT_EQ(get<std::int8_t>(1032, 0, 1), p.announce_limit);
    EXPECT_EQ(get<std::int8_t>(1031, 0, 1), p.sync_limit);
    EXPECT_EQ(get<std::int8_t>(1033, 0, 1), p.delay_limit);
    EXPECT_EQ(get<std::int8_t>(1036, 0, 1), p.mcast_announce);
    EXPECT_EQ(get<std::int8_t>(1035, 0, 1), p.mcast_sync);
    EXPECT_EQ(get<std::int8_t>(1037, 0, 1), p.mcast_delay);
    EXPECT_EQ(get<std::uint8_t>(1026, 0, 1), p.priority);
    EXPECT_EQ(get<std::uint8_t>(1027, 0, 1), p.priority);
    EXPECT_EQ(get<std::uint8_t>(1021, 0, 0), p.timescale);
    // Port 0 and the other card keep theirs.
    EXPECT_EQ(get<std::uint8_t>(1026, 0, 0), 128);
    // Priority rows are compared because profiles 5 and 6 write them; 128 is the value these rows
    // start with.
    EXPECT_EQ(get<std::uint8_t>(1026, 1, 1), 128);
  }
  EXPECT_TRUE(restarts_.empty()) << "an NTP port is not restarted";
  EXPECT_EQ(get<std::uint8_t>(1024, 0, 1), 0) << "the dispatcher stores the profile itself";
  // A multicast announce interval at -3 or above stays with a unicast profile.
  set<std::int8_t>(1036, 0, 1, 0, -2);
  // With the same profile that raised -4 above, -2 must come through unchanged.
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 1, 0, 0), 0);
  EXPECT_EQ(get<std::int8_t>(1036, 0, 1), -2);
}

TEST_F(PtpActionsTest, ProfileOnAGrandmasterPortIsStoredAndRestarts) {
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 0, 0, 5), 0);
  // Here the action stores the profile itself, ahead of the restart, unlike on the NTP port.
  EXPECT_EQ(get<std::uint8_t>(1024, 0, 0), 5);
  EXPECT_EQ(restarts_, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 0}}));
  // The other card's rows: stored by the dispatcher, no presets.
  EXPECT_EQ(act_value<std::uint8_t>(1024, 1, 0, 0, 5), 0);
  // Profile 5 would have set domain 24, so 0 shows that the other card's presets were not written.
  EXPECT_EQ(get<std::uint8_t>(1028, 1, 0), 0);
  EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(PtpActionsTest, ProfileRefusals) {
  // IP-Default and IP-Hybrid are not for an IPv6 port.
  ip_version_[0] = 1;
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 0, 0, 1), -2);
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 0, 0, 2), -2);
  EXPECT_EQ(get<std::uint8_t>(1028, 0, 0), 0) << "no presets written";
  ip_version_[0] = 0;
  // With VLANs the multicast VLAN must be set and carried by the port.
  set<std::uint8_t>(1009, 0, 0, 0, 1);
  // VLAN mode is on and no multicast VLAN is set yet, so the stored id of 0 refuses the profile.
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 0, 0, 1), -3);
  set<std::uint16_t>(1034, 0, 0, 0, 100);
  // The id is now set, but the port carries no such VLAN, so the second half of the check refuses
  // it.
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 0, 0, 1), -3);
  // Index 3 instead of 0, so the lookup has to go past the first entries to find the VLAN.
  VlanRecord* vlan = param_element_as<VlanRecord>(db_, 1012, 0, 0, 3);
  ASSERT_NE(vlan, nullptr);
  vlan->vlan_id = 100;
  set<std::uint8_t>(1015, 0, 0, 3, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1024, 0, 0, 0, 1), 0);
  // Only the accepted profile restarted the service; none of the refusals did.
  EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(PtpActionsTest, ActiveProbeProfile) {
  kit::LogCapture log;
  // The port still runs the grandmaster here, so the refusal does not depend on the probe being
  // active.
  EXPECT_EQ(act_value<std::uint8_t>(1102, 0, 0, 0, 2), -2);
  set<std::uint8_t>(1177, 0, 0, 0, 1);
  // Value 1 is refused because of the stored IP version set just above, while the 4 below passes
  // with the same version.
  EXPECT_EQ(act_value<std::uint8_t>(1102, 0, 0, 0, 1), -2);
  EXPECT_EQ(act_value<std::uint8_t>(1102, 0, 0, 0, 4), 0) << "a grandmaster port only stores it";
  EXPECT_TRUE(restarts_.empty());
  // On a port that runs the probe the same value is stored by the action and restarts the service.
  set<std::uint8_t>(1075, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1102, 0, 0, 0, 4), 0);
  EXPECT_EQ(get<std::uint8_t>(1102, 0, 0), 4);
  EXPECT_EQ(restarts_.size(), 1u);
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "istate_act_ptp_active_probe_profile, hybrid, not support"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "istate_act_ptp_active_probe_profile, default, not support"),
            texts.end());
}

// ---- debug traces ----

TEST_F(PtpActionsTest, DebugModeTracesOnEntryOrAfterTheCall) {
  // Bonded so that the active packet engine action reaches its daemon call; its trace is printed
  // only after that.
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  ::testing::internal::CaptureStdout();
  // Runs before debug mode is switched on and must leave no line in the captured output.
  EXPECT_EQ(act_value<std::uint8_t>(1026, 0, 0, 0, 77), 0);
  db_.state.debug_mode = true;
  EXPECT_EQ(act_value<std::uint8_t>(1026, 1, 0, 0, 77), 0) << "traced although the card does not act";
  EXPECT_EQ(act_value<std::uint32_t>(1023, 1, 0, 0, 1200), 0);
  // Also on the card that does not act: the text is traced and nothing is restarted.
  EXPECT_EQ(act(1025, 1, 0, 0, "00:11:22:FF:FE:33:44:55"), 0);
  EXPECT_EQ(act_value<std::uint8_t>(1058, 0, 0, 0, 1), 0);
  // The whole output is compared, so a missing line, an extra one or a changed order fails the
  // test.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "istate_act_ptp_priority1: val= 77\n"
            "istate_act_ptp_max_clients: val= 1200\n"
            "istate_act_ptp_clockid: val= 00:11:22:FF:FE:33:44:55\n"
            "istate_act_active_packet_engine: ret= 0\n");
}

}  // namespace
}  // namespace paramdb::testing
