// A tick counter that only moves when the test sets it, or, with followClock, the card clock at
// the fake's rate (100 ticks a second).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "svc/tick_source.h"

namespace svc::testing {

class FakeTicks : public TickSource {
 public:
  std::atomic<std::uint32_t> now{0};
  std::atomic<bool> followClock{false};
  std::uint32_t rate = 100;
  std::uint32_t ticksPerSecond() override { return rate; }
  std::uint32_t ticks() override {
    if (followClock.load()) {
      return static_cast<std::uint32_t>(plat::clock().now_ns() / (1000000000 / rate));
    }
    return now.load();
  }
};

}  // namespace svc::testing
