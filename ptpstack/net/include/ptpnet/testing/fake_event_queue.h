// A test double of the daemon's side of the stack whose event queue behaves as the daemon's:
// 4096 entries, droppable events refused while 1024 or more wait. The environment's running
// and tick switches are atomics because the port interface's receive thread reads them while
// a test changes them. Events left in the queue have their message buffers released with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "ptpstack/daemon_api.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptp2::testing {

class FakeEventQueue : public FakeDaemonApi {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kDroppableLimit = 1024;

  std::atomic<int> runningFlag{1};
  std::atomic<int> tickFlag{1};

  ~FakeEventQueue() override { drain(); }

  int isRunning() override { return runningFlag.load(); }
  int isTickEnabled() override { return tickFlag.load(); }

  int postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable) override {
    if (runningFlag.load() == 0) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if ((droppable != 0 && queue_.size() >= kDroppableLimit) || queue_.size() >= kCapacity) {
      ++refused_;
      return 0;
    }
    queue_.push_back(*event);
    cv_.notify_all();
    return 1;
  }

  // Puts n events without a frame in the queue, as if the dispatcher had fallen behind.
  void backlog(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      PTP2_EnvEvent_T ev;
      PTP2_EnvEvent_T_init(&ev, 1);
      queue_.push_back(ev);
    }
  }

  // The oldest event, waiting up to timeout for one; its message buffer passes to the caller.
  std::optional<PTP2_EnvEvent_T> take(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
      return std::nullopt;
    }
    PTP2_EnvEvent_T ev = queue_.front();
    queue_.pop_front();
    return ev;
  }

  // Releases every queued event and its buffer.
  void drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (PTP2_EnvEvent_T& ev : queue_) {
      PTP2_Message_free(&ev.message);
    }
    queue_.clear();
  }

  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  std::size_t refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PTP2_EnvEvent_T> queue_;
  std::size_t refused_ = 0;
};

}  // namespace ptp2::testing
