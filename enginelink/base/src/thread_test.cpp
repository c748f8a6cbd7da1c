/*
 * The tests drive the framework's thread registry, message queue, start and barrier through a
 * small recording subclass, each with its own Runtime. Results are read from getters, the debug
 * text and captured log lines. Where timing matters, a scoped clock replaces real time, so seconds
 * pass only as the test or the barrier's sleeps move it. Tests with a live message loop wait for a
 * condition first and check afterwards, because the loop runs on its own thread.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "enginelink/mem_loop.h"
#include "enginelink/runtime.h"
#include "enginelink/testing/string_comm.h"
#include "enginelink/thread.h"
#include "kit/log_capture.h"
#include "kit/stepping_clock.h"
#include "kit/wait.h"
#include "platform/clock.h"

namespace enginelink {
namespace {

// A thread of the framework that records what it handles. queue 0: no queue.
class RecordingThread : public CBaseThread {
 public:
  // With queue 0 none of the queue settings are made, so a Post is answered with a "not ready" log
  // line. The cleared barrier flag makes other threads wait for this one until it passes.
  RecordingThread(Runtime& runtime, const char* name, int queue, int timeoutSeconds = 1)
      : CBaseThread(runtime, name, 0) {
    SetBarrierPassed(0);
    if (queue > 0) {
      SetQueueSize(queue);
      SetTimeoutSeconds(timeoutSeconds);
      SetEntry(MessageEntry, this);
    }
    SetCreated();
  }
  // Runs on the message loop's thread while the test reads from its own, hence the lock shared
  // with Seen().
  void HandleMessage(const ThreadMessage& m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(m);
  }
  std::vector<ThreadMessage> Seen() {
    // The result is copied under the lock, so a caller can walk it while the loop goes on
    // recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<ThreadMessage> seen_;
};

int countLines(const kit::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.lines()) {
    // Counts whole-line matches only; a longer line that merely contains the text does not count.
    n += l.text == text ? 1 : 0;
  }
  return n;
}

TEST(ThreadRegistry, HoldsTwentyThreads) {
  Runtime runtime;
  std::vector<std::unique_ptr<RecordingThread>> threads;
  // One more than the registry holds: indices 0 to 19 are given out and the last object gets -1.
  for (int i = 0; i < 21; ++i) {
    threads.push_back(std::make_unique<RecordingThread>(runtime, ("t" + std::to_string(i)).c_str(), 0));
  }
  EXPECT_EQ(runtime.threads.Count(), 20);
  EXPECT_EQ(threads[19]->GetIndex(), 19);
  EXPECT_EQ(threads[20]->GetIndex(), -1) << "the 21st thread is not registered";

  testing::StringComm out;
  runtime.threads.DebugAllThreads(0, out);
  const std::string text = out.Text();
  int listed = 0;
  // Searching again from at + 1 moves past the header just found, so each one is counted once.
  for (std::size_t at = text.find("****Thread("); at != std::string::npos; at = text.find("****Thread(", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 20);
  EXPECT_NE(text.find("****Thread(3) t3 Created:1 running:0 Message:-1 Timeout:0 MessagePeak:0\n"), std::string::npos);

  out.Clear();
  // Index 20 is one past the last slot and 2 is in use, which covers both sides of the range
  // check.
  runtime.threads.DebugThread(20, nullptr, 0, out);
  runtime.threads.DebugThread(2, nullptr, 0, out);
  EXPECT_EQ(out.Text(), "Invalid task picked 20\nTo be implemented: Thread 2  t2\n");
  char name[8];
  int pid = 0;
  int tid = 0;
  EXPECT_EQ(runtime.threads.GetThreadInfo(20, name, sizeof(name), pid, tid), -1);
  EXPECT_EQ(runtime.threads.GetThreadInfo(11, name, sizeof(name), pid, tid), 1);
  EXPECT_STREQ(name, "t11");
}

TEST(ThreadQueue, HoldsOneLessThanItsSlotsAndLogsWhatItDrops) {
  kit::LogCapture log;
  Runtime runtime;
  RecordingThread noQueue(runtime, "RouteThread", 0);
  // Two posts must give two log lines, so repeated failures are not merged into one.
  noQueue.Post(4627);
  noQueue.Post(4627);
  EXPECT_EQ(countLines(log, "Message Receiver not ready RouteThread"), 2);

  RecordingThread manager(runtime, "sptpManager", 200);
  manager.Post(4627);
  EXPECT_EQ(countLines(log, "Message dropped, Message queue not ready sptpManager"), 0)
      << "without its array the queue is not there at all";
  EXPECT_EQ(countLines(log, "Message Receiver not ready sptpManager"), 1);

  manager.InitMessageQueue();  // as the thread would, but nobody reads
  // With 200 slots, 199 messages fit and the 200th is refused, so the peak stays at 199 and one
  // "full" line is logged.
  for (int i = 0; i < 200; ++i) {
    manager.Post(4627);
  }
  EXPECT_EQ(manager.GetMessagePeak(), 199);
  const auto lines = log.lines();
  int full = 0;
  for (const auto& l : lines) {
    if (l.text == "Message in sptpManager full. Message 4627 droppped") {
      EXPECT_EQ(l.priority, LOG_ERR);
      ++full;
    }
  }
  EXPECT_EQ(full, 1);
}

TEST(ThreadQueue, MessagesEveryHalfSecondNeverTimeOutAOneSecondQueue) {
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped(clock);
  kit::LogCapture log;
  Runtime runtime;
  RecordingThread t(runtime, "sptpManager", 200, 1);
  // Join() at the end needs a thread that is not detached.
  t.SetDetached(0);
  ASSERT_EQ(t.Start(), 1);
  EXPECT_EQ(t.Start(), CBaseThread::kAlreadyRunning);
  ASSERT_TRUE(kit::wait_until([&] { return t.GetRunning() == 3; }, 5000));
  // The loop counts itself running just before it says so.
  EXPECT_TRUE(kit::wait_until([&] { return log.contains("Message thread sptpManager started"); }, 5000));

  for (int i = 0; i < 10; ++i) {
    t.Post(4625 + static_cast<std::uint32_t>(i % 3));
    // Each message must be handled before time moves on; otherwise the clock could run ahead of
    // the loop and a timeout would prove nothing. The ten steps cover 5000 ms, five times the
    // timeout.
    ASSERT_TRUE(kit::wait_until([&] { return t.GetMessageCount() == i + 1; }, 5000));
    clock.advance_ms(500);
  }
  // Give the loop time to look at the clock after the last step.
  ASSERT_FALSE(kit::wait_until([&] { return t.GetTimeoutCount() > 0; }, 100));
  // The last post was followed by 500 ms already, so this step completes 1000 ms of silence.
  clock.advance_ms(500);
  ASSERT_TRUE(kit::wait_until([&] { return t.GetTimeoutCount() == 1; }, 5000))
      << "a full second without a message times out";

  // Every batch of messages is followed by the batch-end message with the batch's size.
  int inBatch = 0;
  // Counts ordinary messages since the last batch end. Batch sizes depend on scheduling, so only
  // their agreement with word 1 is checked, along with at least one end.
  int ends = 0;
  for (const ThreadMessage& m : t.Seen()) {
    if (m.word[0] == kBatchEndMessage) {
      EXPECT_EQ(m.word[1], static_cast<std::uint32_t>(inBatch));
      inBatch = 0;
      ++ends;
    } else {
      ++inBatch;
    }
  }
  EXPECT_EQ(inBatch, 0);
  EXPECT_GE(ends, 1);

  // The stop request must come before Join(), which would otherwise wait for a loop that has no
  // reason to end.
  runtime.RequestStop();
  EXPECT_EQ(t.Join(), 1);
}

TEST(ThreadStart, StartsOnceAndTracesIt) {
  Runtime runtime;
  CMemLoop debugLog(8192);
  runtime.trace.SetDebugLog(&debugLog);
  RecordingThread t(runtime, "sptpReceiver", 0);
  t.SetDetached(0);
  ASSERT_EQ(t.Start(), 1);
  EXPECT_EQ(t.Start(), -10);
  // Once joined, the thread changes nothing more, so the state and the log below are final.
  EXPECT_EQ(t.Join(), 1);
  EXPECT_EQ(t.GetRunning(), 2) << "started and its ids recorded";
  EXPECT_GT(t.GetTaskId(), 0);
  char text[256] = {};
  const int n = debugLog.Read(text, sizeof(text), true);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), "Thread sptpReceiver priority set to 0\nAlready running\n");
}

TEST(ThreadBarrier, WaitsForEveryThreadAndGivesUpAfter120Seconds) {
  kit::SteppingClock clock;
  plat::ScopedClock scoped(clock);
  kit::LogCapture log;
  Runtime runtime;
  RecordingThread a(runtime, "sptpManager", 0);
  RecordingThread b(runtime, "sptpReceiver", 0);

  // b arrives at the fifth second: a passes then, with its message count reset.
  clock.on_sleep([&](std::int64_t slept) {
    // The hook plays the part of thread b, which is never started here.
    if (slept == 5000) {
      b.SetBarrierPassed(1);
    }
  });
  a.WaitForAllThreads();
  EXPECT_EQ(clock.slept_ms(), 5000);
  EXPECT_EQ(a.GetMessageCount(), 0);

  // c never arrives: warnings from the 101st second, and b gives up after 120.
  clock.on_sleep(nullptr);
  clock.reset();
  RecordingThread c(runtime, "DBGTHREAD", 0);
  b.WaitForAllThreads();
  EXPECT_EQ(clock.slept_ms(), 120000);
  EXPECT_EQ(b.GetMessageCount(), -1) << "a thread that gave up keeps its count";
  // Seconds 101 to 120 give one warning each, which makes 20.
  EXPECT_EQ(countLines(log, "Fatal internal errro: Thread sptpReceiver waiting too long for DBGTHREAD"), 20);
}

TEST(ThreadBarrier, AThreadOutsideAnEmptyRegistryPassesAtOnce) {
  kit::SteppingClock clock;
  plat::ScopedClock scoped(clock);
  Runtime full;
  std::vector<std::unique_ptr<RecordingThread>> threads;
  // Fills all 20 slots with threads that have passed, so there is nobody left to wait for.
  for (int i = 0; i < 20; ++i) {
    threads.push_back(std::make_unique<RecordingThread>(full, "t", 0));
    threads.back()->SetBarrierPassed(1);
  }
  RecordingThread extra(full, "extra", 0);
  extra.WaitForAllThreads();
  // No sleep at all shows that the extra, unregistered thread does not wait for a slot of its own.
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_TRUE(extra.BarrierPassed());
}

}  // namespace
}  // namespace enginelink
