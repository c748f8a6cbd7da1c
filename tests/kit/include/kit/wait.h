// Bounded waits of tests, in real time whatever card clock the process runs on.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace kit {

// Polls cond for at most timeout_ms; whether it held. The pause after a look is 20 ms, or four
// times what the look took when that is longer (at most 250 ms): a look that runs a program (a
// menu, paramcli, pmc) then runs at most a fifth of the time. Looks back to back, a test waiting
// for a daemon that was still starting kept a processor busy starting the tool again and again,
// and on a loaded machine slowed the very daemon it waited for.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  using std::chrono::milliseconds;
  const auto end = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    const auto look = std::chrono::steady_clock::now();
    if (cond()) {
      return true;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - look);
    std::this_thread::sleep_for(std::clamp(4 * took, milliseconds(20), milliseconds(250)));
  }
  return cond();
}

}  // namespace kit
