#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "kit/card_root.h"
#include "kit/program.h"

namespace plat {
namespace {

std::int64_t raw_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Under a card root the system time is recorded, never set.
TEST(SystemTime, RecordedUnderACardRoot) {
  kit::ScopedCardRoot root;
  EXPECT_EQ(set_system_time(1199145599, 0), 0);
  EXPECT_EQ(set_system_time(1798761600, 250), 0);
  EXPECT_EQ(kit::read_file(root.path() + kSystemTimeRecord), "1199145599 0\n1798761600 250\n");
}

TEST(TimeScale, FromTheEnvironmentText) {
  struct Case {
    const char* text;
    double scale;
  };
  const Case cases[] = {
      {nullptr, 1.0}, {"10", 10.0}, {"2.5", 2.5}, {"1", 1.0}, {"0.5", 1.0}, {"0", 1.0},
      {"-3", 1.0},    {"abc", 1.0}, {"10x", 1.0}, {"", 1.0},  {"inf", 1.0}, {"nan", 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_scale_from(c.text), c.scale) << (c.text != nullptr ? c.text : "(unset)");
  }
}

// Card time advances `scale` times as fast as the monotonic clock: the card-time span between
// two readings lies between the scaled real spans measured just inside and just outside them.
TEST(RealClock, RunsScaled) {
  for (double scale : {1.0, 10.0}) {
    RealClock c(scale);
    std::int64_t outer_start = raw_ns();
    std::int64_t card_start = c.now_ns();
    std::int64_t inner_start = raw_ns();
    timespec pause{0, 5000000};
    nanosleep(&pause, nullptr);
    std::int64_t inner_end = raw_ns();
    std::int64_t card_end = c.now_ns();
    std::int64_t outer_end = raw_ns();
    double card = static_cast<double>(card_end - card_start);
    EXPECT_GE(card + 1000, scale * static_cast<double>(inner_end - inner_start)) << scale;
    EXPECT_LE(card, scale * static_cast<double>(outer_end - outer_start) + 1000) << scale;

    // A sleep of card time lasts at least that much card time.
    std::int64_t before = c.now_ns();
    c.sleep_ns(50000000);
    EXPECT_GE(c.now_ns() - before, 50000000) << scale;
  }
}

// An armed wait ends when woken (before it began or while it runs); a wake-up given while nobody
// is armed is lost, and the wait sleeps its whole span.
TEST(RealClock, ArmedWaitEndsWhenWoken) {
  RealClock c(10.0);
  Wakeup w;
  w.wake();
  w.arm();
  std::int64_t before = c.now_ns();
  c.wait_ns(50000000, w);
  EXPECT_GE(c.now_ns() - before, 50000000) << "the wake-up before arming was lost";

  w.arm();
  w.wake();
  c.wait_ns(3600000000000, w);  // returns at once, else the test times out

  std::atomic<bool> done{false};
  w.arm();
  std::thread sleeper([&] {
    c.wait_ns(3600000000000, w);
    done = true;
  });
  while (!done) {
    w.wake();
    std::this_thread::yield();
  }
  sleeper.join();
}

TEST(VirtualClock, AutoAdvanceMovesTimeBySleeping) {
  VirtualClock v(true);
  ScopedClock use(v);
  std::int64_t start = mono_ms();
  sleep_ms(60000);  // returns at once
  EXPECT_EQ(mono_ms() - start, 60000);
  sleep_us(500);
  sleep_ms(0);
  sleep_ms(-5);
  EXPECT_EQ(clock().now_ns() - start * 1000000, 60000500000);
  v.advance_ms(1000);
  EXPECT_EQ(mono_ms() - start, 61000);
  // A wait that a wake-up could cut short sleeps its span here.
  Wakeup w;
  w.arm();
  w.wake();
  v.wait_ns(2000000000, w);
  EXPECT_EQ(mono_ms() - start, 63000);
}

TEST(VirtualClock, ManualSleeperWakesOnlyWhenTimeReachesItsEnd) {
  VirtualClock v(false);
  ScopedClock use(v);
  std::int64_t start = v.now_ns();
  std::atomic<bool> woke{false};
  std::atomic<std::int64_t> woke_at{0};
  std::thread sleeper([&] {
    sleep_ms(1000);
    woke_at = v.now_ns();
    woke = true;
  });
  v.wait_for_sleepers(1);
  v.advance_ms(400);
  v.advance_ms(500);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);  // 900 ms of the 1000 have passed
  v.advance_ms(100);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_at - start, 1000000000);
}

}  // namespace
}  // namespace plat
