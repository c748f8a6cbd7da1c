// Bounded waits of tests, in real time whatever card clock the process runs on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kit {

// Polls cond every 20 ms for at most timeout_ms; whether it held.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace kit
