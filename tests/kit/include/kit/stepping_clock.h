// A card clock that only moves when someone sleeps: each sleep adds its length, counts, and
// then runs the test's hook with the time slept so far (to let a held answer go, say).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/clock.h"

namespace kit {

class SteppingClock : public plat::Clock {
 public:
  std::int64_t now_ns() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void sleep_ns(std::int64_t ns) override {
    std::function<void(std::int64_t)> hook;
    std::int64_t slept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += ns > 0 ? ns : 0;
      ++sleeps_;
      slept = (now_ - kStart) / 1000000;
      hook = hook_;
    }
    if (hook) {
      hook(slept);
    }
  }
  void on_sleep(std::function<void(std::int64_t slept_ms)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  int sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  std::int64_t slept_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (now_ - kStart) / 1000000;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = kStart;
    sleeps_ = 0;
  }

 private:
  static constexpr std::int64_t kStart = 1000000000;
  mutable std::mutex mutex_;
  std::int64_t now_ = kStart;
  int sleeps_ = 0;
  std::function<void(std::int64_t)> hook_;
};

}  // namespace kit
