// Threads of the card's daemons. Real-time threads ask for SCHED_FIFO at their priority;
// where the system refuses (an unprivileged PC) the thread runs with normal scheduling and
// one log line says so.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>

namespace plat {

// Start a thread running fn. fifo_priority 0 keeps normal scheduling. Returns false when the
// thread could not be created. out, when given, receives the thread (joinable unless detached).
bool start_thread(const std::string& name, int fifo_priority, std::function<void()> fn, bool detached = true,
                  pthread_t* out = nullptr);

// Move the calling thread to SCHED_FIFO at priority (0: SCHED_OTHER). Returns true when the
// system accepted; otherwise logs one line naming the thread and returns false.
bool set_current_priority(int fifo_priority, const std::string& name = {});

// A thread with normal scheduling that its owner joins: join() waits for it once, and the
// destructor joins one still running.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  ~JoinableThread() { join(); }
  bool start(const std::string& name, std::function<void()> fn) {
    started_ = start_thread(name, 0, std::move(fn), false, &tid_);
    return started_;
  }
  void join() {
    if (started_) {
      pthread_join(tid_, nullptr);
      started_ = false;
    }
  }

 private:
  pthread_t tid_{};
  bool started_ = false;
};

}  // namespace plat
