#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace plat {
namespace {

struct Seen {
  int policy = -1;
  int priority = -1;
  char name[16] = {};
};

// Runs a thread through start_thread and reports how it was scheduled and what was logged.
Seen run_thread(const std::string& name, int priority, std::vector<std::string>& lines) {
  std::mutex m;
  set_log_sink([&](int, std::string_view text) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(text);
  });
  Seen seen;
  pthread_t tid{};
  bool started = start_thread(
      name, priority,
      [&] {
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &seen.policy, &sp);
        seen.priority = sp.sched_priority;
        pthread_getname_np(pthread_self(), seen.name, sizeof seen.name);
      },
      false, &tid);
  EXPECT_TRUE(started);
  if (started) {
    pthread_join(tid, nullptr);
  }
  set_log_sink(nullptr);
  return seen;
}

TEST(Thread, RefusedPriorityRunsWithNormalSchedulingAndSaysSo) {
  std::vector<std::string> lines;
  Seen seen = run_thread("refusedThread", 1000, lines);  // no system grants priority 1000
  EXPECT_EQ(seen.policy, SCHED_OTHER);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refusedThread"), std::string::npos);
  EXPECT_STREQ(seen.name, "refusedThread");
}

// Whatever this machine allows, the thread runs and its scheduling matches what was logged.
TEST(Thread, RealTimePriorityWhereTheSystemGrantsIt) {
  std::vector<std::string> lines;
  Seen seen = run_thread("a-very-long-thread-name", 10, lines);
  if (seen.policy == SCHED_FIFO) {
    EXPECT_EQ(seen.priority, 10);
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    EXPECT_EQ(lines.size(), 1u);
  }
  EXPECT_STREQ(seen.name, "a-very-long-thr");  // the system keeps 15 characters

  lines.clear();
  seen = run_thread("plain", 0, lines);
  EXPECT_EQ(seen.policy, SCHED_OTHER);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace plat
