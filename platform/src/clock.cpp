#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace plat {
namespace {

std::atomic<Clock*> installed{nullptr};

RealClock& real_clock() {
  static RealClock c;
  return c;
}

std::int64_t raw_mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Clock& clock() {
  Clock* c = installed.load();
  return c != nullptr ? *c : real_clock();
}

void set_clock(Clock* c) { installed.store(c); }

double time_scale() {
  static const double scale = [] {
    const char* s = std::getenv("CARD_TIME_SCALE");
    double v = s != nullptr ? std::atof(s) : 1.0;
    return v >= 1.0 ? v : 1.0;
  }();
  return scale;
}

int scaled_ms(int card_ms) {
  if (card_ms <= 0) {
    return card_ms;
  }
  int ms = static_cast<int>(card_ms / time_scale());
  return ms > 0 ? ms : 1;
}

std::int64_t RealClock::now_ns() {
  static const std::int64_t start = raw_mono_ns();
  double scale = time_scale();
  std::int64_t elapsed = raw_mono_ns() - start;
  return start + static_cast<std::int64_t>(static_cast<double>(elapsed) * scale);
}

void RealClock::sleep_ns(std::int64_t ns) {
  if (ns <= 0) {
    return;
  }
  auto real = static_cast<std::int64_t>(static_cast<double>(ns) / time_scale());
  timespec ts{static_cast<time_t>(real / 1000000000), static_cast<long>(real % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::int64_t VirtualClock::now_ns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void VirtualClock::sleep_ns(std::int64_t ns) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto_) {
    if (ns > 0) {
      now_ += ns;
    }
    lock.unlock();
    cv_.notify_all();
    return;
  }
  std::int64_t until = now_ + (ns > 0 ? ns : 0);
  cv_.wait(lock, [&] { return now_ >= until; });
}

void VirtualClock::advance_ns(std::int64_t ns) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += ns;
  }
  cv_.notify_all();
}

}  // namespace plat
