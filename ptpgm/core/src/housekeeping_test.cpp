/*
 * Drives the once-a-second housekeeping and the timer thread against fakes. In the first half,
 * second() sets the client count, runs one pass and returns that pass's alarm calls; the raised
 * flags and the seconds counter stay in the HousekeepingState, so the order of passes matters. In
 * the second half, runUntil() runs timerThread on a real thread, stops it through shell.stop and
 * joins it, after which a test checks queued ticks, semaphore posts or the seconds counted.
 */
#include "ptpgm/housekeeping.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core_fixture.h"

namespace ptpgm::testing {
namespace {

using C = FakeAlarms::Call;

struct HousekeepingTest : CoreFixture {
  HousekeepingTest() {
    shell.alarmInstance = 1;
    start(true);
  }
  // One second with this many clients; the alarm calls it made.
  std::vector<C> second(std::uint32_t clients) {
    // Emptied first, so the result holds this pass's calls alone and an empty result means no
    // alarm changed.
    fake.alarms.clear();
    env().defaultDs.clientCount = clients;
    perSecondHousekeeping(api.get(), &state);
    return fake.alarms.calls();
  }
  HousekeepingState state;
};

struct Step {
  std::uint32_t clients;
  std::vector<C> alarms;
};

void runSteps(HousekeepingTest& t, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.clients) + " clients");
    EXPECT_EQ(t.second(s.clients), s.alarms);
  }
}

TEST_F(HousekeepingTest, ServiceLoadAlarmRisesAtTheThresholdOnceAndClearsFiveBelow) {
  // With a maximum of 100 the client count equals the load in percent. 80 raises alarm 42, 76
  // still holds it, and 75 (80 - 5) clears it; the gap keeps a load hovering near 80 from toggling
  // the alarm.
  PTP2_ClockItf_T_setLoadThreshold(80);
  env().defaultDs.maxClients = 100;
  runSteps(*this, {
                      {79, {}},
                      {80, {{42, 1, 1, 80, {}}}},
                      {80, {}},
                      {95, {}},
                      {76, {}},
                      {75, {{42, 1, 0, 75, {}}}},
                      {75, {}},
                      {80, {{42, 1, 1, 80, {}}}},
                  });
}

TEST_F(HousekeepingTest, ClientLimitAlarmNeedsMoreClientsThanTheMaximum) {
  PTP2_ClockItf_T_setLoadThreshold(80);
  // 11 of 10 clients is 110 %, yet the calls carry 80 and 100: the limit crossed, not the measured
  // load. 10 clients do not clear alarm 41, but 9 (90 %, under 95) do. The final 10 raises only
  // alarm 42, because 10 is not above the maximum.
  env().defaultDs.maxClients = 10;
  runSteps(*this, {
                      {11, {{42, 1, 1, 80, {}}, {41, 1, 1, 100, {}}}},
                      {10, {}},
                      {9, {{41, 1, 0, 95, {}}}},
                      {7, {{42, 1, 0, 75, {}}}},
                      {10, {{42, 1, 1, 80, {}}}},
                  });
}

TEST_F(HousekeepingTest, TheStandbyCardLeavesItsAlarmsAsTheyAre) {
  PTP2_ClockItf_T_setLoadThreshold(50);
  env().defaultDs.maxClients = 10;
  EXPECT_EQ(second(11), (std::vector<C>{{42, 1, 1, 50, {}}, {41, 1, 1, 100, {}}}));
  shell.standby = 1;
  // No clear call is made on standby and the flags survive, so the first active pass with no
  // clients still clears both, at 45 and 95.
  EXPECT_TRUE(second(0).empty());
  EXPECT_EQ(state.loadAlarmRaised, 1);
  EXPECT_EQ(state.clientLimitAlarmRaised, 1);
  shell.standby = 0;
  EXPECT_EQ(second(0), (std::vector<C>{{42, 1, 0, 45, {}}, {41, 1, 0, 95, {}}}));
}

TEST_F(HousekeepingTest, NoLoadNoAlarmWhenTheMaximumIsZeroOrTheEngineIsGone) {
  env().defaultDs.maxClients = 0;
  EXPECT_TRUE(second(5).empty());
  PTP2_Api_stop(api.get());
  EXPECT_TRUE(second(5).empty());
  EXPECT_EQ(getSecondsCounter(&state), 2u) << "the seconds still count";
}

TEST_F(HousekeepingTest, ClientAlarmSummaryRunsAtSecondSixtyOnly) {
  env().defaultDs.maxClients = 100;
  auto summaries = [this] {
    int n = 0;
    for (const std::string& call : modules.calls()) {
      n += call == "clientAlarmSummary" ? 1 : 0;
    }
    return n;
  };
  for (int i = 1; i <= 59; ++i) {
    second(0);
  }
  EXPECT_EQ(summaries(), 0);
  second(0);
  EXPECT_EQ(getSecondsCounter(&state), 60u);
  EXPECT_EQ(summaries(), 1);
  second(0);
  EXPECT_EQ(summaries(), 1);

  // The counter wraps to 120, not 0, so the summary never comes again.
  state.secondsCounter = 0x0FFFFFFF;
  second(0);
  EXPECT_EQ(getSecondsCounter(&state), 120u);
  for (int i = 0; i < 100; ++i) {
    second(0);
  }
  EXPECT_EQ(summaries(), 1);

  // The holdover tick runs every second, on the standby card too.
  shell.standby = 1;
  fake.stack.clear();
  second(0);
  EXPECT_EQ(fake.stack.calls(), std::vector<std::string>{"clockHoldoverTick"});
}

// ---- the timer thread ----

struct TimerThreadTest : CoreFixture {
  TimerThreadTest() {
    Semaphore_create(&shell.dispatcherSemaphore, 0, 0xFFFF);
    shell.dispatcherSemaphoreCreated = true;
  }
  ~TimerThreadTest() override { Semaphore_destroy(&shell.dispatcherSemaphore); }
  // Dispatcher wake-ups posted so far (taken).
  int wakeUps() {
    // sem_trywait takes each post it counts, so a second call starts from zero.
    int n = 0;
    while (sem_trywait(&shell.dispatcherSemaphore.sem) == 0) {
      ++n;
    }
    return n;
  }
  // The condition is polled while the timer runs and must come true for the test to end; the join
  // lets the caller read the queue and semaphore without racing the thread.
  void runUntil(const std::function<bool()>& done) {
    std::thread timer([this] { timerThread(api.get(), &state); });
    while (!done()) {
      std::this_thread::yield();
    }
    shell.stop = 1;
    timer.join();
  }
  HousekeepingState state;
};

TEST_F(TimerThreadTest, TicksAreQueuedAndTheDispatcherWokenWhileEnabledAndRunning) {
  start(true);
  PTP2_Api_setTickEnable(api.get(), 1);
  runUntil([this] { return shell.timerLoops.load() >= 50; });
  std::uint16_t loops = shell.timerLoops.load();
  std::vector<PTP2_EnvEvent_T> events = drainQueue();
  ASSERT_GE(events.size(), 50u);
  EXPECT_LE(events.size(), loops + 2u);
  for (const PTP2_EnvEvent_T& e : events) {
    EXPECT_EQ(e.eventType, PTP2_EV_TICK);
  }
  EXPECT_GE(wakeUps(), 51) << "one per tick and one after the loop";
}

TEST_F(TimerThreadTest, WithTicksDisabledOnlyTheStopWakesTheDispatcher) {
  start(true);
  runUntil([this] { return shell.timerLoops.load() >= 20; });
  EXPECT_EQ(wakeUps(), 1);
  std::vector<PTP2_EnvEvent_T> events = drainQueue();
  ASSERT_EQ(events.size(), 1u) << "the last tick, not droppable";
  EXPECT_EQ(events[0].eventType, PTP2_EV_TICK);
}

TEST_F(TimerThreadTest, ARefusedTickHoldsTheTimerBack100Ms) {
  start(true);
  PTP2_Api_setTickEnable(api.get(), 1);
  // At the drop limit a droppable tick is refused, but the one queued at the stop is still
  // accepted, giving limit + 1.
  fillQueue(PTP2_ENV_QUEUE_DROP_LIMIT);
  std::int64_t before = fake.clock.now_ns();
  runUntil([this] { return shell.timerLoops.load() >= 3; });
  std::uint16_t loops = shell.timerLoops.load();
  // A refused loop costs 100 ms plus the usual 990 us, so three loops take at least 302,970,000
  // ns.
  EXPECT_GE(fake.clock.now_ns() - before, loops * 100990000LL);
  EXPECT_EQ(queue().count, PTP2_ENV_QUEUE_DROP_LIMIT + 1) << "only the last, non-droppable tick got in";
}

TEST_F(TimerThreadTest, HousekeepingRunsOncePerSecondOfClockTicks) {
  start(false);
  env().defaultDs.maxClients = 100;
  fake.ticks.followClock = true;
  std::uint32_t first = fake.ticks.ticks();
  runUntil([this] { return shell.timerLoops.load() >= 3500; });
  // Each loop sleeps 990 us of card time: the first loop finds a second passed since 0, then one
  // run per 100 ticks.
  std::uint32_t last = fake.ticks.ticks();
  // 3500 loops of 990 us are 3.465 s, about 346 ticks of 10 ms, giving 1 + 3 = 4.
  std::uint32_t expected = 1 + (last - first) / 100;
  // One run fewer is allowed, as the last tick is read after the thread ended and its final sleep
  // may have crossed a second.
  EXPECT_GE(getSecondsCounter(&state) + 1, expected);
  EXPECT_LE(getSecondsCounter(&state), expected);
  EXPECT_GE(expected, 4u);
}

}  // namespace
}  // namespace ptpgm::testing
