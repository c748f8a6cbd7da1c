#include "probe/engine_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

#include "engine_fixture.h"
#include "probe/bmc.h"
#include "ptpstack/debug.h"

namespace probe {
namespace {

using testing::EngineFixture;

TEST_F(EngineFixture, TheQueueDeliversEveryWaitingEventInOrderAndRefusesOneMoreWhenFull) {
  start();
  PTP2_EnvEvent_T out;
  EXPECT_EQ(PTP2_EnvQueue_get(&env().queue, &out), 0);
  for (std::uint32_t i = 0; i < PTP2_ENV_QUEUE_SIZE; ++i) {
    ASSERT_EQ(post(kEnvPriority1, 0, i), 1) << i;
  }
  EXPECT_EQ(post(kEnvPriority1, 0, 99999), 0);
  for (std::uint32_t i = 0; i < PTP2_ENV_QUEUE_SIZE; ++i) {
    ASSERT_EQ(PTP2_EnvQueue_get(&env().queue, &out), 1) << i;
    ASSERT_EQ(out.value, i);
  }
  EXPECT_EQ(PTP2_EnvQueue_get(&env().queue, &out), 0);
  EXPECT_EQ(post(kEnvPriority1, 0, 1), 1);
}

TEST_F(EngineFixture, TicksAlternateBetweenPortTimersAndTransmitTimestamps) {
  start();
  const PTP2_Timer_T& receipt = port()->timers[kTimerAnnounceReceipt];
  ASSERT_EQ(receipt.running, 1);
  struct Step {
    std::uint32_t timerTicks;  // port ticks so far
    int collections;
  };
  const std::uint32_t before = receipt.remaining;
  for (const Step& s : {Step{1, 0}, Step{1, 1}, Step{2, 1}, Step{2, 2}}) {
    post(kEnvTick, 0, 0);
    process();
    EXPECT_EQ(before - receipt.remaining, s.timerTicks);
    EXPECT_EQ(std::count(fake.engine.calls.begin(), fake.engine.calls.end(), "collectTxTimestamps"), s.collections);
  }
}

// What an engine did, each line tagged with the tick count on which it happened: its calls to
// the packet engine (the transmit-timestamp collection aside) and the messaging, its port state.
class TickTrace {
 public:
  explicit TickTrace(EngineFixture& f) : f_(f) {}

  void look() {
    const std::uint64_t tick = f_.env().ticksRun;
    for (; engineSeen_ < f_.fake.engine.calls.size(); ++engineSeen_) {
      if (f_.fake.engine.calls[engineSeen_] != "collectTxTimestamps") {
        lines.push_back(std::to_string(tick) + " " + f_.fake.engine.calls[engineSeen_]);
      }
    }
    for (; messagingSeen_ < f_.messaging.calls.size(); ++messagingSeen_) {
      lines.push_back(std::to_string(tick) + " " + f_.messaging.calls[messagingSeen_]);
    }
    if (f_.state() != state_) {
      state_ = f_.state();
      lines.push_back(std::to_string(tick) + " state " + std::to_string(state_));
    }
  }

  std::vector<std::string> lines;

 private:
  EngineFixture& f_;
  std::size_t engineSeen_ = 0;
  std::size_t messagingSeen_ = 0;
  std::uint8_t state_ = 0;
};

struct TickSettings {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;  // type, value (port 1)
  // Following a master end to end with a Delay_Req interval below one port tick: its timer
  // expires on every port tick, and each expiry draws the next interval.
  bool following = false;
};

const TickSettings kTickSettings[] = {
    {"defaults", {}},
    {"peer delay every 125 ms", {{kEnvDelayMechanism, PTP2_DELAY_P2P}, {kEnvPdelayReqInterval, 0xFD}}},
    {"announce every 250 ms, receipt timeout 2", {{kEnvAnnounceInterval, 0xFE}, {kEnvAnnounceReceiptTimeout, 2}}},
    {"slave, Delay_Req drawn every port tick, receipt timeout 3", {{kEnvAnnounceReceiptTimeout, 3}}, true},
};

void startWith(EngineFixture& f, const TickSettings& settings) {
  f.start();
  for (const auto& [type, value] : settings.events) {
    f.post(type, 1, value);
  }
  f.process();
  if (settings.following) {
    f.port()->portDS.portState = PTP2_STATE_SLAVE;
    f.port()->portDS.logMinDelayReqInterval = -10;
    f.post(kEnvDelayMechanism, 1, PTP2_DELAY_E2E);
    f.process();
    ASSERT_EQ(f.port()->timers[kTimerDelayReq].running, 1);
    ASSERT_EQ(f.port()->timers[kTimerDelayReq].normalizedTimeout, 0u);
  }
}

struct TickRun : EngineFixture {
  void TestBody() override {}
};

// The timer thread sleeps from one expiry to the next (on a clock that jumps through its sleeps);
// every countdown expires on the tick it does when each millisecond brings a tick event of its
// own, and the same things happen in the same order.
TEST(ProbeTicks, CountdownsExpireOnTheSameTicksWhenTheTimerSleepsBetweenExpiries) {
  constexpr std::int64_t kRunNs = 20000000000;  // 20 s of ticks
  for (const TickSettings& settings : kTickSettings) {
    SCOPED_TRACE(settings.name);
    plat::VirtualClock clock(true);
    plat::ScopedClock use(clock);
    // A port's set-up seeds the draws from the time of day, in seconds: both runs are set up
    // within one second, so that the draws of their set-ups are the same; each run's ticks then
    // draw from the same seed.
    std::unique_ptr<TickRun> pacedRun;
    std::unique_ptr<TickRun> everyMsRun;
    for (std::time_t second = 0; second != std::time(nullptr);) {
      second = std::time(nullptr);
      pacedRun = std::make_unique<TickRun>();
      ASSERT_NO_FATAL_FAILURE(startWith(*pacedRun, settings));
      everyMsRun = std::make_unique<TickRun>();
      ASSERT_NO_FATAL_FAILURE(startWith(*everyMsRun, settings));
    }
    TickRun& paced = *pacedRun;
    TickRun& everyMs = *everyMsRun;
    TickTrace pacedTrace(paced);
    pacedTrace.look();
    std::srand(7);
    const std::int64_t end = clock.now_ns() + kRunNs;
    int passes = 0;
    while (clock.now_ns() < end) {
      std::int64_t wake = 0;
      ASSERT_GE(PTP2_Api_tickPass(paced.api.get(), clock.now_ns(), &wake), 0);
      paced.process();
      pacedTrace.look();
      ++passes;
      ASSERT_GT(wake, clock.now_ns());
      clock.sleep_ns(std::min(wake, end) - clock.now_ns());
    }
    // The next draw tells whether both made the same draws (the Delay_Req intervals among them).
    pacedTrace.lines.push_back("next draw " + std::to_string(std::rand()));
    const std::uint64_t ticks = paced.env().ticksRun;
    EXPECT_GT(ticks, 19000u);
    EXPECT_LT(passes, static_cast<int>(ticks / 10)) << "the timer did not sleep through the quiet ticks";

    TickTrace everyMsTrace(everyMs);
    everyMsTrace.look();
    std::srand(7);
    for (std::uint64_t t = 0; t < ticks; ++t) {
      everyMs.post(kEnvTick, 0, 0);
      everyMs.process();
      everyMsTrace.look();
    }
    everyMsTrace.lines.push_back("next draw " + std::to_string(std::rand()));
    EXPECT_EQ(pacedTrace.lines, everyMsTrace.lines);
    EXPECT_NE(everyMsTrace.lines.size(), 0u);
  }
}

// An event queued while the timer sleeps wakes the dispatcher at once and brings the ticks that
// passed before it ahead of it: the announce receipt timeout set after 700 quiet ticks starts
// its countdown afresh, it is not shortened by them.
TEST_F(EngineFixture, AnEventQueuedDuringTheTimersSleepIsHandledAtOnceAfterTheTicksBeforeIt) {
  plat::VirtualClock clock(true);
  plat::ScopedClock use(clock);
  start();
  post(kEnvAnnounceInterval, 1, 1);  // 2 s: nothing expires in the next 700 ms
  process();
  std::int64_t wake = 0;
  ASSERT_EQ(PTP2_Api_tickPass(api.get(), clock.now_ns(), &wake), 0);
  ASSERT_GT(wake - clock.now_ns(), 700000000);
  const PTP2_Timer_T& decision = env().stateDecisionTimer;
  const std::uint32_t decisionBefore = decision.remaining;
  const int wakesBefore = fake.flags.wakes;

  clock.sleep_ns(700000000);
  ASSERT_EQ(post(kEnvAnnounceReceiptTimeout, 1, 4), 1);
  EXPECT_EQ(fake.flags.wakes, wakesBefore + 1);
  process();
  EXPECT_EQ(env().ticksRun, 700u);
  EXPECT_EQ(decisionBefore - decision.remaining, 350u);
  const PTP2_Timer_T& receipt = port()->timers[kTimerAnnounceReceipt];
  EXPECT_EQ(receipt.remaining, receipt.normalizedTimeout);
  EXPECT_EQ(port()->portDS.announceReceiptTimeout, 4);
}

TEST_F(EngineFixture, LinkAndEnableEvents) {
  struct Step {
    std::uint32_t type;
    std::uint16_t port;
    std::uint32_t value;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool up;
    std::uint8_t enabled;
    std::uint8_t state;
  };
  const Case cases[] = {
      {"enable while down sets the flag only",
       {{kEnvPortEnable, 1, 0}, {kEnvPortEnable, 1, 1}},
       false,
       1,
       PTP2_STATE_INITIALIZING},
      {"link up of an enabled port listens",
       {{kEnvPortEnable, 1, 1}, {kEnvLinkState, 1, 1}},
       true,
       1,
       PTP2_STATE_LISTENING},
      {"link up of a disabled port", {{kEnvPortEnable, 1, 0}, {kEnvLinkState, 1, 1}}, true, 0, PTP2_STATE_DISABLED},
      {"disable and enable while up",
       {{kEnvLinkState, 1, 1}, {kEnvPortEnable, 1, 0}, {kEnvPortEnable, 1, 1}},
       true,
       1,
       PTP2_STATE_LISTENING},
      {"link down", {{kEnvLinkState, 1, 1}, {kEnvLinkState, 1, 0}}, false, 1, PTP2_STATE_INITIALIZING},
      {"ports 0 and 2 do not exist", {{kEnvLinkState, 0, 1}, {kEnvLinkState, 2, 1}}, false, 1, PTP2_STATE_INITIALIZING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_unique<ProbeApi>(fake.env, messaging);
    PTP2_Api_start(api.get(), 1);
    PTP2_Api_enablePort(api.get(), 1);
    process();
    for (const Step& s : c.steps) {
      post(s.type, s.port, s.value);
      process();
    }
    EXPECT_EQ(PTP2_Env_T_getEnabledPort(&env(), 1) != nullptr, c.up);
    EXPECT_EQ(port()->enabled, c.enabled);
    EXPECT_EQ(state(), c.state);
  }
}

TEST_F(EngineFixture, LinkMessagesNameOnlyRealChanges) {
  PTP2_Api_start(api.get(), 1);
  PTP2_Api_enablePort(api.get(), 1);
  PTP2_Debug_setMask(0x40000001);
  ::testing::internal::CaptureStdout();
  post(kEnvLinkState, 1, 0);
  process();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("LinkDown"), std::string::npos);
  ::testing::internal::CaptureStdout();
  post(kEnvLinkState, 1, 1);
  process();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("ENV: LinkUp port 1\n"), std::string::npos);
}

TEST_F(EngineFixture, WithoutEnabledPortsTheStateDecisionRunsEveryTwoSeconds) {
  PTP2_Api_start(api.get(), 1);
  EXPECT_EQ(env().stateDecisionTimer.timeout, 2000u);
  EXPECT_EQ(env().stateDecisionTimer.normalizedTimeout, 1000u);
}

TEST(ProbeEBest, ALaterPortBetterByTopologyBecomesTheEBest) {
  testing::TwoPortEngine engine;
  // The same grandmaster, the same steps: the sender decides, and port 2 hears the lower one.
  testing::AnnounceFields onFirst;
  onFirst.sender[7] = 0x20;
  testing::AnnounceFields onSecond;
  onSecond.sender[7] = 0x10;
  engine.hear(1, onFirst);
  engine.hear(2, onSecond);
  PTP2_Env_T_stateDecision(&engine.env());
  EXPECT_EQ(engine.env().eBestPortId[9], 2);
  EXPECT_EQ(engine.env().eBest.buffer, engine.port(2)->erBest.buffer);
}

TEST_F(EngineFixture, ReinitialisationWithKeyOneRestoresTheStoredValues) {
  struct Case {
    std::uint16_t key;
    std::uint8_t priority1;
    std::uint8_t domain;
    std::uint8_t slaveOnly;
    std::uint8_t receiptTimeout;
  };
  for (const Case& c : {Case{1, 10, 30, 0, 7}, Case{0, 255, 0, 1, 20}}) {
    SCOPED_TRACE(c.key);
    api = std::make_unique<ProbeApi>(fake.env, messaging);
    start();
    fake.clock.defaultDsConfig = DefaultDsConfig{10, 20, 30, 0};
    fake.clock.portDsConfig = PTP2_PortDsConfig_T{1, 7, 0, 1, 0, 2};
    PTP2_Api_setPriority1(api.get(), 99);
    PTP2_Api_start(api.get(), c.key);  // a later start only asks for a re-initialisation
    process();
    EXPECT_EQ(env().defaultDS.priority1, c.priority1);
    EXPECT_EQ(env().defaultDS.domainNumber, c.domain);
    EXPECT_EQ(env().defaultDS.slaveOnly, c.slaveOnly);
    EXPECT_EQ(port()->portDS.announceReceiptTimeout, c.receiptTimeout);
    EXPECT_EQ(state(), PTP2_STATE_LISTENING);
  }
}

TEST_F(EngineFixture, EventsForAMissingPortStillReleaseTheirRecords) {
  start();
  EXPECT_EQ(PTP2_Api_requestUnicast(api.get(), 2, PTP2_MSG_SYNC, -4, 30), 1);
  PortAddress address{};
  std::uint8_t id[8] = {};
  EXPECT_EQ(PTP2_Api_setUnicastMaster(api.get(), 2, id, address), 1);
  process();  // the sanitizer build finds a record that is not freed
  EXPECT_EQ(port()->gm.requested[kGmSync], 0);
}

}  // namespace
}  // namespace probe
