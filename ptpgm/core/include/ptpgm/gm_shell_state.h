// The grandmaster's process-wide flags and numbers (GmShellState), created by main and handed to
// every module and thread. The fields are plain values written once during start-up before the
// threads that read them start; the stop flag, the standby flag and the two liveness counters
// change while the threads run and are atomics. The instance rule that fills them lives with
// the daemon's start-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "ptpstack/counting_semaphore.h"

namespace ptpgm {

// The stop flag: an atomic byte whose setting also wakes the timer thread from an idle sleep, so
// that it leaves its loop (and wakes the dispatcher) at once, and the threads that only wait for
// it (waitSet).
class StopFlag {
 public:
  explicit StopFlag(plat::Wakeup& timer) : timer_(timer) {}
  StopFlag& operator=(std::uint8_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.store(value);
    }
    if (value != 0) {
      set_.notify_all();
      timer_.wake();
    }
    return *this;
  }
  std::uint8_t load() const { return value_.load(); }
  // Returns once the flag is set.
  void waitSet() {
    std::unique_lock<std::mutex> lock(mutex_);
    set_.wait(lock, [this] { return value_.load() != 0; });
  }

 private:
  std::atomic<std::uint8_t> value_{0};
  plat::Wakeup& timer_;
  std::mutex mutex_;
  std::condition_variable set_;
};

struct GmShellState {
  // Cuts the timer thread's idle sleep short: new work in the event queue, ticks switched on,
  // the stop flag.
  plat::Wakeup timerWakeup;
  // Every thread loop ends when it is non-zero (SIGTERM, the console "q", a failed PostParam).
  StopFlag stop{timerWakeup};
  int debug = 0;                   // -d: traces on standard output, keyboard listener, foreground
  int foreground = 0;              // -f: foreground
  std::uint16_t engine = 0;        // packet engine and instance (0 or 1), from the program name
  std::uint16_t ethIface = 0;      // 2 (eth2), 3 (eth3) or 255 (bond0)
  std::uint8_t alarmInstance = 0;  // 0, 1 or 255
  std::atomic<std::uint8_t> standby{0};
  std::uint8_t extendedMode = 0;
  std::uint8_t reflectorMode = 0;
  std::uint8_t noInterface = 0;  // no interface row carries PTP (socket count 0)
  std::atomic<std::uint16_t> timerLoops{0};
  std::atomic<std::uint16_t> dispatcherLoops{0};
  // Wakes the dispatcher: posted by the timer after each tick and by producers that need a
  // prompt reaction; created (count 0) by the start-up parameters.
  Semaphore dispatcherSemaphore{};
  std::atomic<bool> dispatcherSemaphoreCreated{false};

  bool stopping() const { return stop.load() != 0; }
};

}  // namespace ptpgm
