// Sleeps, periodic ticks and time-outs of the card's programs.
//
// The real clock runs at CARD_TIME_SCALE times real time (1 when unset): with a scale of 10
// a 60 s rule takes 6 s, so end-to-end tests of minute-long rules finish quickly. In-process
// tests install a VirtualClock, which only moves when the test (or a sleeping thread, in
// auto-advance mode) moves it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic card time in nanoseconds (scaled).
  virtual std::int64_t now_ns() = 0;
  // Sleep for ns of card time.
  virtual void sleep_ns(std::int64_t ns) = 0;
};

Clock& clock();
void set_clock(Clock* c);  // nullptr restores the real clock

inline std::int64_t mono_ms() { return clock().now_ns() / 1000000; }
inline void sleep_ms(std::int64_t ms) { clock().sleep_ns(ms * 1000000); }
inline void sleep_us(std::int64_t us) { clock().sleep_ns(us * 1000); }

// The time scale of the real clock (CARD_TIME_SCALE, at least 1).
double time_scale();
// A real-time span in milliseconds for a card-time span (for poll and socket time-outs).
int scaled_ms(int card_ms);

class RealClock : public Clock {
 public:
  std::int64_t now_ns() override;
  void sleep_ns(std::int64_t ns) override;
};

class VirtualClock : public Clock {
 public:
  // auto_advance: a sleep moves the clock forward itself and returns at once.
  explicit VirtualClock(bool auto_advance = true) : auto_(auto_advance) {}
  std::int64_t now_ns() override;
  void sleep_ns(std::int64_t ns) override;
  void advance_ns(std::int64_t ns);
  void advance_ms(std::int64_t ms) { advance_ns(ms * 1000000); }

 private:
  bool auto_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t now_ = 1000000000;
};

class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { set_clock(&c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace plat
