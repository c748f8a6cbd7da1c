/*
 * Runs the start-up code against a fake environment holding a complete set of card parameters.
 * Tests change or remove single entries, then check the resulting state, the trace output, the
 * opened interfaces or the daemon's exit status. Where several variants are tried in a loop, each
 * gets a new SsmdState and the card's entry is put back afterwards, so that no variant affects the
 * next.
 */
#include "synce/startup.h"

#include <gtest/gtest.h>

#include <map>

#include "kit/log_capture.h"
#include "synce/port_itf.h"
#include "synce/ssmd.h"
#include "synce/testing/fake_env.h"

namespace synce {
namespace {

using testing::FakeEnv;

using testing::kMac2;

// Every start-up parameter of a plain card: option II, oscillator 2, Holdover, PQL 6, ports not
// bonded, active; port 0 with ESMC on an optical SFP, port 1 with ESMC off.
class StartupTest : public ::testing::Test {
 protected:
  // Only eth2 gets a MAC address, which is enough because port 1 is disabled and PreParam does not
  // ask for its address.
  void SetUp() override {
    for (const auto& [key, value] : kCard) {
      fake_.params.set(key.first, key.second, value);
    }
    fake_.link.setMac("eth2", kMac2);
  }
  // The key is the parameter id and the second index, which is the port for per-port values and 0
  // otherwise. The SFP type of port 1 is left out on purpose of the card's set, and the QL mode 7
  // of port 1 shows that a nonzero value is stored as 1.
  const std::map<std::pair<int, int>, std::string> kCard = {
      {{kParamSsmOption, 0}, "2"}, {{kParamOscType, 0}, "2"}, {{kParamCurrentRef, 0}, "3"}, {{kParamLoopState, 0}, "5"},
      {{kParamOutputPql, 0}, "6"}, {{kParamPtpPort, 0}, "2"}, {{kParamIocStandby, 0}, "0"}, {{kParamEsmcState, 0}, "1"},
      {{kParamEsmcState, 1}, "0"}, {{kParamSfpType, 0}, "2"}, {{kParamQlState, 0}, "1"},    {{kParamQlState, 1}, "0"},
      {{kParamQlMode, 0}, "0"},    {{kParamQlMode, 1}, "7"},
  };

  FakeEnv fake_;
  // Built from the fake environment, so it has to be declared after fake_.
  SsmdState s_{fake_.env};
};

TEST_F(StartupTest, ReadsEveryParameterIntoTheState) {
  ASSERT_EQ(PreParam(s_), 0);
  const QualityState& q = s_.quality;
  EXPECT_EQ(q.ssmOption, 2);
  EXPECT_EQ(q.oscType, 2);
  EXPECT_EQ(q.timeSource, 0x60);
  EXPECT_EQ(q.systemMode, kHoldover);
  EXPECT_EQ(q.pqlValue, 6);
  // In option II, PQL 6 encodes as 13, but Holdover does not use that code: the system SSM is 7.
  EXPECT_EQ(q.pqlSsm, 13);
  EXPECT_EQ(q.systemSsm, 7);
  EXPECT_EQ(s_.cardStandby, 0);
  EXPECT_EQ(s_.clockTicksPerSecond, 100u);

  const SsmPortRecord& p0 = q.ports[0];
  const SsmPortRecord& p1 = q.ports[1];
  EXPECT_EQ(p0.ifaceName, "eth2");
  EXPECT_EQ(p1.ifaceName, "eth3");
  EXPECT_EQ(p0.esmcEnabled, 1);
  EXPECT_EQ(p0.sfpType, 2);
  EXPECT_EQ(p0.mac, kMac2);
  EXPECT_EQ(p0.qlState, 1);
  EXPECT_EQ(p0.qlMode, 0);
  // A disabled port keeps no MAC and no SFP type; its flags are still read.
  EXPECT_EQ(p1.esmcEnabled, 0);
  EXPECT_EQ(p1.sfpType, 0);
  EXPECT_EQ(p1.qlState, 0);
  EXPECT_EQ(p1.qlMode, 1);
  for (const SsmPortRecord* p : {&p0, &p1}) {
    EXPECT_EQ(p->rxSsm, kSsmNone);
    // Port 1 has its QL state off and would get DNU from selectTxQl, so 7 shows that no evaluation
    // has run since the parameters were read.
    EXPECT_EQ(p->txSsm, 7);  // the start-up system SSM until the first evaluation
    EXPECT_EQ(p->rxTimer.timeout, kRxTimeoutPeriods);
    EXPECT_EQ(p->rxTimer.oneShot, 0);
    EXPECT_EQ(p->rxTimer.running, 0);
  }
  // Every read is (id, 0, port, 0).
  for (const auto& [id, ind1, ind2, ind3] : fake_.params.reads()) {
    EXPECT_EQ(ind1, 0) << id;
    EXPECT_EQ(ind3, 0) << id;
  }
  // The SFP type of the disabled port is never asked for.
  for (const auto& read : fake_.params.reads()) {
    EXPECT_FALSE(std::get<0>(read) == kParamSfpType && std::get<2>(read) == 1);
  }
}

TEST_F(StartupTest, ValueRules) {
  struct Case {
    int id;
    const char* value;
    std::function<int(const SsmdState&)> read;
    int expected;
  };
  // The readers return int, so that values of different fields fit one table and print as numbers
  // on failure.
  const auto osc = [](const SsmdState& s) { return int(s.quality.oscType); };
  const auto source = [](const SsmdState& s) { return int(s.quality.timeSource); };
  const auto standby = [](const SsmdState& s) { return int(s.cardStandby); };
  const Case cases[] = {
      {kParamOscType, "1", osc, 1},          {kParamOscType, "3", osc, 1},          {kParamOscType, "0", osc, 1},
      {kParamCurrentRef, "0", source, 0x20}, {kParamCurrentRef, "1", source, 0x60}, {kParamIocStandby, "1", standby, 1},
      {kParamIocStandby, "2", standby, 0},   {kParamIocStandby, "3", standby, 1},   {kParamIocStandby, "4", standby, 1},
      {kParamIocStandby, "5", standby, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "=" + c.value);
    fake_.params.set(c.id, 0, c.value);
    SsmdState s(fake_.env);
    ASSERT_EQ(PreParam(s), 0);
    EXPECT_EQ(c.read(s), c.expected);
    // Restores the plain card's value, so the next row again differs from it in one parameter.
    fake_.params.set(c.id, 0, kCard.at({c.id, 0}));
  }
}

TEST_F(StartupTest, BondedPortsBothUseBond0) {
  fake_.params.set(kParamPtpPort, 0, "255");
  // Port 0 is enabled and now looks up its address under bond0; without this entry PreParam would
  // fail.
  fake_.link.setMac("bond0", kMac2);
  ASSERT_EQ(PreParam(s_), 0);
  EXPECT_EQ(s_.quality.ports[0].ifaceName, "bond0");
  EXPECT_EQ(s_.quality.ports[1].ifaceName, "bond0");
  ASSERT_EQ(esmcPortInit(s_), 0);
  // The interface is opened once for each port, even though both share the name.
  EXPECT_EQ(fake_.link.opened(), (std::vector<std::string>{"bond0", "bond0"}));
  esmcPortStop(s_);
}

TEST_F(StartupTest, AnyFailedReadFailsTheStart) {
  // Takes each entry of the card away in turn, which shows that PreParam treats all of them as
  // required.
  for (const auto& [key, value] : kCard) {
    SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
    fake_.params.remove(key.first, key.second);
    SsmdState s(fake_.env);
    EXPECT_EQ(PreParam(s), -1);
    fake_.params.set(key.first, key.second, value);
  }
  // An enabled port whose interface has no MAC address.
  fake_.params.set(kParamEsmcState, 1, "1");
  SsmdState s(fake_.env);
  // Port 1 also lacks an SFP type, but the MAC address is looked up first, so that lookup is what
  // fails.
  EXPECT_EQ(PreParam(s), -1);
}

TEST_F(StartupTest, PerPortFailuresAreTracedInDebugMode) {
  struct Case {
    int id;
    int port;
    const char* trace;
  };
  const Case cases[] = {
      {kParamEsmcState, 1, "PreParam: ESMC State error at Port1\n"},
      {kParamSfpType, 0, "PreParam: SFP Type error at Port0\n"},
      {kParamQlState, 0, "PreParam: SyncE QL State error at Port0\n"},
      {kParamQlMode, 1, "PreParam: SyncE QL Mode error at Port1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    fake_.params.remove(c.id, c.port);
    SsmdState s(fake_.env);
    // ssmdTrace prints nothing unless this is set, so the captured output would otherwise be
    // empty.
    s.debugMode = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PreParam(s), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Searches within the output because the traces of the earlier, successful steps come before
    // the error.
    EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    fake_.params.set(c.id, c.port, kCard.at({c.id, c.port}));
  }
}

TEST_F(StartupTest, PortStartFailureClosesWhatItOpened) {
  ASSERT_EQ(PreParam(s_), 0);
  fake_.link.failOpen(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(esmcPortInit(s_), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: Port receiver thread clean up, abort\n");
  // One interface was open when the failure came, and it is closed again before esmcPortInit
  // returns.
  EXPECT_EQ(fake_.link.closes(), 1);
  EXPECT_FALSE(s_.receiverThread.joinable());
}

TEST_F(StartupTest, DaemonEndsWithStatusOneWhenTheStartFails) {
  fake_.params.remove(kParamLoopState, 0);
  kit::LogCapture log;
  plat::Daemon daemon(ssmdDaemonSpec());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runSsmd(daemon, fake_.env), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SyncE: Can't initialize pre-parameters, abort\n");
  // The same text goes to stderr and to the log, but only the stderr copy ends in a newline.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"SyncE: Can't initialize pre-parameters, abort"}));
  // The loop state is read in PreParam, ahead of esmcPortInit, so the start fails before a port is
  // opened.
  EXPECT_TRUE(fake_.link.opened().empty());
}

}  // namespace
}  // namespace synce
