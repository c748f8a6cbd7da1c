// The probe's start-up from its parameters: which sets start and which fail, what they store,
// and the lines of the unicast request to the grandmaster.
#include "probe/startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "probe/testing/fake_env.h"
#include "probe/testing/l2_configuration.h"
#include "probe/testing/table_params.h"

namespace probe::testing {
namespace {

// Records engine calls by name in the order they come, dropping their arguments, so tests compare
// sequences only; the setters keep just the last value given.
class FakeStartupSystem : public StartupSystem {
 public:
  int getPtpIfaceMac(const ProbeIfaceTable&, bool, std::uint8_t* out) override {
    std::copy(mac.begin(), mac.end(), out);
    return macResult;
  }
  void storeHopLimit(int hops) override { hopLimit = hops; }
  void setVlanMode(bool on) override { vlan = on; }
  // Packs both numbers into one: alarm 82 of instance 3 is stored as 82003, which stays
  // unambiguous while instances are below 1000.
  void clearAlarm(int id, int instance) override { cleared.push_back(id * 1000 + instance); }
  int packetEngineInit(std::uint16_t) override { return note("init", initResult); }
  int packetEngineStart(bool, bool) override { return note("start", 0); }
  void packetEngineStop() override { note("stop", 0); }
  void packetEnginePause() override { note("pause", 0); }
  void packetEngineReleasePause() override { note("release", 0); }
  void packetEngineSetResponseLimit(std::uint32_t) override { note("limit", 0); }
  int ptpStateDataReady(int) override { return note("ready", 0); }
  int sendEvent(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return note("event", 0); }
  int note(const char* what, int result) {
    calls.emplace_back(what);
    return result;
  }
  std::array<std::uint8_t, 6> mac{0x00, 0xA0, 0x12, 0x34, 0x56, 0x78};
  int macResult = 0;
  int initResult = 0;
  int hopLimit = 0;
  bool vlan = false;
  std::vector<int> cleared;
  std::vector<std::string> calls;
};

// A working configuration of instance 0 on eth2, profile 4, records and monitoring on: the
// end-to-end tests' layer-2 probe with a unicast grandmaster address, Syncs and Delay_Reqs at 32 a
// second.
std::map<int, std::string> plainConfiguration() {
  std::map<int, std::string> c(probe::testing::kL2ProbeConfiguration.begin(),
                               probe::testing::kL2ProbeConfiguration.end());
  c[1068] = "10.0.0.9";
  // Minus five is a base-two logarithm of seconds: an interval of 1/32 s, hence 32 messages a
  // second.
  c[1070] = "-5";
  return c;
}

// Everything one start-up needs, over recording doubles.
struct StartupRig {
  // api is built from fake and messaging, and startup from members declared above it, so the
  // declaration order must stay. The line hook captures this, so a rig must stay where it was
  // built.
  StartupRig() {
    params.byId = plainConfiguration();
    startup.injectLine = [this](const std::string& line) { lines.push_back(line); };
  }
  ProbeDaemonContext ctx;
  TableParams params;
  FakeProbeEnv fake;
  ProbeIfaceTable table;
  FakeStartupSystem system;
  PortMessaging messaging;
  std::unique_ptr<ProbeApi> api = std::make_unique<ProbeApi>(fake.env, messaging);
  ProbeStartup startup{ctx, params, fake.clock, table, system, fake.report, *api, fake.measurement, fake.engine};
  std::vector<std::string> lines;
};

struct StartupFixture : ::testing::Test, StartupRig {};

TEST_F(StartupFixture, ParameterSets) {
  // domain and mcastIndex count only when result is 0; the zeros in the failing rows are not
  // compared.
  struct Case {
    const char* what;
    std::map<int, std::string> changes;
    int result;
    std::uint8_t domain;
    std::uint8_t mcastIndex;
  };
  // Each row is a change to the plain configuration. Profile 4 keeps domain 10; profile 5 turns
  // both 10 and 44 into 24, but keeps 30 in the row where 1149 is 2.
  const Case cases[] = {
      {"profile 4", {}, 0, 0, 0},
      {"profile 4 keeps any domain", {{1028, "10"}}, 0, 10, 0},
      {"profile 5, 1149 = 2", {{1102, "5"}, {1149, "2"}, {1028, "30"}}, 0, 30, 1},
      {"profile 5, domain 10", {{1102, "5"}, {1028, "10"}}, 0, 24, 0},
      {"profile 5, domain 44", {{1102, "5"}, {1028, "44"}}, 0, 24, 0},
      {"profile 5, 1149 = 3", {{1102, "5"}, {1149, "3"}}, -1, 0, 0},
      {"profile 0", {{1102, "0"}}, -1, 0, 0},
      {"profile 3", {{1102, "3"}}, -1, 0, 0},
      {"profile 6", {{1102, "6"}}, -1, 0, 0},
      {"seven-field clock id", {{1025, "01:02:03:04:05:06:07"}}, -1, 0, 0},
      {"no IP configuration", {{1094, "10.0.0.5"}}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each row, since PreParam writes to the clock and the api and one row's
    // values would otherwise reach the next.
    StartupRig f;
    for (const auto& [id, value] : c.changes) {
      f.params.byId[id] = value;
    }
    EXPECT_EQ(f.startup.PreParam(), c.result);
    if (c.result != 0) {
      continue;
    }
    EXPECT_EQ(f.api->env.defaultDS.domainNumber, c.domain);
    EXPECT_EQ(f.fake.clock.mcastAddrIndex, c.mcastIndex);
    EXPECT_EQ(f.fake.clock.addressingMode, 1);
    EXPECT_EQ(f.system.hopLimit, 16);
  }
}

TEST_F(StartupFixture, ClockIdentityFromTheMacAndItsLine) {
  ASSERT_EQ(startup.PreParam(), 0);
  // The six bytes are split after the third and FF FE goes between: 00:A0:12 and 34:56:78 give
  // 00:A0:12:FF:FE:34:56:78.
  const std::uint8_t expect[8] = {0x00, 0xA0, 0x12, 0xFF, 0xFE, 0x34, 0x56, 0x78};
  EXPECT_EQ(std::memcmp(fake.clock.clockIdentity, expect, 8), 0);
  EXPECT_EQ(fake.report.lines, std::vector<std::string>{"M,,,,,,,INFO: ProbeClockID 00:A0:12:FF:FE:34:56:78,\n"});
  EXPECT_EQ(fake.clock.dscp, 46);
  EXPECT_EQ(fake.clock.monitorThreshold, 50u);
  EXPECT_TRUE(ctx.forwardRecords);
  EXPECT_FALSE(ctx.backwardRecords);
  EXPECT_EQ(PTP2_Api_isRunning(api.get()), 1);

  std::uint8_t id[8];
  // Nine fields parse and the ninth is dropped, whereas the seven-field text in ParameterSets
  // makes the start-up fail. Single digits need no leading zero.
  ASSERT_TRUE(parseClockIdentity("1:2:3:4:5:6:7:8:9", id));
  EXPECT_EQ(id[7], 8);
}

TEST_F(StartupFixture, StandbySendsNoLineAndPausesTheEngine) {
  // checkRole also treats 3 as a standby role, along with 1.
  params.byId[1006] = "3";
  ASSERT_EQ(startup.PreParam(), 0);
  EXPECT_TRUE(fake.report.lines.empty());
  ASSERT_EQ(startup.PostParam(), 0);
  // The whole list is compared, so this also shows that standby makes no ready or event call.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"init", "start", "limit", "pause"}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(StartupFixture, UnicastRequestLines) {
  ASSERT_EQ(startup.PreParam(), 0);
  // PreParam has already reported the ProbeClockID line; clearing it leaves only what PostParam
  // adds.
  fake.report.lines.clear();
  ASSERT_EQ(startup.PostParam(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"s 00:01:02:FF:FE:03:04:05 224.0.1.129", "u s r -5 946080000"}));
  EXPECT_EQ(ctx.packetRate, 32u);
  EXPECT_EQ(fake.report.lines, (std::vector<std::string>{"M,,,,,,,INFO: MasterIP 0.0.0.0,\n",
                                                         "M,,,,,,,INFO: MasterClockID 00:01:02:FF:FE:03:04:05,\n"}));
  // A second request sends no information lines.
  EXPECT_EQ(startup.requestUnicastFromMaster(1), 0);
  EXPECT_EQ(fake.report.lines.size(), 2u);
  // Two commands from PostParam and two from this request: the session is asked for again though
  // the master is not reported again.
  EXPECT_EQ(lines.size(), 4u);

  startup.cancelUnicastProbeSession();
  EXPECT_EQ(lines.back(), "u s c");
}

// The dispatcher asks on an Announce while the start-up's request still reads the session: the
// master's lines and the session's commands go once.
TEST_F(StartupFixture, ARequestWhileAnotherIsUnderWayLeavesItToThatOne) {
  ASSERT_EQ(startup.PreParam(), 0);
  fake.report.lines.clear();
  // Armed by hand because PostParam is not called here.
  ctx.unicastRequestArmed = true;
  bool asked = false;
  // Neither success (0) nor refusal (-1), so the check below fails if the nested request never
  // ran.
  int second = -2;
  params.onRead = [&](int id) {
    if (id == 1070 && !asked) {
      // Set before the nested call: if that call read 1070 too, the hook would otherwise enter
      // itself without end.
      asked = true;
      second = startup.requestUnicastFromMaster(1);
    }
  };
  EXPECT_EQ(startup.requestUnicastFromMaster(1), 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(fake.report.lines, (std::vector<std::string>{"M,,,,,,,INFO: MasterIP 0.0.0.0,\n",
                                                         "M,,,,,,,INFO: MasterClockID 00:01:02:FF:FE:03:04:05,\n"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"s 00:01:02:FF:FE:03:04:05 224.0.1.129", "u s r -5 946080000"}));
  // Once it is done, the next request reads the session again.
  params.onRead = nullptr;
  EXPECT_EQ(startup.requestUnicastFromMaster(1), 0);
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(StartupFixture, TextsThatWouldChangeTheCommandAreRefused) {
  ASSERT_EQ(startup.PreParam(), 0);
  ctx.unicastRequestArmed = true;
  // Text behind a semicolon, with and without an address before it, an empty identity, and a last
  // field that is not hexadecimal; each must fail without a line being injected.
  for (const char* bad : {"00:01 224.0.1.129;f", "00:01;x", "", "00:01:02:03:04:05:06:0G"}) {
    SCOPED_TRACE(bad);
    params.byId[1069] = bad;
    EXPECT_EQ(startup.requestUnicastFromMaster(1), -1);
  }
  // A valid identity again, so that the next refusal can come only from the interval text.
  params.byId[1069] = "00:01:02:03:04:05:06:07";
  params.byId[1070] = "-4;q";
  EXPECT_EQ(startup.requestUnicastFromMaster(1), -1);
  EXPECT_TRUE(lines.empty());
  // An interval of 0 is one second, giving rate 1; the earlier refusals do not block a later good
  // request.
  params.byId[1070] = "0";
  EXPECT_EQ(startup.requestUnicastFromMaster(1), 0);
  EXPECT_EQ(ctx.packetRate, 1u);
}

TEST(PacketRate, ByInterval) {
  // In the rows from -7 to -1 the rate is 2 to the power of the negated interval, so -7 gives 128.
  // Zero, the longer interval 3 and -8, just below that range, all give 1.
  const std::pair<int, std::uint32_t> cases[] = {{-7, 128}, {-5, 32}, {-1, 2}, {0, 1}, {3, 1}, {-8, 1}};
  for (const auto& [interval, rate] : cases) {
    EXPECT_EQ(logIntervalToPacketRate(interval), rate) << interval;
  }
}

}  // namespace
}  // namespace probe::testing
