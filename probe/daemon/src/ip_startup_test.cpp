// The IPv4 probe's start-up: the mode its profile chooses, the clock identity, the alarms it
// clears, the session commands to the grandmaster, the records' start and the mode that request
// 5 answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kit/hex.h"
#include "probe/console.h"
#include "probe/mgmt_server.h"
#include "probe/startup.h"
#include "probe/testing/daemon_rig.h"
#include "probe/testing/l2_configuration.h"
#include "probe/timer_work.h"

namespace probe::testing {
namespace {

// An IPv4 probe on eth2 with address 192.168.1.10/24, unicast profile 0, its grandmaster
// 192.168.1.100, records on, padded frames.
std::map<int, std::string> ipConfiguration() {
  // Lays the IPv4 values over the layer-2 probe's configuration: 1094 holds address, netmask and
  // gateway, 1068 and 1069 the grandmaster's address and clock identity, 1070 and 1071 the
  // interval and duration of the session command, and 1158 the padded frames.
  std::map<int, std::string> c(kL2ProbeConfiguration.begin(), kL2ProbeConfiguration.end());
  c[1102] = "0";
  c[1094] = "192.168.1.10,255.255.255.0,192.168.1.1";
  c[1068] = "192.168.1.100";
  c[1069] = "00:1b:19:ff:fe:00:00:01";
  c[1070] = "-3";
  c[1071] = "300";
  c[1158] = "1";
  return c;
}

// Keeps commands and errors in separate lists, as the tests here compare them apart. The
// grandmaster counts as reachable at once and a pause returns immediately, so PostParam runs
// through without waiting. The hooks hold this rig's address, so it must not be moved.
struct IpRig : DaemonRig {
  explicit IpRig(const std::map<int, std::string>& changes = {}) {
    params.byId = ipConfiguration();
    for (const auto& [id, value] : changes) {
      params.byId[id] = value;
    }
    system.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ProbeStartup& st = state->startup;
    st.injectLine = [this](const std::string& line) { lines.push_back(line); };
    st.errorLine = [this](const std::string& line) { errors.push_back(line); };
    st.reachable = [](int, const char*) { return 0; };
    st.sleepMs = [](int) {};
  }
  ProbeStartup& startup() { return state->startup; }
  std::vector<std::string> lines;
  std::vector<std::string> errors;
};

// Profiles 0, 3 and 6 give unicast (0); the others tried here give multicast (1), including
// numbers with no name and -1, so an unknown profile still starts up.
TEST(IpProbeStartup, ProfileChoosesTheMode) {
  const struct {
    const char* profile;
    std::uint8_t multicast;
    const char* name;
  } cases[] = {
      {"0", 0, "IPv4-Telecom-2008"}, {"1", 1, "IPv4-Default"},     {"2", 1, "IPv4-Multicast-Hybrid"},
      {"3", 0, "ITU G.8265.1"},      {"4", 1, "Ethernet-Default"}, {"5", 1, "ITU G.8275.1"},
      {"6", 0, "ITU G.8275.2"},      {"7", 1, "Unknown (7)"},      {"200", 1, "Unknown (200)"},
      {"-1", 1, "Unknown (-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Profile 5 keeps a domain outside the layer-2 probe's bounds.
    IpRig rig({{1102, c.profile}, {1028, "10"}});
    rig.state->ctx.debug = true;
    ::testing::internal::CaptureStdout();
    const int result = rig.startup().PreParam();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(rig.state->clock.profile, c.multicast);
    EXPECT_NE(out.find(std::string("PreParam: Profile: ") + c.name + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PreParm: Unicast Turbo Mode: TRUE\n"), std::string::npos) << out;
    EXPECT_EQ(rig.state->api.env.defaultDS.domainNumber, 10);
    EXPECT_EQ(rig.system.hopLimit, 64);
    EXPECT_TRUE(rig.state->ctx.paddedFrames);
    EXPECT_FALSE(rig.state->ctx.monitorOn);
  }
}

// Eight bytes FF in 1025 make the probe build its identity from the MAC, 00:11:22 and 33:44:55
// around FF:FE; small letters work too. Text with seven fields makes PreParam fail, even when they
// are all FF, and leaves no report line.
TEST(IpProbeStartup, ClockIdentity) {
  const struct {
    const char* text;
    int result;
    const char* line;
  } cases[] = {
      {"FF:FF:FF:FF:FF:FF:FF:FF", 0, "M,,,,,,,INFO: ProbeClockID 00:11:22:FF:FE:33:44:55,\n"},
      {"ff:ff:ff:ff:ff:ff:ff:ff", 0, "M,,,,,,,INFO: ProbeClockID 00:11:22:FF:FE:33:44:55,\n"},
      {"00:1B:19:FF:FE:00:00:02", 0, "M,,,,,,,INFO: ProbeClockID 00:1B:19:FF:FE:00:00:02,\n"},
      // Only all eight bytes 0xFF take the MAC.
      {"FF:FF:FF:FF:FF:FF:FF:FE", 0, "M,,,,,,,INFO: ProbeClockID FF:FF:FF:FF:FF:FF:FF:FE,\n"},
      {"FF:FF:FF:FF:FF:FF:FF", -1, nullptr},
      {"01:02:03:04:05:06:07", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IpRig rig({{1025, c.text}});
    ASSERT_EQ(rig.startup().PreParam(), c.result);
    if (c.line == nullptr) {
      EXPECT_TRUE(rig.fake.report.lines.empty());
      continue;
    }
    EXPECT_EQ(rig.fake.report.lines, std::vector<std::string>{c.line});
  }
}

// The order of the clearings counts as well as their content. Instance 0 clears alarm 42 for 0 and
// 255 and alarm 43 for 0 to 9; instance 1 clears 42 for 1 and 43 for 10 to 19, without 255.
TEST(IpProbeStartup, LoadAlarmsClearedOnly) {
  using Cleared = std::vector<std::pair<int, int>>;
  auto load43 = [](int from, int to) {
    Cleared v;
    for (int i = from; i < to; ++i) {
      v.emplace_back(43, i);
    }
    return v;
  };
  auto join = [](Cleared a, const Cleared& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    std::map<int, std::string> changes;
    Cleared cleared;
  } cases[] = {
      {"instance 0", {}, join({{42, 0}, {42, 255}}, load43(0, 10))},
      {"bonded",
       {{1047, "255"}},
       [&] {
         // A bonded probe clears both instances' numbers, with 43 going in pairs 0, 10, 1, 11 up
         // to 9, 19: 23 clearings with the three of 42.
         Cleared v{{42, 0}, {42, 1}, {42, 255}};
         for (int i = 0; i < 10; ++i) {
           v.emplace_back(43, i);
           v.emplace_back(43, i + 10);
         }
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpRig rig(c.changes);
    ASSERT_EQ(rig.startup().PreParam(), 0);
    EXPECT_EQ(rig.system.cleared, c.cleared);
  }
  IpRig second;
  second.state->ctx.instance = 1;
  ASSERT_EQ(second.startup().PreParam(), 0);
  EXPECT_EQ(second.system.cleared, join({{42, 1}}, load43(10, 20)));
}

TEST(IpProbeStartup, SessionCommandsPerProfile) {
  // Clock identity fields may have one or two hex digits and are padded, 0:1b becoming 00:1B;
  // three digits, an empty field or trailing words are refused. The address needs four parts,
  // although inet_aton would take 192.168.1. A duration of 4294967296 is 2^32, one more than 32
  // bits hold.
  const struct {
    const char* what;
    std::map<int, std::string> changes;
    std::vector<std::string> commands;
    std::vector<std::string> errors;
    const char* masterIp;
  } cases[] = {
      {"profile 0: the configured grandmaster",
       {},
       {"s 00:1B:19:FF:FE:00:00:01 192.168.1.100", "u s r -3 300"},
       {},
       "192.168.1.100"},
      {"profile 3", {{1102, "3"}}, {"s 00:1B:19:FF:FE:00:00:01 192.168.1.100", "u s r -3 300"}, {}, "192.168.1.100"},
      {"profile 6, single-digit fields",
       {{1102, "6"}, {1069, "0:1b:19:ff:fe:0:0:1"}, {1070, "0"}, {1071, "60"}},
       {"s 00:1B:19:FF:FE:00:00:01 192.168.1.100", "u s r 0 60"},
       {},
       "192.168.1.100"},
      {"profile 1: the group for ever",
       {{1102, "1"}},
       {"s 00:1B:19:FF:FE:00:00:01 224.0.1.129", "u s r -3 946080000"},
       {},
       "224.0.1.129"},
      {"profile 2 ignores an unusable address and duration",
       {{1102, "2"}, {1068, "not an address"}, {1071, "x"}},
       {"s 00:1B:19:FF:FE:00:00:01 224.0.1.129", "u s r -3 946080000"},
       {},
       "224.0.1.129"},
      {"profile 9", {{1102, "9"}}, {"s 00:1B:19:FF:FE:00:00:01 224.0.1.129", "u s r -3 946080000"}, {}, "224.0.1.129"},
      {"seven-field clock id", {{1069, "00:1b:19:ff:fe:00:00"}}, {}, {"<clock_id> too short\n"}, "192.168.1.100"},
      {"nine-field clock id", {{1069, "00:1b:19:ff:fe:00:00:01:02"}}, {}, {"<clock_id> not valid\n"}, "192.168.1.100"},
      {"clock id with a command after it",
       {{1069, "00:1b:19:ff:fe:00:00:01 192.168.1.7"}},
       {},
       {"<clock_id> not valid\n"},
       "192.168.1.100"},
      {"three-digit field", {{1069, "00:1b:19:ff:fe:00:00:001"}}, {}, {"<clock_id> not valid\n"}, "192.168.1.100"},
      {"empty field", {{1069, "00:1b:19::fe:00:00:01"}}, {}, {"<clock_id> not valid\n"}, "192.168.1.100"},
      {"three-part address", {{1068, "192.168.1"}}, {}, {"<IP> not valid\n"}, "192.168.1"},
      {"address with words after it", {{1068, "192.168.1.100 u s c"}}, {}, {"<IP> not valid\n"}, "192.168.1.100 u s c"},
      {"interval with words after it", {{1070, "-3 x"}}, {}, {"<interval> <duration> not valid\n"}, "192.168.1.100"},
      {"negative duration", {{1071, "-1"}}, {}, {"<interval> <duration> not valid\n"}, "192.168.1.100"},
      {"duration above 32 bits", {{1071, "4294967296"}}, {}, {"<interval> <duration> not valid\n"}, "192.168.1.100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpRig rig(c.changes);
    ASSERT_EQ(rig.startup().PreParam(), 0);
    rig.fake.report.lines.clear();
    // PostParam returns 0 even when it refuses a value; the refusal shows in the error line and
    // the missing commands.
    ASSERT_EQ(rig.startup().PostParam(), 0);
    EXPECT_EQ(rig.lines, c.commands);
    EXPECT_EQ(rig.errors, c.errors);
    // The report repeats 1069 as configured, so it is built from the parameters and not from the
    // command, where the identity is in capitals.
    const std::string masterClockId = "M,,,,,,,INFO: MasterClockID " + rig.params.byId[1069] + ",\n";
    EXPECT_EQ(rig.fake.report.lines,
              (std::vector<std::string>{std::string("M,,,,,,,INFO: MasterIP ") + c.masterIp + ",\n", masterClockId}));
  }
}

// Standby and records off both keep PostParam from sending the session, while PreParam and
// PostParam still succeed.
TEST(IpProbeStartup, SessionOnlyOnAnActiveCardWithRecords) {
  const struct {
    const char* what;
    std::map<int, std::string> changes;
    std::size_t commands;
  } cases[] = {
      {"active, records on", {}, 2},
      {"standby", {{1006, "1"}}, 0},
      {"records off", {{1093, "0"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpRig rig(c.changes);
    ASSERT_EQ(rig.startup().PreParam(), 0);
    ASSERT_EQ(rig.startup().PostParam(), 0);
    EXPECT_EQ(rig.lines.size(), c.commands);
  }
}

// Parameter 1093 is one switch of the probe's flow: any non-zero value (and debug mode) lets the
// probe's clock identity line, the grandmaster session, the per-packet lines from the 13th second
// and the lost-event report go.
TEST(IpProbeStartup, FlowControlIsOneSwitch) {
  const struct {
    const char* value;
    bool debug;
    bool flow;
  } cases[] = {
      {"0", false, false},
      {"1", false, true},
      {"2", false, true},
      {"0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.debug ? " debug" : ""));
    IpRig rig({{1093, c.value}});
    // Debug has to be set before PreParam, since the identity line it lets through is written
    // there.
    rig.state->ctx.debug = c.debug;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(rig.startup().PreParam(), 0);
    // rfind with position 0 looks for the prefix at the start alone, so the identity itself is
    // left open.
    const bool clockIdLine =
        !rig.fake.report.lines.empty() && rig.fake.report.lines[0].rfind("M,,,,,,,INFO: ProbeClockID ", 0) == 0;
    EXPECT_EQ(clockIdLine, c.flow);
    ASSERT_EQ(rig.startup().PostParam(), 0);
    EXPECT_EQ(rig.lines.size(), c.flow ? 2u : 0u);
    ProbeDaemonContext& ctx = rig.state->ctx;
    // Twelve ticks leave the switch down with flow on as well; the thirteenth raises it, and just
    // when flow is on.
    for (int tick = 1; tick <= 12; ++tick) {
      armRecordSwitches(ctx);
    }
    EXPECT_EQ(ctx.forwardStarted.load(), 0);
    armRecordSwitches(ctx);
    EXPECT_EQ(ctx.forwardStarted.load(), c.flow ? 1 : 0);
    rig.fake.report.lines.clear();
    // The command goes in with its length, 5, and the events it leaves are worked off before the
    // report is searched for the lost-event line.
    executeCommandLine(rig.state->api, "u s c", 5);
    (void)PTP2_Api_processEvents(&rig.state->api);
    (void)::testing::internal::GetCapturedStdout();
    const std::vector<std::string>& lines = rig.fake.report.lines;
    const bool lostReport =
        std::find(lines.begin(), lines.end(), "M,,,,,,,INFO: IEEE-1588 Lost Packet-Events Stats:  ,\n") != lines.end();
    EXPECT_EQ(lostReport, c.flow);
  }
}

// The role change (request 32) empties the timestamp lists both ways; there are no sample lists.
TEST(IpProbeStartup, RoleChangeKeepsNoSampleLists) {
  IpRig rig;
  ASSERT_EQ(rig.startup().PreParam(), 0);
  ProbeMgmtServer server(*rig.state, rig.system);
  // Start-up may have emptied the lists already, so the count is taken here and each role change
  // must add exactly one.
  int clearings = rig.fake.stack.timestampInits;
  for (std::uint8_t standby : {1, 0}) {
    SCOPED_TRACE(standby);
    // The request reads in 16-bit words, high byte first: request 0x20 (32), 1 for a set, 0, then
    // 4 payload bytes, the first of them the new role. The answer keeps the first two words, puts
    // 1 in the third for success and 0 as the payload length.
    std::uint8_t buf[kProbeMgmtPacket] = {0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, standby, 0x00, 0x00, 0x00};
    EXPECT_EQ(server.handle(buf, 12), 1);
    EXPECT_EQ(kit::hex_text(std::span<const std::uint8_t>(buf, 8)), "00 20 00 01 00 01 00 00");
    EXPECT_EQ(rig.fake.stack.timestampInits, ++clearings);
    EXPECT_EQ(rig.fake.measurement.resets, 0);
  }
}

TEST(IpProbeStartup, RecordsFromThe13thTick) {
  const struct {
    const char* what;
    std::uint8_t standby;
    bool records;
    int firstTick;  // 0: never within 30 ticks
  } cases[] = {
      {"active with records", 0, true, 13},
      {"standby", 1, true, 0},
      {"records off", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeDaemonContext ctx;
    ctx.standby = c.standby;
    ctx.forwardRecords = c.records;
    int first = 0;
    // Stops at the tick that starts the records; if none of the 30 does, first stays 0, as the
    // table expects for never.
    for (int tick = 1; tick <= 30 && first == 0; ++tick) {
      armRecordSwitches(ctx);
      if (ctx.forwardStarted != 0) {
        first = tick;
      }
    }
    EXPECT_EQ(first, c.firstTick);
  }
}

// The answer's third word is 1 for success, its fourth the payload length 2, and the first payload
// byte the mode, 0 for unicast and 1 for multicast.
TEST(IpProbeStartup, Request5AnswersTheMode) {
  const struct {
    const char* profile;
    const char* reply;
  } cases[] = {
      {"0", "00 05 00 00 00 01 00 02 00 00"},
      {"3", "00 05 00 00 00 01 00 02 00 00"},
      {"2", "00 05 00 00 00 01 00 02 01 00"},
      {"8", "00 05 00 00 00 01 00 02 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    IpRig rig({{1102, c.profile}});
    ASSERT_EQ(rig.startup().PreParam(), 0);
    ProbeMgmtServer server(*rig.state, rig.system);
    std::uint8_t buf[kProbeMgmtPacket] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(server.handle(buf, 8), 1);
    EXPECT_EQ(kit::hex_text(std::span<const std::uint8_t>(buf, 10)), c.reply);
    // A SET is refused.
    std::uint8_t set[kProbeMgmtPacket] = {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00};
    // handle returns 1 for a refusal too; the refusal is the 3 in the third word, with no payload.
    EXPECT_EQ(server.handle(set, 10), 1);
    EXPECT_EQ(kit::hex_text(std::span<const std::uint8_t>(set, 8)), "00 05 00 01 00 03 00 00");
  }
}

// The signalling the port would send to the grandmaster.
class RecordingMessaging : public PortMessaging {
 public:
  void sendUnicastRequest(PTP2_Port_T&, std::uint32_t messageType, std::int8_t logInterval,
                          std::uint32_t duration) override {
    // to_string takes the 8-bit interval as an int, so -3 is written as a number and not as a
    // character. One text per request keeps type, interval and duration together for comparing.
    requests.push_back(std::to_string(messageType) + " " + std::to_string(logInterval) + " " +
                       std::to_string(duration));
  }
  std::vector<std::string> requests;
};

// The command is run without PostParam, so the requests come from the test's own line. In unicast
// mode it yields three, for message types 11, 0 and 9 (Announce, Sync and Delay_Resp); the line's
// -3 goes to the last two, while its 300 appears in none.
TEST(IpProbeStartup, ConsoleUnicastRequestSignalsOnlyInUnicastMode) {
  const struct {
    const char* profile;
    std::vector<std::string> requests;
  } cases[] = {
      // The console asks for Announce at its own interval and every lease for the console's duration.
      {"0", {"11 1 946080000", "0 -3 946080000", "9 -3 946080000"}},
      {"6", {"11 1 946080000", "0 -3 946080000", "9 -3 946080000"}},
      {"1", {}},
      {"2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    RecordingMessaging messaging;  // outlives the rig, whose stop cleans the ports through it
    IpRig rig({{1102, c.profile}});
    // The state takes its messaging from env when it is built, so the running one is stopped and
    // replaced, then started again before PreParam.
    rig.env.messaging = &messaging;
    PTP2_Api_stop(&rig.state->api);
    rig.state = std::make_unique<ProbeDaemonState>(rig.env);
    rig.state->startup.injectLine = [](const std::string&) {};
    PTP2_Api_start(&rig.state->api, 1);
    ASSERT_EQ(rig.state->startup.PreParam(), 0);
    const std::string line = "u s r -3 300";
    injectCommandLine(&rig.state->api, line.c_str(), static_cast<std::uint32_t>(line.size()), 0);
    (void)PTP2_Api_processEvents(&rig.state->api);
    EXPECT_EQ(messaging.requests, c.requests);
  }
}

TEST(IpProbeStartup, GroupAndOwnAddressTakeTheIpv4GroupMac) {
  IpRig rig;
  ASSERT_EQ(rig.startup().PreParam(), 0);
  for (const char* address : {"224.0.1.129", "192.168.1.10"}) {
    SCOPED_TRACE(address);
    std::uint8_t mac[6] = {};
    std::uint8_t same = 0;
    ASSERT_EQ(rig.state->net.grandmasterMacResolver(0, address, mac, &same), 0);
    EXPECT_EQ(kit::hex_text(std::span<const std::uint8_t>(mac, 6)), "01 00 5E 00 01 81");
    EXPECT_EQ(same, 1);
  }
}

// The gateway comes from 1094, which PreParam reads, so PreParam has to run first. The echo goes
// to it before the grandmaster.
TEST(IpProbeStartup, UnresolvedGrandmasterEchoesGatewayThenGrandmaster) {
  IpRig rig;
  ASSERT_EQ(rig.startup().PreParam(), 0);
  rig.state->net.echoUnresolvedGrandmaster("10.1.2.3");
  EXPECT_EQ(rig.net.echoes, (std::vector<std::string>{"192.168.1.1", "10.1.2.3"}));
}

}  // namespace
}  // namespace probe::testing
