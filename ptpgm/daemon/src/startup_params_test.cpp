/*
 * Runs the daemon's start-up against doubles of its parameters, FPGA, alarms, identity memory and
 * packet engine, then checks the return codes, the stack's settings and the recorded calls. Most
 * tests go the same way: fill the rig, call PreParam, and where the engine or the static clients
 * matter call PostParam after it. Parameters have to be in place before PreParam, which reads them
 * and leaves its results in the shell, the state and the stack. The stack is reached through free
 * functions and so is shared by successive rigs, which is why table-driven tests build a new rig
 * for each case and run a full start before they look at it.
 */
#include "ptpgm/startup_params.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fpga.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/recording_daemon_links.h"
#include "ptpgm/testing/startup_rig.h"
#include "ptpgm/testing/table_params.h"
#include "ptpnet/port_itf.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

using testing::FakeAlarms;
using testing::FakeEnv;
using testing::RecordingDaemonLinks;
using testing::TableParams;

// A second of 2026-12-14 on the hardware clock (PTP timescale) at the given UTC hour.
std::uint32_t hardwareSecondsAt(int utcHour, long leapSeconds) {
  // Hour 10 with 37 leap seconds gives 1796601600 + 36000 + 37 = 1796637637, which still fits 32
  // unsigned bits. The base is midnight UTC, so the hour alone decides the time of day.
  return static_cast<std::uint32_t>(1796601600L + utcHour * 3600L + leapSeconds);
}

// One IPv6 daemon's start-up with doubles of everything around it; the FPGA's time status and
// time of day as the test sets them.
struct Rig : testing::StartupRig<IfaceTable, StartupParams> {
  Rig() {
    // The handler captures the rig itself, so values a test assigns after construction are seen at
    // the next request. The rig must therefore stay at its address, as it does behind the
    // fixture's pointer.
    fake.fpga.handler = [this](unsigned req, void* arg) {
      // With failTimeStatus set, the request matches neither branch and ends in the -1 below, as
      // an unknown request does.
      if (req == plat::fpga::kTimeStatus && !failTimeStatus) {
        *static_cast<std::uint32_t*>(arg) = timeStatus;
        return 0;
      }
      if (req == plat::fpga::kTimeOfDay) {
        *static_cast<plat::fpga::TimeOfDay*>(arg) = {hardwareSeconds, 0};
        return 0;
      }
      return -1;
    };
  }

  // Offset valid, no leap second pending; LeapSecond shows what the other bits change.
  std::uint32_t timeStatus = 0x20;
  bool failTimeStatus = false;
  // Ten o'clock lies before noon UTC, so a test that only sets a leap bit would see no leap flag
  // yet.
  std::uint32_t hardwareSeconds = hardwareSecondsAt(10, 37);
};

// Owns one rig at a time. Anything set on the rig is lost at fresh(), so table-driven tests call
// it first and configure afterwards.
class StartupParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { r.reset(); }
  void fresh() {
    // The old rig goes first: assignment alone would construct the new one while the old still
    // exists, and the two would overlap on the stack's global state.
    r.reset();
    r = std::make_unique<Rig>();
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> raised() const { return r->raised(); }
  std::vector<std::string> injected() const { return r->injected(); }
  // A static client row: on, with an address, the row's clock identity and a VLAN.
  void staticClient(int row, const std::string& address, const std::string& vlan = "0", int engine = 0) {
    // The row becomes the last digit of the identity, so row 3 gives 00:11:22:FF:FE:00:00:03. Rows
    // must stay within 0 to 9; row 10 would make a last field of three digits.
    r->staticClient(row, address, "00:11:22:FF:FE:00:00:0" + std::to_string(row), vlan, engine);
  }

  std::unique_ptr<Rig> r;
};

// Parameter sets that start the daemon, and those that keep it from starting.
TEST_F(StartupParamsTest, ParameterSets) {
  struct Setting {
    int id;
    const char* value;
  };
  // Several cases sit on both sides of a limit: profile 6 takes domains 44 to 63 and refuses 43
  // and 64, profile 3 takes 4 and refuses 3, and the load threshold starts at 10. The priority
  // case sets domain 44 as well, so that the priority alone can cause the refusal.
  const struct Case {
    const char* what;
    // Applied over the rig's defaults, which start successfully by themselves; an empty list is
    // that plain configuration.
    std::vector<Setting> settings;
    int result;
    // Compared exactly, so an empty text also demands that nothing is written to stderr.
    const char* stderrText;
  } cases[] = {
      {"the plain configuration", {}, 0, ""},
      {"profile IP-Default", {{kParamProfile, "1"}}, -1, ""},
      {"profile 99", {{kParamProfile, "99"}}, 0, ""},
      {"profile 6, domain 43", {{kParamProfile, "6"}, {kParamDomain, "43"}}, -1, ""},
      {"profile 6, domain 44", {{kParamProfile, "6"}, {kParamDomain, "44"}}, 0, ""},
      {"profile 6, domain 63", {{kParamProfile, "6"}, {kParamDomain, "63"}}, 0, ""},
      {"profile 6, domain 64", {{kParamProfile, "6"}, {kParamDomain, "64"}}, -1, ""},
      {"profile 6, priority 1 of 127", {{kParamProfile, "6"}, {kParamDomain, "44"}, {kParamPriority1, "127"}}, -1, ""},
      {"profile 3, domain 3", {{kParamProfile, "3"}, {kParamDomain, "3"}}, -1, ""},
      {"profile 3, domain 4", {{kParamProfile, "3"}, {kParamDomain, "4"}}, 0, ""},
      {"clock identity of seven fields", {{kParamClockId, "FF:FF:FF:FF:FF:FF:FF"}}, -1, ""},
      {"load threshold 9", {{kParamLoadThreshold, "9"}}, -1, ""},
      {"load threshold 10", {{kParamLoadThreshold, "10"}}, 0, ""},
      {"oscillator type 3", {{kParamOscillatorType, "3"}}, -1, ""},
      {"oscillator type 2", {{kParamOscillatorType, "2"}}, 0, ""},
      {"bonded in extended mode",
       {{kParamPtpPort, "255"}, {kParamExtendedMode, "1"}},
       -1,
       "PTP: Error invalid case, Engine Extended mode and Bonding enabled! \n"},
      {"bonded", {{kParamPtpPort, "255"}}, -1, "PTP: Getting ethernet interface mac failed...\n"},
      {"the port's IP state off", {{kParamIpState, "0"}}, -1, "PTP: Getting ethernet interface mac failed...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    for (const Setting& s : c.settings) {
      r->params.set(s.id, s.value);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r->startup->PreParam(), c.result);
    // Fetching the text also ends the capture, which has to happen before the next case begins
    // one: only one stderr capture can be active.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
  }
}

// One read fails per case while everything else would start. Two of the failures also leave a
// message on stderr; the others show only in the return value.
TEST_F(StartupParamsTest, ReadFailures) {
  const struct {
    int id;
    const char* stderrText;
  } cases[] = {
      {kParamEffectiveCard, "PTP: First IState Parameter failed...\n"},
      {kParamRteLoopState, "PTP: RTE Loop parameter failed...\n"},
      {kParamProfile, ""},
      {kParamIpv6Config, ""},
      {kParamLeapSeconds, ""},
      {kParamOverrideState, ""},
      {kParamOverrideItems, ""},
      {kParamRateTlv, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fresh();
    r->params.fail(c.id);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r->startup->PreParam(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
  }
  fresh();
  // The time status comes from the FPGA and not from a parameter, so this failure cannot be a row
  // of the table.
  r->failTimeStatus = true;
  EXPECT_EQ(r->startup->PreParam(), -1);
}

TEST_F(StartupParamsTest, InstanceStandbyAndReflector) {
  const struct {
    const char* what;
    std::uint16_t engine;
    const char* ptpPort;
    const char* extended;
    const char* maxClients;
    const char* standby;
    std::uint16_t ethIface;
    // Follows the engine, 0 or 1, except that bonding, port 255, gives 255.
    std::uint8_t alarmInstance;
    // Set when the client limit is above 500 and extended mode is off: 500 gives 0, 600 gives 1,
    // and 600 in extended mode gives 0 again.
    std::uint8_t reflector;
    // Standby parameters 1, 3 and 4 set the flag; 0 and 2 leave it clear.
    std::uint8_t standbyFlag;
  } cases[] = {
      {"engine 0", 0, "2", "0", "500", "0", 2, 0, 0, 0},
      {"engine 1", 1, "3", "0", "500", "2", 3, 1, 0, 0},
      {"bonded", 0, "255", "0", "500", "1", 255, 255, 0, 1},
      {"600 clients", 0, "2", "0", "600", "3", 2, 0, 1, 1},
      {"600 clients in extended mode", 0, "2", "1", "600", "4", 2, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The engine number is an input of PreParam: it selects which engine's parameters are read, so
    // it has to be set before the call.
    r->shell.engine = c.engine;
    // Ports 3 and 255 need an interface with a MAC. Without one PreParam stops, as the "bonded"
    // case of ParameterSets shows.
    r->links.interfaces["eth3"] = {0x02, 0, 0, 0, 0, 3};
    r->links.interfaces["bond0"] = {0x02, 0, 0, 0, 0, 4};
    r->params.set(kParamPtpPort, c.ptpPort);
    r->params.set(kParamExtendedMode, c.extended);
    r->params.set(kParamMaxClients, c.maxClients);
    r->params.set(kParamStandby, c.standby);
    ASSERT_EQ(r->startup->PreParam(), 0);
    EXPECT_EQ(r->shell.ethIface, c.ethIface);
    EXPECT_EQ(r->shell.alarmInstance, c.alarmInstance);
    EXPECT_EQ(r->shell.reflectorMode, c.reflector);
    EXPECT_EQ(r->shell.standby.load(), c.standbyFlag);
  }
}

// Eight fields of FF, in either letter case, ask for an identity made from the MAC; other texts
// are taken byte by byte. Fields of one digit are accepted, but a missing or empty eighth field is
// not.
TEST_F(StartupParamsTest, ClockIdentity) {
  const struct {
    const char* text;
    bool ok;
    std::array<std::uint8_t, 8> identity;
  } cases[] = {
      {"FF:FF:FF:FF:FF:FF:FF:FF", true, {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}},
      {"ff:ff:ff:ff:ff:ff:ff:ff", true, {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}},
      {"00:1B:19:FF:FE:00:00:01", true, {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01}},
      {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"FF:FF:FF:FF:FF:FF:FF", false, {}},
      {"00:11:22:33:44:55:66:", false, {}},
      {"", false, {}},
  };
  // The identity is the MAC split in the middle with FF FE put between the halves: 02:11:22 and
  // 33:44:55 give 02 11 22 FF FE 33 44 55.
  const std::array<std::uint8_t, 6> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const auto& c : cases) {
    std::array<std::uint8_t, 8> id{};
    EXPECT_EQ(clockIdentityFromText(c.text, mac, id), c.ok) << c.text;
    // After a refusal only the return value counts; the contents of the output are not part of the
    // check.
    if (c.ok) {
      EXPECT_EQ(id, c.identity) << c.text;
    }
  }
  // Through the start-up: the interface's MAC gives the identity.
  ASSERT_EQ(r->startup->PreParam(), 0);
  std::array<std::uint8_t, 8> id{};
  PTP2_ClockItf_T_getClockIdentity(id.data());
  EXPECT_EQ(id, (std::array<std::uint8_t, 8>{0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}));
  EXPECT_STREQ(r->startup->state().ptpIfaceName.data(), "eth2");
}

// Each start keeps its identity in the card's memory and accepts the one before the last change.
TEST_F(StartupParamsTest, StartsAfterAnIdentityChange) {
  using Id = std::array<std::uint8_t, 8>;
  const Id a = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01};
  const Id b = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x02};
  const struct {
    const char* configured;
    std::optional<Id> previous;
  } starts[] = {
      {"00:1B:19:FF:FE:00:00:01", std::nullopt},  // the first start
      {"00:1B:19:FF:FE:00:00:02", a},             // 1025 changed
      {"00:1B:19:FF:FE:00:00:02", a},             // an IP restart: b's clients may not have renewed yet
      {"00:1B:19:FF:FE:00:00:01", b},             // changed back
  };
  // Carries the records from one rig to the next, since fresh() discards the fake that holds them.
  // It plays the memory that outlasts a restart.
  std::map<std::uint16_t, IdentityRecord> card;
  for (const auto& s : starts) {
    SCOPED_TRACE(s.configured);
    fresh();
    // Has to come before PreParam, which compares the configured identity with the stored record.
    r->fake.identities.records = card;
    r->params.set(kParamClockId, 0, 0, 0, s.configured);
    ASSERT_EQ(r->startup->PreParam(), 0);
    Id previous{};
    const bool known = PTP2_ClockItf_T_getPreviousClockIdentity(previous.data()) != 0;
    // The bytes count only when the getter reports a predecessor; otherwise they are just the
    // zeros set above.
    EXPECT_EQ(known ? std::optional<Id>(previous) : std::nullopt, s.previous);
    card = r->fake.identities.records;
  }
  // Current identity first, predecessor second, as the last start left them.
  EXPECT_EQ(card.at(0), (IdentityRecord{a, b}));
}

// Bit 0x01 announces an insertion and gives leap61, bit 0x02 a deletion and gives leap59, and 0x20
// marks the UTC offset as valid. The flags appear only from noon UTC: the same status 0x21 gives
// none in hour 11 and leap61 in hour 12. With both bits set, the insertion wins.
TEST_F(StartupParamsTest, LeapSecond) {
  const struct {
    const char* what;
    std::uint32_t status;
    int hour;
    std::uint8_t leap59;
    std::uint8_t leap61;
    std::uint8_t offsetValid;
  } cases[] = {
      {"nothing pending", 0x20, 12, 0, 0, 1},    {"insertion at 10:00", 0x21, 10, 0, 0, 1},
      {"insertion at 11:59", 0x21, 11, 0, 0, 1}, {"insertion at 12:00", 0x21, 12, 0, 1, 1},
      {"deletion at 12:00", 0x02, 12, 1, 0, 0},  {"deletion at 23:00", 0x22, 23, 1, 0, 1},
      {"both at 13:00", 0x23, 13, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    r->timeStatus = c.status;
    r->hardwareSeconds = hardwareSecondsAt(c.hour, 37);
    ASSERT_EQ(r->startup->PreParam(), 0);
    EXPECT_EQ(PTP2_ClockItf_T_getLeap59(), c.leap59);
    EXPECT_EQ(PTP2_ClockItf_T_getLeap61(), c.leap61);
    EXPECT_EQ(PTP2_ClockItf_T_isUtcOffsetValid(), c.offsetValid);
    // The offset is stored even when it is not marked valid, as with status 0x02.
    EXPECT_EQ(PTP2_ClockItf_T_getUtcOffset(), 37);
  }
}

// With the port disabled the engine's setters store their values at once.
TEST_F(StartupParamsTest, EngineSettings) {
  r->params.set(kParamPtpState, "0");
  r->params.set(kParamDomain, "24");
  r->params.set(kParamPriority1, "100");
  r->params.set(kParamPriority2, "120");
  r->params.set(kParamMaxClients, "200");
  r->params.set(kParamAnnounceLimit, "-2");
  r->params.set(kParamSyncLimit, "-5");
  r->params.set(kParamDelayLimit, "-6");
  r->params.set(kParamLeaseDuration, "300");
  r->params.set(kParamLeaseExtension, "20");
  r->params.set(kParamTtl, "12");
  r->params.set(kParamTwoStep, "1");
  ASSERT_EQ(r->startup->PreParam(), 0);
  std::uint8_t b = 0;
  // These getters return 1 on success and deliver the value through the pointer, so both are
  // checked.
  EXPECT_EQ(PTP2_Api_getDomain(r->api.get(), &b), 1);
  EXPECT_EQ(b, 24);
  EXPECT_EQ(PTP2_Api_getPriority1(r->api.get(), &b), 1);
  EXPECT_EQ(b, 100);
  EXPECT_EQ(PTP2_Api_getPriority2(r->api.get(), &b), 1);
  EXPECT_EQ(b, 120);
  std::uint32_t u = 0;
  EXPECT_EQ(PTP2_Api_getMaxClients(r->api.get(), &u), 1);
  EXPECT_EQ(u, 200u);
  std::int8_t limit = 0;
  // The types are PTP message types: 11 is Announce, 0 is Sync and 9 is Delay_Resp. Each has its
  // own interval limit.
  const struct {
    std::uint8_t type;
    std::int8_t limit;
  } limits[] = {{11, -2}, {0, -5}, {9, -6}};
  for (const auto& l : limits) {
    EXPECT_EQ(PTP2_Api_getIntervalLimit(r->api.get(), l.type, &limit), 1);
    EXPECT_EQ(limit, l.limit) << static_cast<int>(l.type);
    // One lease duration parameter serves all three message types, hence the same 300 on every
    // pass.
    EXPECT_EQ(PTP2_Api_getDurationLimit(r->api.get(), l.type, &u), 1);
    EXPECT_EQ(u, 300u);
  }
  EXPECT_EQ(PTP2_Api_getDurationExtension(r->api.get(), &u), 1);
  EXPECT_EQ(u, 20u);
  PTP2_PortItf_T_getHopLimit(&b);
  EXPECT_EQ(b, 12);
  EXPECT_EQ(PTP2_ClockItf_T_isTwoStep(), 1);
  // Not set by this test, so 90 is what the rig's default configuration yields.
  EXPECT_EQ(PTP2_ClockItf_T_getLoadThreshold(), 90);
  // Two reads go at normal priority.
  EXPECT_TRUE(r->params.readAtNormalPriority(kParamLoadThreshold));
  EXPECT_TRUE(r->params.readAtNormalPriority(kParamTimeValid));
  EXPECT_FALSE(r->params.readAtNormalPriority(kParamDomain));
  EXPECT_TRUE(r->shell.dispatcherSemaphoreCreated);
}

TEST_F(StartupParamsTest, ClearsClientAlarmsOfItsInstance) {
  ASSERT_EQ(r->startup->PreParam(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cleared;
  for (const FakeAlarms::Call& c : r->fake.alarms.calls()) {
    // PreParam may touch other alarms too; only these three identifiers are collected.
    if (c.id >= 41 && c.id <= 43) {
      EXPECT_EQ(c.state, 0u);
      cleared.emplace_back(c.id, c.instance);
    }
  }
  // The order is checked as well: 42 before 41 for instance 0, the same pair for 255, then 43 for
  // instances 0 to 9, which makes 14 calls.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{42, 0}, {41, 0}, {42, 255}, {41, 255}};
  for (std::uint32_t i = 0; i <= 9; ++i) {
    expected.emplace_back(43, i);
  }
  EXPECT_EQ(cleared, expected);
}

TEST_F(StartupParamsTest, PostParamStartsThePacketEngineAndAddsStaticClients) {
  // Rows 0 and 3 leave a gap, so the scan has to go on past rows that are off.
  staticClient(0, "fd00::5");
  staticClient(3, "fd00::8");
  // Only row 3 gets its own announce interval, so the expected commands show 2 for it and 1 for
  // row 0.
  r->params.set(kParamUnicastAnnounceIntv, 0, 0, 3, "2");
  ASSERT_EQ(r->startup->PreParam(), 0);
  ASSERT_EQ(r->startup->PostParam(), 0);
  // The numbers after init are engine, extended mode and reflector mode; those after start are the
  // enabled flag, the VLAN mode, a fixed 0 and extended mode.
  EXPECT_EQ(r->fake.engine.calls(), (std::vector<std::string>{"init 0 0 0", "start 1 0 0 0", "setResponseLimit 0"}));
  EXPECT_EQ(r->links.callsStartingWith("reachable "),
            (std::vector<std::string>{"reachable 1 fd00::5 300", "reachable 1 fd00::8 300"}));
  // Commands are grouped by kind and not by client: both clients are added first, then come the
  // announce, sync and delay leases, each for row 0 before row 3.
  EXPECT_EQ(injected(), (std::vector<std::string>{
                            "inject s 00:11:22:FF:FE:00:00:00 a fd00::5 v 0 n",
                            "inject s 00:11:22:FF:FE:00:00:03 a fd00::8 v 0 n",
                            "inject u 00:11:22:FF:FE:00:00:00 a s 1 315360000",
                            "inject u 00:11:22:FF:FE:00:00:03 a s 2 315360000",
                            "inject u 00:11:22:FF:FE:00:00:00 s s -3 315360000",
                            "inject u 00:11:22:FF:FE:00:00:03 s s -3 315360000",
                            "inject u 00:11:22:FF:FE:00:00:00 d s -3 315360000",
                            "inject u 00:11:22:FF:FE:00:00:03 d s -3 315360000",
                        }));
  // The refresh is still pending after PostParam; PostParam_addClients is the call that resets it.
  EXPECT_EQ(r->startup->state().refreshPending.load(), 1);
  EXPECT_TRUE(raised().empty());
}

// Row 2 is used throughout. A refused client costs an alarm but not the start, and one that is
// already listed is skipped without an alarm.
TEST_F(StartupParamsTest, StaticClientsThatCannotBeAdded) {
  const struct {
    const char* what;
    std::uint16_t engine;
    const char* vlanMode;
    const char* address;
    const char* vlan;
    int reachable;
    bool inList;
    // Depends on engine and row: row 2 gives 2 on engine 0 and 12 on engine 1, so the two engines'
    // alarms stay apart.
    std::uint32_t alarmInstance;  // 99: no alarm
    bool added;
  } cases[] = {
      {"an unknown VLAN on engine 0", 0, "1", "fd00::5", "300", 0, false, 2, false},
      {"an unknown VLAN on engine 1", 1, "1", "fd00::5", "300", 0, false, 12, false},
      {"an unreachable client", 0, "0", "fd00::5", "0", -1, false, 2, false},
      {"an address that is not IPv6", 0, "0", "10.0.0.5", "0", 0, false, 2, false},
      {"an address that is not IPv6 on engine 1", 1, "0", "10.0.0.5", "0", 0, false, 12, false},
      {"a client already in the list", 0, "0", "fd00::5", "0", 0, true, 99, false},
      {"a VLAN client", 0, "1", "fd00::5", "100", 0, false, 99, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    r->shell.engine = c.engine;
    r->params.set(kParamPtpPort, c.engine == 0 ? "2" : "3");
    r->links.interfaces["eth3"] = {0x02, 0, 0, 0, 0, 3};
    r->params.set(kParamVlanMode, c.vlanMode);
    // The engine's VLAN table gets a single enabled row, VLAN 100. A client on 300 therefore
    // matches nothing, while one on 100 can be added.
    r->params.set(kParamIpv6VlanState, 0, c.engine, 0, "1");
    r->params.set(kParamIpv6VlanState, 0, c.engine, 1, "0");
    r->params.set(kParamIpv6VlanConfig, 0, c.engine, 0,
                  "100,0,FD000000000000000000000000000111,64,00000000000000000000000000000000");
    r->links.reachableResult = c.reachable;
    if (c.inList) {
      r->links.clientsInList = {c.address};
    }
    staticClient(2, c.address, c.vlan, c.engine);
    ASSERT_EQ(r->startup->PreParam(), 0);
    // Drops the alarm calls made by PreParam, so what is read below comes from PostParam alone.
    r->fake.alarms.clear();
    EXPECT_EQ(r->startup->PostParam(), 0);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> alarms = raised();
    if (c.alarmInstance == 99) {
      EXPECT_TRUE(alarms.empty());
    } else {
      EXPECT_EQ(alarms, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{c.alarmInstance, 0}}));
    }
    // An address that is not IPv6 still counts as an enabled row: readStaticClient returns 1 with
    // a refusal text, so the add is withheld while the row's lease commands remain.
    const std::vector<std::string> adds = r->links.callsStartingWith("inject s ");
    EXPECT_EQ(adds.size(), c.added ? 1u : 0u);
    // The lease commands go out for every enabled row, added or not.
    EXPECT_EQ(r->links.callsStartingWith("inject u ").size(), 3u);
  }
}

TEST_F(StartupParamsTest, StandbyPausesThePacketEngine) {
  // With a client configured, the empty command list below proves that standby holds it back, not
  // that there was nothing to add.
  staticClient(0, "fd00::5");
  r->params.set(kParamStandby, "1");
  ASSERT_EQ(r->startup->PreParam(), 0);
  ASSERT_EQ(r->startup->PostParam(), 0);
  // The pause must be the last engine call, with no start or other step following it.
  EXPECT_EQ(r->fake.engine.calls().back(), "pause");
  EXPECT_TRUE(injected().empty());
}

TEST_F(StartupParamsTest, PostParamFailures) {
  {
    // A failing init short-circuits startPacketEngine, so start is never called; PostParam then
    // stops the engine before it returns -1.
    r->fake.engine.result = -1;
    ASSERT_EQ(r->startup->PreParam(), 0);
    EXPECT_EQ(r->startup->PostParam(), -1);
    const std::vector<std::string> engine = r->fake.engine.calls();
    EXPECT_EQ(engine, (std::vector<std::string>{"init 0 0 0", "stop"}));
  }
  fresh();
  // This parameter is read by PostParam only, as PreParam still succeeds, and before the engine is
  // touched, so not even a stop is recorded.
  r->params.fail(kParamMcastAnnounceTimeout);
  ASSERT_EQ(r->startup->PreParam(), 0);
  EXPECT_EQ(r->startup->PostParam(), -1);
  EXPECT_TRUE(r->fake.engine.calls().empty());
  fresh();
  r->params.fail(kParamDither);
  ASSERT_EQ(r->startup->PreParam(), 0);
  EXPECT_EQ(r->startup->PostParam(), -1);
}

// One rig serves all steps, so each step starts from the value the previous one set. The first
// sets the initial 0 again and rebuilds nothing; only the changes to 1 and back to 0 do.
TEST_F(StartupParamsTest, JumboPacketsRebuildTheTemplatesOnAChange) {
  const struct {
    std::uint8_t set;
    std::vector<std::string> engine;
  } steps[] = {{0, {}}, {1, {"updateTemplate 0"}}, {1, {}}, {0, {"updateTemplate 0"}}};
  for (const auto& step : steps) {
    // Leaves only this step's calls for the comparison.
    r->fake.engine.clear();
    r->startup->setJumboPktEnable(step.set);
    EXPECT_EQ(r->startup->getJumboPktEnable(), step.set);
    EXPECT_EQ(r->fake.engine.calls(), step.engine);
  }
}

TEST_F(StartupParamsTest, InterfaceMacInVlanMode) {
  // The first enabled VLAN row's name, else the port's own interface.
  r->params.set(kParamVlanMode, "1");
  // Port 2 and VLAN 100 together name the interface eth2.100, which is tried before eth2.
  r->params.set(kParamIpv6VlanState, 0, 0, 0, "1");
  r->params.set(kParamIpv6VlanConfig, 0, 0, 0,
                "100,0,FD000000000000000000000000000111,64,00000000000000000000000000000000");
  ASSERT_EQ(r->startup->PreParam(), 0);
  // The links know no eth2.100 here, so its lookup fails and the port's own interface is asked
  // next; a failed first lookup does not stop the start.
  EXPECT_EQ(r->links.callsStartingWith("interfaceMac "),
            (std::vector<std::string>{"interfaceMac eth2.100", "interfaceMac eth2"}));
  EXPECT_STREQ(r->startup->state().ptpIfaceName.data(), "eth2");
  fresh();
  // Now the VLAN interface has a MAC, so the first lookup succeeds and both the name and the MAC
  // come from it.
  r->links.interfaces["eth2.100"] = {0x02, 0, 0, 0, 1, 0};
  r->params.set(kParamVlanMode, "1");
  r->params.set(kParamIpv6VlanState, 0, 0, 0, "1");
  r->params.set(kParamIpv6VlanConfig, 0, 0, 0,
                "100,0,FD000000000000000000000000000111,64,00000000000000000000000000000000");
  ASSERT_EQ(r->startup->PreParam(), 0);
  EXPECT_STREQ(r->startup->state().ptpIfaceName.data(), "eth2.100");
  EXPECT_EQ(r->startup->state().mac, (std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace ptpgm
