// Sleeps, periodic ticks and time-outs of the card's programs.
//
// The real clock runs at CARD_TIME_SCALE times real time (1 when unset): with a scale of 10
// a 60 s rule takes 6 s, so end-to-end tests of minute-long rules finish quickly. In-process
// tests install a VirtualClock, which only moves when the test (or a sleeping thread, in
// auto-advance mode) moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

// A sleep that another thread can cut short: a loop with nothing to do until its next deadline
// sleeps until then, and whoever hands it work wakes it. The sleeper arms the wake-up, checks
// once more whether work is waiting, then sleeps (Clock::wait_ns); a wake() from the arming on
// ends that sleep, or makes it return at once. A wake() while nobody is armed costs one atomic
// read, so producers may call it on every hand-over.
class Wakeup {
 public:
  void arm() { armed_.store(true); }
  void disarm();
  void wake();
  // Waits up to `real` (real time, not card time), less when woken; disarms. True when woken.
  bool wait_real(std::chrono::nanoseconds real);

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic card time in nanoseconds (scaled).
  virtual std::int64_t now_ns() = 0;
  // Sleep for ns of card time.
  virtual void sleep_ns(std::int64_t ns) = 0;
  // Sleep for up to ns of card time, less when `wakeup` (armed by the caller) is woken meanwhile;
  // disarms it. A clock that cannot cut a sleep short sleeps the whole span.
  virtual void wait_ns(std::int64_t ns, Wakeup& wakeup) {
    sleep_ns(ns);
    wakeup.disarm();
  }
};

Clock& clock();
void set_clock(Clock* c);  // nullptr restores the real clock

inline std::int64_t mono_ms() { return clock().now_ns() / 1000000; }
inline void sleep_ms(std::int64_t ms) { clock().sleep_ns(ms * 1000000); }
inline void sleep_us(std::int64_t us) { clock().sleep_ns(us * 1000); }

// The time scale of the real clock (CARD_TIME_SCALE, at least 1).
double time_scale();
// The scale a CARD_TIME_SCALE text gives: a number of at least 1, else 1 (unset, garbage).
double time_scale_from(const char* text);
// A real-time span in milliseconds for a card-time span (for poll and socket time-outs).
int scaled_ms(int card_ms);

// Sets the system's time of day (UTC seconds and microseconds since 1970): settimeofday on the
// card (no card root). Under a card root (a PC) the machine's clock is never touched: the time
// is appended as a line "SECONDS MICROSECONDS" to kSystemTimeRecord below the root, and the
// call succeeds. 0, or -1 when the time could not be set or recorded.
inline constexpr const char* kSystemTimeRecord = "/tmp/.sim_system_time";
int set_system_time(std::int64_t seconds, std::int64_t microseconds);

class RealClock : public Clock {
 public:
  // Card time runs `scale` times faster than the monotonic clock from the moment of creation.
  explicit RealClock(double scale = time_scale());
  std::int64_t now_ns() override;
  void sleep_ns(std::int64_t ns) override;
  void wait_ns(std::int64_t ns, Wakeup& wakeup) override;

 private:
  double scale_;
  std::int64_t start_;
};

class VirtualClock : public Clock {
 public:
  // auto_advance: a sleep moves the clock forward itself and returns at once.
  explicit VirtualClock(bool auto_advance = true) : auto_(auto_advance) {}
  std::int64_t now_ns() override;
  void sleep_ns(std::int64_t ns) override;
  void advance_ns(std::int64_t ns);
  void advance_ms(std::int64_t ms) { advance_ns(ms * 1000000); }
  // Manual mode: wait (in real time) until at least n threads sleep on this clock, so that a
  // test advances the clock only once the sleepers it means to wake have started sleeping.
  void wait_for_sleepers(int n);

 private:
  bool auto_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t now_ = 1000000000;
  int sleepers_ = 0;
};

class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { set_clock(&c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace plat
