// The IPv6 probe's start-up: its interface reads, the grandmaster from the interface table in the
// session commands, the pause between them, and what it does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "probe/startup.h"
#include "probe/testing/daemon_rig.h"
#include "probe/testing/l2_configuration.h"

namespace probe::testing {
namespace {

// An IPv6 probe on eth2 with address fd00:1::5/64 (gateway fd00:1::1), unicast profile 0, its
// grandmaster fd00:1::100, records on.
std::map<int, std::string> ip6Configuration() {
  // Starts from the layer-2 probe's configuration and takes out the IPv4 grandmaster (1068) and
  // address (1094), so neither is there to be used.
  std::map<int, std::string> c(kL2ProbeConfiguration.begin(), kL2ProbeConfiguration.end());
  c.erase(1068);
  c.erase(1094);
  c[1102] = "0";
  // Addresses stand as 32 hex digits without colons: fd00 0001, zeros and a last 0005 read as
  // fd00:1::5. The prefix length and the gateway follow after commas.
  c[1178] = "fd000001000000000000000000000005,64,fd000001000000000000000000000001";
  c[1153] = "fd000001000000000000000000000100";
  c[1069] = "00:1b:19:ff:fe:00:00:01";
  c[1070] = "-3";
  c[1071] = "300";
  return c;
}

// Puts a case's changes over the configuration and swaps the start-up's outside calls for
// recorders. They share one list, so a test can check the order of checks, echoes, pauses and
// commands, and no time is spent sleeping. The hooks hold this rig's address, so it must stay
// where it was built.
struct Ip6Rig : DaemonRig {
  explicit Ip6Rig(const std::map<int, std::string>& changes = {}) {
    params.byId = ip6Configuration();
    for (const auto& [id, value] : changes) {
      params.byId[id] = value;
    }
    system.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ProbeStartup& st = state->startup;
    st.injectLine = [this](const std::string& line) { lines.push_back("line " + line); };
    st.errorLine = [this](const std::string& line) { lines.push_back("error " + line); };
    // Answers with the member's value at the time of the call, which lets a test set it after
    // construction.
    st.reachable = [this](int, const char* address) {
      lines.push_back(std::string("reachable ") + address);
      return reachable;
    };
    st.sendEcho = [this](const char* address) { lines.push_back(std::string("echo ") + address); };
    st.sleepMs = [this](int ms) { lines.push_back("sleep " + std::to_string(ms)); };
  }
  ProbeStartup& startup() { return state->startup; }
  // Compares just the id of a key, whatever its other parts are.
  bool read(int id) const {
    return std::any_of(params.reads.begin(), params.reads.end(),
                       [id](const TableParams::Key& k) { return std::get<0>(k) == id; });
  }
  int reachable = 0;
  std::vector<std::string> lines;
};

// PostParam checks the grandmaster, sends the s command, waits 100 ms and sends the u command.
// While the check fails it echoes and waits 1000 ms, five times over, and then sends the commands
// all the same. The command carries the clock identity in capitals, whereas the report repeats the
// configured text, even one that is refused.
TEST(Ip6ProbeStartup, SessionCommandsCarryTheTablesGrandmaster) {
  const struct {
    const char* what;
    std::map<int, std::string> changes;
    int reachable;
    std::vector<std::string> lines;
    std::vector<std::string> info;  // the report lines after the clock identity's
  } cases[] = {
      {"reachable at once",
       {},
       0,
       {"reachable fd00:1::100", "line s 00:1B:19:FF:FE:00:00:01 fd00:1::100", "sleep 100", "line u s r -3 300"},
       {"M,,,,,,,INFO: MasterIP fd00:1::100,\n", "M,,,,,,,INFO: MasterClockID 00:1b:19:ff:fe:00:00:01,\n"}},
      {"unreachable: an echo and a second's pause per try",
       {},
       -1,
       {"reachable fd00:1::100", "echo fd00:1::100", "sleep 1000", "reachable fd00:1::100", "echo fd00:1::100",
        "sleep 1000", "reachable fd00:1::100", "echo fd00:1::100", "sleep 1000", "reachable fd00:1::100",
        "echo fd00:1::100", "sleep 1000", "reachable fd00:1::100", "echo fd00:1::100", "sleep 1000",
        "line s 00:1B:19:FF:FE:00:00:01 fd00:1::100", "sleep 100", "line u s r -3 300"},
       {"M,,,,,,,INFO: MasterIP fd00:1::100,\n", "M,,,,,,,INFO: MasterClockID 00:1b:19:ff:fe:00:00:01,\n"}},
      {"the grandmaster ::",
       {{1153, "00000000000000000000000000000000"}},
       0,
       {"reachable ::", "line s 00:1B:19:FF:FE:00:00:01 ::", "sleep 100", "line u s r -3 300"},
       {"M,,,,,,,INFO: MasterIP ::,\n", "M,,,,,,,INFO: MasterClockID 00:1b:19:ff:fe:00:00:01,\n"}},
      {"an unusable configuration text leaves no grandmaster", {{1178, "2001:db8::5,64,2001:db8::1"}}, 0, {}, {}},
      {"a clock identity with a command after it",
       {{1069, "00:1b:19:ff:fe:00:00:01 ::1"}},
       0,
       {"error <clock_id> not valid\n"},
       {"M,,,,,,,INFO: MasterIP fd00:1::100,\n", "M,,,,,,,INFO: MasterClockID 00:1b:19:ff:fe:00:00:01 ::1,\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ip6Rig rig(c.changes);
    rig.reachable = c.reachable;
    ASSERT_EQ(rig.startup().PreParam(), 0);
    // Drops PreParam's lines, leaving what PostParam reports.
    rig.fake.report.lines.clear();
    ASSERT_EQ(rig.startup().PostParam(), 0);
    EXPECT_EQ(rig.lines, c.lines);
    EXPECT_EQ(rig.fake.report.lines, c.info);
  }
}

TEST(Ip6ProbeStartup, PreParamReadsTheIpv6TableAndNoPaddedFrameSetting) {
  Ip6Rig rig;
  // Without debug output, the missing Turbo and PTP Enabled lines would prove nothing.
  rig.state->ctx.debug = true;
  ::testing::internal::CaptureStdout();
  const int result = rig.startup().PreParam();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0);
  // 1158 is the padded-frame setting; 1094 and 1068 are the IPv4 address and grandmaster, which
  // 1178 and 1153 replace.
  EXPECT_FALSE(rig.read(1158));
  EXPECT_FALSE(rig.read(1094));
  EXPECT_FALSE(rig.read(1068));
  EXPECT_TRUE(rig.read(1022));
  EXPECT_TRUE(rig.read(1178));
  EXPECT_TRUE(rig.read(1153));
  EXPECT_FALSE(rig.state->ctx.paddedFrames);
  EXPECT_EQ(out.find("Turbo"), std::string::npos) << out;
  EXPECT_EQ(out.find("PTP Enabled"), std::string::npos) << out;
  // The identity is the MAC with FF:FE put between its third and fourth bytes.
  EXPECT_EQ(rig.fake.report.lines, (std::vector<std::string>{"M,,,,,,,INFO: ProbeIP fd00:1::5,\n",
                                                             "M,,,,,,,INFO: ProbeClockID 00:11:22:FF:FE:33:44:55,\n"}));
  EXPECT_EQ(rig.state->clock.profile, 0);
  // A multicast profile is taken here; the port's start refuses it.
  Ip6Rig multicast({{1102, "2"}});
  ASSERT_EQ(multicast.startup().PreParam(), 0);
  EXPECT_EQ(multicast.state->clock.profile, 1);
}

}  // namespace
}  // namespace probe::testing
