#include "ptpstack/counting_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/clock.h"

namespace {

int count_of(Semaphore& s) {
  int v = -1;
  sem_getvalue(&s.sem, &v);
  return v;
}

TEST(SemaphoreTest, LockCountsWithoutComplaint) {
  Semaphore s;
  ::testing::internal::CaptureStdout();
  Semaphore_create(&s, 1, 3);
  EXPECT_EQ(s.maxCount, 3);
  EXPECT_EQ(Semaphore_wait(&s), 0);
  EXPECT_EQ(count_of(s), 0);
  EXPECT_EQ(Semaphore_post(&s), 0);
  EXPECT_EQ(Semaphore_post(&s), 0);  // the recorded maximum is not enforced
  EXPECT_EQ(count_of(s), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Semaphore_destroy(&s), 0);
}

TEST(SemaphoreTest, PostAtTheSystemCeilingIsRefused) {
  Semaphore s;
  Semaphore_create(&s, SEM_VALUE_MAX, 3);
  ::testing::internal::CaptureStdout();
  EXPECT_NE(Semaphore_post(&s), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " Semaphore reached max Value, semaphore count is unchanged\n");
  EXPECT_EQ(count_of(s), SEM_VALUE_MAX);
  Semaphore_destroy(&s);
}

TEST(SemaphoreTest, CreateFailureIsOnlyReported) {
  Semaphore s;
  ::testing::internal::CaptureStdout();
  Semaphore_create(&s, static_cast<unsigned>(SEM_VALUE_MAX) + 1u, 7);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " Can not create semaphore\n");
  EXPECT_EQ(s.maxCount, 7);
  EXPECT_GT(ptp2::semaphoreTickRate(), 0);  // cached all the same
}

class TimedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { Semaphore_create(&sem_, 0, 1); }
  void TearDown() override { Semaphore_destroy(&sem_); }
  Semaphore sem_;
};

TEST_F(TimedWaitTest, TakesAFreeSemaphoreAtOnce) {
  plat::VirtualClock clk;
  plat::ScopedClock use(clk);
  Semaphore_post(&sem_);
  std::int64_t start = clk.now_ns();
  EXPECT_EQ(Semaphore_timedWait(&sem_, 3), 0);
  EXPECT_EQ(clk.now_ns(), start);
  EXPECT_EQ(count_of(sem_), 0);
}

TEST_F(TimedWaitTest, TriesExactlyOnceWithoutALimit) {
  // Time-out 0, and a wait before any semaphore was created (tick rate 0): one try, no sleep.
  plat::VirtualClock clk;
  plat::ScopedClock use(clk);
  long rate = ptp2::semaphoreTickRate();
  struct Case {
    const char* name;
    long rate;
    std::uint16_t timeout;
  };
  const Case cases[] = {{"time-out 0", rate, 0}, {"no create yet", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptp2::setSemaphoreTickRate(c.rate);
    std::int64_t start = clk.now_ns();
    EXPECT_EQ(Semaphore_timedWait(&sem_, c.timeout), -1);
    EXPECT_EQ(clk.now_ns(), start);
  }
  ptp2::setSemaphoreTickRate(rate);
}

TEST_F(TimedWaitTest, GivesUpWhenTheTimeRunsOut) {
  plat::VirtualClock clk;  // each 1 ms sleep moves the virtual clock
  plat::ScopedClock use(clk);
  std::int64_t start = clk.now_ns();
  EXPECT_EQ(Semaphore_timedWait(&sem_, 2), -1);
  std::int64_t waited_ms = (clk.now_ns() - start) / 1000000;
  long tick_ms = 1000 / ptp2::semaphoreTickRate();
  EXPECT_GE(waited_ms, 2000 - tick_ms);
  EXPECT_LE(waited_ms, 2000 + 1);
}

TEST_F(TimedWaitTest, TakesASemaphorePostedDuringTheWait) {
  plat::VirtualClock clk(false);  // the test moves the clock
  plat::ScopedClock use(clk);
  std::atomic<int> result{99};
  std::int64_t start = clk.now_ns();
  std::thread waiter([&] { result = Semaphore_timedWait(&sem_, 5); });
  // The post comes once the waiter has found nothing and sleeps: it is taken during the wait.
  clk.wait_for_sleepers(1);
  for (int i = 0; i < 100; ++i) {
    clk.advance_ms(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Semaphore_post(&sem_);
  // Bounded: the waiter gives up after 5 s of virtual time at the latest.
  while (result.load() == 99) {
    clk.advance_ms(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(clk.now_ns() - start, 5000000000LL);
}

TEST_F(TimedWaitTest, GivesUpAtTheTickCounterWrap) {
  plat::VirtualClock clk;
  plat::ScopedClock use(clk);
  // Move the clock to five ticks before the 32-bit tick counter wraps.
  std::int64_t rate = ptp2::semaphoreTickRate();
  std::int64_t target_ticks = (std::int64_t{1} << 32) - 5;
  std::int64_t target_ns = (target_ticks / rate) * 1000000000 + (target_ticks % rate) * 1000000000 / rate + 1;
  clk.advance_ns(target_ns - clk.now_ns());
  ASSERT_EQ(ptp2::semaphoreTicks(), 0xFFFFFFFBu);
  std::int64_t start = clk.now_ns();
  EXPECT_EQ(Semaphore_timedWait(&sem_, 60), -1);
  // It stopped at the wrap, after about five ticks, with most of the minute left.
  EXPECT_LT(clk.now_ns() - start, 1000000000LL);
}

}  // namespace
