// The thread framework of enginelinkd. Every long-lived activity is a CBaseThread: a named thread
// with a real-time priority (started through the platform's thread helper, which falls back to
// normal scheduling where the system refuses), an optional message queue with a time-out, a place
// in the daemon's registry of at most 20 threads, and a start barrier at which all threads wait
// for each other.
//
// The queue's time-out and the barrier's one-second steps run on the platform clock, so tests
// run them on a virtual clock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "enginelink/debug_comm.h"
#include "enginelink/mutex.h"

namespace enginelink {

class CBaseThread;
class CMemBlock;
struct Runtime;
class Trace;

// A queue entry: word 0 is the message id, words 1-3 its arguments.
struct ThreadMessage {
  std::uint32_t word[4] = {};
};

// Sent once after every batch of handled messages, with the batch's size in word 1.
inline constexpr std::uint32_t kBatchEndMessage = 1;

class ThreadRegistry {
 public:
  static constexpr int kMaxThreads = 20;

  int Register(CBaseThread* thread);  // its index, or -1 when 20 are registered
  int Count() const { return count_.load(); }
  CBaseThread* At(int index) const;

  void DebugAllThreads(int argument, CDebugComm& out) const;
  void DebugThread(int index, const DebugToken* tokens, int tokenCount, CDebugComm& out) const;
  // Copies the thread's name (cut to nameSize - 1) and ids out: 1, or -1 for an index beyond
  // the registry.
  int GetThreadInfo(int index, char* name, int nameSize, int& processId, int& taskId) const;

 private:
  CBaseThread* threads_[kMaxThreads] = {};
  std::atomic<int> count_{0};
};

class CBaseThread {
 public:
  static constexpr int kNameMax = 65;
  static constexpr int kDefaultTimeoutSeconds = 5;
  static constexpr int kAlreadyRunning = -10;
  static constexpr int kBarrierWarnSeconds = 100;  // warnings from the 101st second on
  static constexpr int kBarrierGiveUpSeconds = 120;

  using Entry = void (*)(void* argument);

  CBaseThread(Runtime& runtime, const char* name, int priority);

  virtual void HandleMessage(const ThreadMessage& message);
  virtual void OnTimeout();
  virtual void PostMessage(const ThreadMessage& message);
  virtual ~CBaseThread();  // the thread itself is neither stopped nor unregistered
  virtual int Start();
  virtual int Join();
  virtual int ThreadMain();
  virtual int OnFrame(CMemBlock* block);
  virtual void Post(std::uint32_t id);
  virtual void PrintInfo(int argument, CDebugComm& out);
  virtual void Debug(const DebugToken* tokens, int tokenCount, CDebugComm& out);

  CBaseThread(const CBaseThread&) = delete;
  CBaseThread& operator=(const CBaseThread&) = delete;

  void SetBarrierPassed(int flag) { barrierPassed_.store(flag > 0 ? 1 : 0); }
  void SetEntry(Entry routine, void* argument);
  void SetQueueSize(int n);
  void SetDetached(int flag) { detached_ = flag; }
  const char* GetName() const { return name_; }
  int IsCreated() const { return created_; }
  int GetIndex() const { return index_; }
  int GetRunning() const { return running_.load(); }
  int GetMessageCount() const { return messageCount_.load(); }
  int GetTimeoutCount() const { return timeoutCount_.load(); }
  int GetMessagePeak() const { return messagePeak_.load(); }
  int GetProcessId() const { return processId_.load(); }
  int GetTaskId() const { return taskId_.load(); }
  bool BarrierPassed() const { return barrierPassed_.load() != 0; }
  // While the message loop waits with nothing queued: the card time (ns) at which it times out;
  // 0 otherwise. A test moving a virtual clock advances it to this point to cause one time-out.
  std::int64_t WaitDeadlineNs() const { return waitDeadline_.load(); }

  void InitMessageQueue();
  void WaitForAllThreads();
  void DebugPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Runtime& GetRuntime() const { return runtime_; }
  Trace& GetTrace() const;
  // Wakes the message loop so that it sees a stop request at once.
  void Wake();

 protected:
  // The entry of threads with a queue: the queue, ThreadMain, then the message loop.
  static void MessageEntry(void* argument);
  // Each derived constructor clears the barrier flag and sets this last.
  void SetCreated() { created_ = 1; }
  void SetTimeoutSeconds(int s) { timeoutSeconds_ = s; }
  // One more message handled by a thread without a queue (the socket servers): the message
  // count, restarting from 0x10000000 after 0x7FFFFFF0.
  void CountMessage();

 private:
  static void DefaultEntry(void* argument);
  void MessageLoop();
  void RecordIds();

  Runtime& runtime_;
  std::atomic<int> barrierPassed_{0};
  int queueSize_ = 0;
  std::atomic<int> readIndex_{0};
  std::atomic<int> writeIndex_{0};
  std::unique_ptr<ThreadMessage[]> queueStore_;
  std::atomic<ThreadMessage*> queue_{nullptr};
  std::atomic<int> queueReady_{0};
  std::mutex semMutex_;
  std::condition_variable semCv_;
  int semCount_ = 0;
  std::atomic<int> messageCount_{-1};
  std::atomic<int> timeoutCount_{0};
  std::atomic<std::int64_t> waitDeadline_{0};
  int timeoutSeconds_ = kDefaultTimeoutSeconds;
  CMutexThread postLock_;
  std::atomic<int> messagePeak_{0};
  char name_[kNameMax + 1] = {};
  int priority_;
  Entry entry_;
  void* entryArg_;
  std::atomic<int> running_{0};
  pthread_t handle_{};
  int detached_ = 1;
  std::atomic<int> taskId_{0};
  std::atomic<int> processId_{0};
  int created_ = 0;
  int index_ = -1;
};

}  // namespace enginelink
