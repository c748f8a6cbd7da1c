/*
 * Runs the daemon's named threads and their message queues. A CBaseThread registers itself when
 * built, and Start launches its entry. For a thread with a queue, MessageEntry builds the ring,
 * calls ThreadMain and enters MessageLoop, which first waits at the barrier unless its flag is
 * already set. PostMessage fills the ring and raises semCount_; the loop then drains the ring into
 * HandleMessage, or calls OnTimeout when nothing came in time. Entry, queue size and detached flag
 * must be set before Start.
 */
#include "enginelink/thread.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "enginelink/mem_pool.h"
#include "enginelink/runtime.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace enginelink {
namespace {

// Restarting far above 0 keeps the int from overflowing and a wrapped count from looking like that
// of a new thread.
constexpr int kMessageCountWrapAbove = 0x7FFFFFF0;
constexpr int kMessageCountRestart = 0x10000000;

}  // namespace

// ---- the registry ------------------------------------------------------------------------------

int ThreadRegistry::Register(CBaseThread* thread) {
  const int n = count_.load();
  if (n >= kMaxThreads) {
    return -1;
  }
  // The slot is filled before the count rises, since readers take each index below the count as
  // valid.
  threads_[n] = thread;
  count_.store(n + 1);
  return n;
}

CBaseThread* ThreadRegistry::At(int index) const {
  return index >= 0 && index < count_.load() ? threads_[index] : nullptr;
}

void ThreadRegistry::DebugAllThreads(int argument, CDebugComm& out) const {
  for (int i = 0; i < Count(); ++i) {
    threads_[i]->PrintInfo(argument, out);
  }
}

void ThreadRegistry::DebugThread(int index, const DebugToken* tokens, int tokenCount, CDebugComm& out) const {
  CBaseThread* t = At(index);
  if (t == nullptr) {
    out.Printf("Invalid task picked %d\n", index);
    return;
  }
  t->Debug(tokens, tokenCount, out);
}

int ThreadRegistry::GetThreadInfo(int index, char* name, int nameSize, int& processId, int& taskId) const {
  const CBaseThread* t = At(index);
  if (t == nullptr) {
    return -1;
  }
  if (name != nullptr && nameSize > 0) {
    std::snprintf(name, static_cast<std::size_t>(nameSize), "%s", t->GetName());
  }
  processId = t->GetProcessId();
  taskId = t->GetTaskId();
  return 1;
}

void Runtime::RequestStop() {
  // The flag comes before the wake-ups: a loop woken earlier would see no reason to end and would
  // wait again.
  stopping.store(true);
  for (int i = 0; i < threads.Count(); ++i) {
    threads.At(i)->Wake();
  }
}

// ---- CBaseThread -------------------------------------------------------------------------------

CBaseThread::CBaseThread(Runtime& runtime, const char* name, int priority)
    : runtime_(runtime), priority_(priority), entry_(&CBaseThread::DefaultEntry), entryArg_(this) {
  std::snprintf(name_, sizeof(name_), "%s", name != nullptr ? name : "");
  // From here on the barrier waits for this thread, started or not, until its flag is set. With a
  // full registry index_ is -1 and the barrier does not see the thread.
  index_ = runtime_.threads.Register(this);
  char lockName[kNameMax + 16];  // SetName keeps the first 32 characters
  std::snprintf(lockName, sizeof(lockName), "Post%d_%s", runtime_.threads.Count(), name_);
  postLock_.SetName(lockName);
  postLock_.Init(CMutexThread::kErrorChecking);
  postLock_.SetTrace(&runtime_.trace);
}

CBaseThread::~CBaseThread() = default;

Trace& CBaseThread::GetTrace() const { return runtime_.trace; }

void CBaseThread::HandleMessage(const ThreadMessage&) {}

void CBaseThread::OnTimeout() { timeoutCount_.fetch_add(1); }

// Several threads may post: postLock_ keeps them from taking the same slot, while the loop reads
// without it. A message that finds no ready queue or a full one is logged and lost, and the caller
// is not told.
void CBaseThread::PostMessage(const ThreadMessage& message) {
  ThreadMessage* queue = queue_.load(std::memory_order_acquire);
  if (queueSize_ <= 0 || queue == nullptr) {
    plat::log_msg(LOG_ERR, "Message Receiver not ready %s", name_);
    return;
  }
  if (queueReady_.load() < 1) {
    plat::log_msg(LOG_ERR, "Message dropped, Message queue not ready %s", name_);
    return;
  }
  postLock_.Lock();
  const int w = writeIndex_.load(std::memory_order_relaxed);
  const int next = (w + 1) % queueSize_;
  const int r = readIndex_.load(std::memory_order_acquire);
  // One slot stays empty to tell full from empty, so a queue of size 10 holds 9 messages.
  if (next == r) {
    postLock_.Unlock();
    plat::log_msg(LOG_ERR, "Message in %s full. Message %ld droppped", name_, static_cast<long>(message.word[0]));
    return;
  }
  queue[w] = message;
  writeIndex_.store(next, std::memory_order_release);
  // With 10 slots, next 0 and read index 7 give (0 - 7 + 10) % 10 = 3 queued.
  const int depth = (next - r + queueSize_) % queueSize_;
  if (depth > messagePeak_.load()) {
    messagePeak_.store(depth);
  }
  postLock_.Unlock();
  {
    // The count rises only after the message is in the ring, so the woken loop finds it.
    std::lock_guard<std::mutex> lock(semMutex_);
    ++semCount_;
  }
  semCv_.notify_one();
}

int CBaseThread::Start() {
  if (running_.load() != 0) {
    DebugPrint("Already running\n");
    return kAlreadyRunning;
  }
  DebugPrint("Thread %s priority set to %d\n", name_, priority_);
  // Set before the thread exists, because RecordIds adds 1 on the new thread; with the base
  // ThreadMain a message thread goes 1, 2, 3. A failed start puts 0 back, so Start can be tried
  // again.
  running_.store(1);
  Entry entry = entry_;
  void* argument = entryArg_;
  if (!plat::start_thread(
          name_, priority_, [entry, argument] { entry(argument); }, detached_ != 0, &handle_)) {
    running_.store(0);
    plat::log_msg(LOG_DEBUG, "Start thread failed");
    return -1;
  }
  return 1;
}

// Needs SetDetached(0) before Start: detached_ is 1 by default, and a detached thread cannot be
// joined.
int CBaseThread::Join() { return pthread_join(handle_, nullptr) == 0 ? 1 : -1; }

void CBaseThread::RecordIds() {
  processId_.store(static_cast<int>(::getpid()));
  taskId_.store(static_cast<int>(::syscall(SYS_gettid)));
  running_.fetch_add(1);
}

int CBaseThread::ThreadMain() {
  RecordIds();
  return 0;
}

// The receiver of a frame owns its block, so even this version, which does nothing with it, must
// give it back to the pool.
int CBaseThread::OnFrame(CMemBlock* block) {
  if (block != nullptr) {
    block->Release();
  }
  return 0;
}

void CBaseThread::Post(std::uint32_t id) {
  ThreadMessage m;
  m.word[0] = id;
  PostMessage(m);
}

void CBaseThread::PrintInfo(int, CDebugComm& out) {
  out.Printf("****Thread(%d) %s Created:%d running:%d Message:%d Timeout:%d MessagePeak:%d\n", index_, name_, created_,
             running_.load(), messageCount_.load(), timeoutCount_.load(), messagePeak_.load());
}

void CBaseThread::Debug(const DebugToken*, int, CDebugComm& out) {
  out.Printf("To be implemented: Thread %d  %s\n", index_, name_);
}

void CBaseThread::SetEntry(Entry routine, void* argument) {
  entry_ = routine;
  entryArg_ = argument;
}

void CBaseThread::SetQueueSize(int n) {
  // Ignored once Start was called, because the ring is allocated with this size and its indices
  // wrap at it.
  if (running_.load() < 1) {
    queueSize_ = n;
  }
}

// MessageEntry calls this on the new thread, so messages posted before it ends are dropped with a
// log line. The ready flag is raised last, when the indices and the ring are in place.
void CBaseThread::InitMessageQueue() {
  if (queueSize_ <= 0) {
    return;
  }
  plat::log_msg(LOG_DEBUG, "InitMessageQueue called");
  readIndex_.store(0);
  writeIndex_.store(0);
  {
    std::lock_guard<std::mutex> lock(semMutex_);
    semCount_ = 0;
  }
  queueStore_.reset(new ThreadMessage[static_cast<std::size_t>(queueSize_)]);
  queue_.store(queueStore_.get(), std::memory_order_release);
  queueReady_.store(1);
}

void CBaseThread::WaitForAllThreads() {
  // Its own flag comes first, or this thread would wait for itself and the others for it.
  barrierPassed_.store(1);
  ThreadRegistry& registry = runtime_.threads;
  if (registry.Count() == 0) {
    messageCount_.store(0);
    return;
  }
  int seconds = 0;
  int i = 0;
  while (i < registry.Count()) {
    CBaseThread* t = registry.At(i);
    if (t->BarrierPassed()) {
      ++i;
      continue;
    }
    if (runtime_.Stopping()) {
      return;
    }
    plat::sleep_ms(1000);
    ++seconds;
    if (seconds > kBarrierWarnSeconds) {
      plat::log_msg(LOG_ERR, "Fatal internal errro: Thread %s waiting too long for %s", name_, t->GetName());
    }
    // The 120 seconds cover the whole wait, not each thread; after them this thread goes on
    // without the missing ones.
    if (seconds >= kBarrierGiveUpSeconds) {
      return;
    }
    i = 0;
  }
  messageCount_.store(0);
}

void CBaseThread::DebugPrint(const char* format, ...) {
  // The text is formatted here and passed on as it is, so a percent sign in the result is not read
  // as a format again.
  char text[Trace::kDebugPrintMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  runtime_.trace.Text(text);
}

// Taking the mutex, though nothing changes under it, lets a loop that saw no stop request get into
// its wait first. Otherwise the notification could fall between its check and its wait and be
// missed.
void CBaseThread::Wake() {
  { std::lock_guard<std::mutex> lock(semMutex_); }
  semCv_.notify_all();
}

void CBaseThread::CountMessage() {
  int count = messageCount_.load() + 1;
  if (count > kMessageCountWrapAbove) {
    count = kMessageCountRestart;
  }
  messageCount_.store(count);
}

void CBaseThread::DefaultEntry(void* argument) { static_cast<CBaseThread*>(argument)->ThreadMain(); }

void CBaseThread::MessageEntry(void* argument) {
  auto* self = static_cast<CBaseThread*>(argument);
  self->InitMessageQueue();
  self->ThreadMain();
  if (self->queueSize_ > 0 && self->queue_.load() != nullptr) {
    self->MessageLoop();
  } else {
    plat::log_msg(LOG_DEBUG, "Uninitialized Message queue, Internal error with thread %s", self->name_);
  }
}

void CBaseThread::MessageLoop() {
  running_.fetch_add(1);
  messageCount_.store(0);
  if (barrierPassed_.load() == 0) {
    WaitForAllThreads();
  }
  plat::log_msg(LOG_INFO, "Message thread %s started", name_);
  ThreadMessage* queue = queue_.load();
  while (!runtime_.Stopping()) {
    // The time-out counts from the last wake-up: a thread's timer fires only after
    // timeoutSeconds of card time without any message.
    const std::int64_t deadline = plat::clock().now_ns() + std::int64_t{timeoutSeconds_} * 1000000000;
    const bool realClock = dynamic_cast<plat::RealClock*>(&plat::clock()) != nullptr;
    bool woken = false;
    {
      std::unique_lock<std::mutex> lock(semMutex_);
      waitDeadline_.store(deadline);
      while (semCount_ == 0 && !runtime_.Stopping()) {
        const std::int64_t left = deadline - plat::clock().now_ns();
        if (left <= 0) {
          break;
        }
        // On the real clock one wait covers the rest (scaled to real time); a test's clock moves
        // only when the test moves it, so look at it again every millisecond.
        const auto wait = realClock ? std::chrono::nanoseconds(static_cast<std::int64_t>(left / plat::time_scale()))
                                    : std::chrono::nanoseconds(1000000);
        // With 5 s left and a time scale of 10 this waits at most 0.5 s. An early or spurious
        // wake-up only makes the loop work out the rest again.
        semCv_.wait_for(lock, wait);
      }
      waitDeadline_.store(0);
      // Looked at after the deadline too, so a message posted at the last moment counts as a
      // wake-up and not as a time-out.
      if (semCount_ > 0) {
        semCount_ = 0;  // every queued message is handled below
        woken = true;
      }
    }
    if (runtime_.Stopping()) {
      break;
    }
    if (!woken) {
      OnTimeout();
      continue;
    }
    int handled = 0;
    // Messages posted during the draining join the same batch. Their posts still raise semCount_,
    // so the next pass may wake to an empty queue, which is why the batch end is sent only when
    // something was handled.
    while (readIndex_.load() != writeIndex_.load(std::memory_order_acquire)) {
      const int r = readIndex_.load();
      const ThreadMessage m = queue[r];
      HandleMessage(m);
      // The slot is freed only after the handler returns, so a message being handled still takes
      // up room in the queue.
      readIndex_.store((r + 1) % queueSize_, std::memory_order_release);
      ++handled;
      int count = messageCount_.load() + 1;
      if (count > kMessageCountWrapAbove) {
        count = kMessageCountRestart;
      }
      messageCount_.store(count);
    }
    if (handled > 0) {
      ThreadMessage end;
      end.word[0] = kBatchEndMessage;
      end.word[1] = static_cast<std::uint32_t>(handled);
      HandleMessage(end);
    }
  }
}

}  // namespace enginelink
