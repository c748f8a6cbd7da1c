#include "synce/timer_thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kit/stepping_clock.h"
#include "synce/startup.h"
#include "synce/testing/fake_env.h"

namespace synce {
namespace {

using testing::FakeEnv;

using testing::kMac2;
using testing::kMac3;
constexpr std::size_t kFlagsByte = 20;
constexpr std::size_t kSsmByte = 27;

// The transmit loop on a card clock that moves 5 ms with every poll: a test schedules what
// happens at which card millisecond (counted from the loop's start) and when the loop ends.
class TimerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Option I, Normal, output PQL 1 (QL-PRC): both optical ports send SSM 2.
    const std::map<int, std::string> system = {{kParamSsmOption, "1"}, {kParamOscType, "1"},   {kParamCurrentRef, "0"},
                                               {kParamLoopState, "4"}, {kParamOutputPql, "1"}, {kParamPtpPort, "2"},
                                               {kParamIocStandby, "0"}};
    for (const auto& [id, value] : system) {
      fake_.params.set(id, 0, value);
    }
    for (int port : {0, 1}) {
      for (int id : {kParamEsmcState, kParamQlState, kParamQlMode}) {
        fake_.params.set(id, port, "1");
      }
      fake_.params.set(kParamSfpType, port, "2");
    }
    fake_.link.setMac("eth2", kMac2);
    fake_.link.setMac("eth3", kMac3);
  }

  // Reads the parameters and takes both ports' sockets as open (the receiver thread is not
  // started: the test hands received codes to the quality logic itself).
  void start() {
    ASSERT_EQ(PreParam(s_), 0);
    s_.esmcPeriodTicks = s_.clockTicksPerSecond;
    for (int port : {0, 1}) {
      s_.portReceiveActive[port] = s_.quality.ports[port].esmcEnabled.load();
      s_.socketOpen[port] = true;
    }
  }

  void at(std::int64_t ms, std::function<void()> action) { actions_.emplace(ms, std::move(action)); }

  // Runs the loop until endMs of card time.
  void run(std::int64_t endMs) {
    at(endMs, [this] { s_.stopRequested = 1; });
    clock_.on_sleep([this](std::int64_t slept) {
      while (!actions_.empty() && actions_.begin()->first <= slept) {
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action();
      }
    });
    timerThread(s_);
    clock_.on_sleep(nullptr);
  }

  // The frames sent, as "ms:port:flags:ssm" from the loop's start.
  std::vector<std::string> sends() const {
    std::vector<std::string> out;
    for (const auto& sent : fake_.link.sent()) {
      out.push_back(std::to_string(sent.atMs - kStartMs) + ":" + std::to_string(sent.port) + ":" +
                    std::to_string(sent.frame[kFlagsByte]) + ":" + std::to_string(sent.frame[kSsmByte]));
    }
    return out;
  }

  static constexpr std::int64_t kStartMs = 1000;  // the stepping clock's start
  kit::SteppingClock clock_;
  plat::ScopedClock scoped_{clock_};
  FakeEnv fake_;
  SsmdState s_{fake_.env};
  std::multimap<std::int64_t, std::function<void()>> actions_;
};

TEST_F(TimerThreadTest, FirstEsmcOnTheFifthPassThenOneEachPeriod) {
  start();
  run(6100);
  // Passes at 5, 1000, 2000, 3000 ms send nothing; port 1 follows port 0 after 5 ms.
  EXPECT_EQ(sends(), (std::vector<std::string>{"4000:0:16:2", "4005:1:16:2", "5000:0:16:2", "5005:1:16:2",
                                               "6000:0:16:2", "6005:1:16:2"}));
  const auto sent = fake_.link.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::equal(kMac2.begin(), kMac2.end(), sent[0].frame.begin() + 6));
  EXPECT_TRUE(std::equal(kMac3.begin(), kMac3.end(), sent[1].frame.begin() + 6));
  // The loop's end stops the port interface.
  EXPECT_EQ(fake_.link.closes(), 2);
}

TEST_F(TimerThreadTest, OnlyPortsTakingPartWithAnOpticalSfpSend) {
  fake_.params.set(kParamSfpType, 0, "1");
  fake_.params.set(kParamEsmcState, 1, "0");
  start();
  run(4500);
  EXPECT_TRUE(sends().empty());
}

TEST_F(TimerThreadTest, StandbyCardIsSilentWhileItsTimeOutsExpire) {
  fake_.params.set(kParamIocStandby, 0, "3");
  start();
  ASSERT_EQ(s_.cardStandby, 1);
  std::vector<std::string> seen;
  const auto look = [&] {
    seen.push_back(std::to_string(s_.quality.ports[0].rxSsm) + "/" + std::to_string(s_.quality.ports[0].txSsm));
  };
  // The neighbour sends our own quality once, at 500 ms: DNU goes back.
  at(500, [&] { (void)esmcSsmReceived(s_.quality, 0, 0x02, false); });
  at(600, look);
  // Ten periods later (the pass at 10000 ms) the code is forgotten and the port's choice made
  // again; then again ten periods on.
  at(9995, look);
  at(10005, look);
  at(15000, [&] { s_.quality.ports[0].rxSsm = 0x02; });
  at(19995, look);
  at(20005, look);
  // Back to active at 20500 ms: the start-up passes count only on an active card, so it sends
  // from its fifth active pass on.
  at(20500, [&] { s_.cardStandby = 0; });
  run(26100);
  EXPECT_EQ(seen, (std::vector<std::string>{"2/15", "2/15", "255/2", "2/2", "255/2"}));
  EXPECT_EQ(sends(), (std::vector<std::string>{"25000:0:16:2", "25005:1:16:2", "26000:0:16:2", "26005:1:16:2"}));
}

TEST_F(TimerThreadTest, QualityChangeSendsAnEventEsmcAtOnce) {
  start();
  // A management request puts the loop into Holdover at 6498 ms: option I gives QL-SSU-A (4).
  at(6498, [&] {
    s_.quality.systemMode = kHoldover;
    ASSERT_EQ(updateSystemQl(s_, true), 0);
  });
  run(7100);
  EXPECT_EQ(sends(),
            (std::vector<std::string>{"4000:0:16:2", "4005:1:16:2", "5000:0:16:2", "5005:1:16:2", "6000:0:16:2",
                                      "6005:1:16:2", "6500:0:24:4", "6505:1:24:4", "7000:0:16:4", "7005:1:16:4"}));
}

TEST_F(TimerThreadTest, PendingRecomputationsRunInTheNextTwoPeriods) {
  start();
  // The loop state changes without a recomputation; request 11 then asks for two.
  at(4500, [&] {
    s_.quality.systemMode = kFreerun;
    s_.reevaluationCount = 2;
  });
  at(4600, [&] { EXPECT_EQ(s_.quality.systemSsm, 2); });
  at(5100, [&] { EXPECT_EQ(s_.reevaluationCount, 1); });
  run(6100);
  EXPECT_EQ(s_.reevaluationCount, 0);
  // The period's recomputation raises the event flag of the same pass.
  EXPECT_EQ(sends(), (std::vector<std::string>{"4000:0:16:2", "4005:1:16:2", "5000:0:24:4", "5005:1:24:4",
                                               "6000:0:16:4", "6005:1:16:4"}));
}

TEST_F(TimerThreadTest, RateCodesAtOneHundredTicksASecond) {
  start();
  struct Case {
    std::uint32_t code;
    int result;
    std::uint32_t ticks;
  };
  // clang-format off
  const Case cases[] = {
      {1, 0, 100}, {2, 0, 10}, {0, 0, 10}, {3, 0, 1}, {4, 0, 1000}, {5, 0, 10000},
      {6, -1, 10000}, {0xFFFFFFFF, -1, 10000},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(setEsmcRate(s_, c.code), c.result);
    EXPECT_EQ(s_.esmcPeriodTicks, c.ticks);
  }
  // Code 2: ten ESMC a second on each port, 100 ms apart, once the start-up passes are done.
  ASSERT_EQ(setEsmcRate(s_, 2), 0);
  run(2000);
  std::vector<std::int64_t> port0;
  for (const auto& sent : fake_.link.sent()) {
    if (sent.port == 0) {
      port0.push_back(sent.atMs - kStartMs);
    }
  }
  ASSERT_GE(port0.size(), 10u);
  EXPECT_LT(port0.front(), 500);
  for (std::size_t i = 1; i < port0.size(); ++i) {
    EXPECT_EQ(port0[i] - port0[i - 1], 100) << i;
  }
}

}  // namespace
}  // namespace synce
