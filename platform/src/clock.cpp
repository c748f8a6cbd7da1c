/*
 * Lets the program read, sleep on and set time through one replaceable clock. clock() hands out
 * the installed Clock, or a shared RealClock when none is installed. RealClock stretches monotonic
 * time by a scale of at least 1 and shortens its sleeps by the same factor, while VirtualClock
 * moves only by auto-mode sleeps and explicit advances. A Wakeup can cut a RealClock wait short,
 * but only if it was armed first.
 */
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"

namespace plat {
namespace {

std::atomic<Clock*> installed_clock{nullptr};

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
  Clock* c = installed_clock.load();
  return c != nullptr ? *c : real_clock();
}

void set_clock(Clock* c) { installed_clock.store(c); }

double time_scale_from(const char* text) {
  if (text == nullptr) {
    return 1.0;
  }
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // The whole text must be one finite number of at least 1, so "10x", "0.5" and "nan" all give 1.
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 1.0) {
    return 1.0;
  }
  return v;
}

double time_scale() {
  // Read once, on the first call; later changes to the variable have no effect.
  static const double scale = time_scale_from(std::getenv("CARD_TIME_SCALE"));
  return scale;
}

int scaled_ms(int card_ms) {
  if (card_ms <= 0) {
    return card_ms;
  }
  int ms = static_cast<int>(card_ms / time_scale());
  // At scale 10, 5 ms would truncate to 0; a positive span stays at least 1 ms.
  return ms > 0 ? ms : 1;
}

int set_system_time(std::int64_t seconds, std::int64_t microseconds) {
  if (card_root().empty()) {
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>(microseconds)};
    return ::settimeofday(&tv, nullptr) == 0 ? 0 : -1;
  }
  std::FILE* f = std::fopen(card_path(kSystemTimeRecord).c_str(), "ae");
  if (f == nullptr) {
    return -1;
  }
  const bool ok =
      std::fprintf(f, "%lld %lld\n", static_cast<long long>(seconds), static_cast<long long>(microseconds)) > 0;
  // fclose runs even after a failed print, and its result counts because buffered data may only be
  // written there.
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

RealClock::RealClock(double scale) : scale_(scale >= 1.0 ? scale : 1.0), start_(raw_mono_ns()) {}

std::int64_t RealClock::now_ns() {
  std::int64_t elapsed = raw_mono_ns() - start_;
  // Only the time since construction is scaled: at scale 10, 2 s later reads start_ + 20 s.
  return start_ + static_cast<std::int64_t>(static_cast<double>(elapsed) * scale_);
}

void RealClock::sleep_ns(std::int64_t ns) {
  if (ns <= 0) {
    return;
  }
  auto real = static_cast<std::int64_t>(static_cast<double>(ns) / scale_);
  timespec ts{static_cast<time_t>(real / 1000000000), static_cast<long>(real % 1000000000)};
  // An interrupted nanosleep stores the remaining time in ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void RealClock::wait_ns(std::int64_t ns, Wakeup& wakeup) {
  (void)wakeup.wait_real(
      std::chrono::nanoseconds(ns > 0 ? static_cast<std::int64_t>(static_cast<double>(ns) / scale_) : 0));
}

void Wakeup::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_.store(false);
  woken_ = false;
}

void Wakeup::wake() {
  if (!armed_.load()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so it cannot slip between the waiter's check and its sleep.
    woken_ = true;
  }
  cv_.notify_one();
}

bool Wakeup::wait_real(std::chrono::nanoseconds real) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool woken = cv_.wait_for(lock, real, [this] { return woken_; });
  armed_.store(false);
  woken_ = false;
  return woken;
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
  ++sleepers_;
  // Wakes wait_for_sleepers, which waits on the same condition variable; until is already fixed,
  // so an advance from now on counts towards this sleep.
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until; });
  --sleepers_;
}

void VirtualClock::wait_for_sleepers(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

void VirtualClock::advance_ns(std::int64_t ns) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += ns;
  }
  cv_.notify_all();
}

}  // namespace plat
