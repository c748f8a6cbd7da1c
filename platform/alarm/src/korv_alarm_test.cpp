/*
 * Drives the C alarm calls and compares their results with what the store reports back through
 * events(), active() and is_raised(). The fixture gives the tests a card root of their own, and
 * since the alarms, the log and the injected results live in files below it, child processes see
 * the same state while another root sees none of it. Injections have to be in place before the
 * calls they are to affect.
 */
#include "korv_alarm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "platform/alarm_store.h"
#include "platform/paths.h"

namespace {

namespace alarm = plat::alarm;
using alarm::Active;

class AlarmTest : public ::testing::Test {
 protected:
  // card_ must stay declared before root_, which is initialised from it. root_ keeps the path so
  // that a test which switches to another root can come back.
  kit::ScopedCardRoot card_{kit::Folders::kNone};
  const std::string root_ = card_.path();
};

TEST_F(AlarmTest, RaiseAndClearByIdAndInstance) {
  struct Step {
    uint32_t id, instance, state, value;
  };
  const Step steps[] = {
      {46, 0, 1, 0},   {76, 0, 1, 0},  {41, 0, 1, 100}, {41, 255, 1, 100},
      {46, 0, 0, 0},   {41, 0, 0, 95}, {42, 1, 0, 0},  // clearing what is not raised changes nothing
      {41, 255, 1, 7},                                 // raising again keeps one entry with the new value
  };
  for (const Step& s : steps) {
    EXPECT_EQ(send_event(s.id, s.instance, s.state, s.value), 0);
  }
  // Of the eight steps only two alarms survive: 41/255, whose value went from 100 to 7, and 76/0.
  // The order is by id, then instance, not the order of raising.
  EXPECT_EQ(alarm::active(), (std::vector<Active>{{41, 255, 7}, {76, 0, 0}}));

  struct Query {
    uint32_t id, instance;
    uint8_t raised;
    uint32_t value;
  };
  const Query queries[] = {{41, 255, 1, 7}, {41, 0, 0, 0}, {46, 0, 0, 0}, {76, 0, 1, 0}, {76, 1, 0, 0}};
  for (const Query& q : queries) {
    // Filled with values no query expects, so the check shows that an alarm which is not raised
    // still has both outputs written, as zeros.
    uint8_t raised = 0xEE;
    uint32_t value = 0xEEEE;
    ASSERT_EQ(query_event(q.id, q.instance, 0, &raised, &value), 0);
    EXPECT_EQ(raised, q.raised) << q.id << "/" << q.instance;
    EXPECT_EQ(value, q.value) << q.id << "/" << q.instance;
  }

  std::vector<alarm::Event> log = alarm::events();
  // One entry per step, including the clear of 42/1 that found nothing to clear.
  ASSERT_EQ(log.size(), std::size(steps));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].with_data);
    EXPECT_EQ(log[i].id, steps[i].id);
    EXPECT_EQ(log[i].instance, steps[i].instance);
    EXPECT_EQ(log[i].state, steps[i].state);
    EXPECT_EQ(log[i].value, steps[i].value);
    EXPECT_EQ(log[i].result, 0);
    EXPECT_EQ(log[i].pid, getpid());
  }
}

TEST_F(AlarmTest, SummaryHasOneBitPerRaisedId) {
  // The ids sit at the edges of the summary: 0 and 7 are the first and last bit of byte 0, 104 and
  // 111 those of byte 13. Id 112 would need byte 14, past the end, yet raising it still succeeds.
  for (uint32_t id : {0u, 7u, 104u, 111u, 112u}) {
    ASSERT_EQ(send_event(id, 0, 1, 0), 0);
  }
  ASSERT_EQ(send_event(67, 1, 1, 0), 0);
  ASSERT_EQ(send_event(67, 2, 1, 0), 0);
  ASSERT_EQ(send_event(67, 1, 0, 0), 0);  // instance 2 still holds the id
  ASSERT_EQ(send_event(50, 0, 1, 0), 0);
  ASSERT_EQ(send_event(50, 0, 0, 0), 0);

  // Two bytes longer than the summary, so that an overrun for id 112 would overwrite the 0xEE in
  // buf[14].
  std::array<uint8_t, 16> buf;
  buf.fill(0xEE);
  int len = 0;
  ASSERT_EQ(query_event_summary(buf.data(), &len), 0);
  EXPECT_EQ(len, 14);
  // Bits 0 and 7 give 0x81 in bytes 0 and 13. Id 67 is byte 8, bit 3, hence 0x08. Id 50 was
  // cleared again, so byte 6 stays 0.
  const std::array<uint8_t, 14> expected = {0x81, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0x81};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
  EXPECT_EQ(buf[14], 0xEE);  // nothing written past the summary
}

TEST_F(AlarmTest, EventWithData) {
  const uint8_t identity[8] = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x12, 0xAB};
  ASSERT_EQ(send_event_with_data(80, 1, 1, identity, 8), 0);
  // A null pointer is valid with length 0; the event is logged with empty data.
  ASSERT_EQ(send_event_with_data(79, 1, 1, nullptr, 0), 0);
  EXPECT_LT(send_event_with_data(79, 1, 1, nullptr, 4), 0);
  EXPECT_LT(send_event_with_data(79, 1, 1, identity, -1), 0);
  std::vector<alarm::Event> log = alarm::events();
  ASSERT_EQ(log.size(), 2u);  // refused arguments never reach the store
  EXPECT_TRUE(log[0].with_data);
  EXPECT_EQ(log[0].id, 80u);
  EXPECT_EQ(log[0].data, std::vector<uint8_t>(identity, identity + 8));
  EXPECT_TRUE(log[1].data.empty());
  EXPECT_TRUE(alarm::is_raised(80, 1));
}

TEST_F(AlarmTest, RefusedCallsChangeNothing) {
  EXPECT_EQ(send_event(3, 0, 2, 0), -1);  // neither raise nor clear
  EXPECT_EQ(query_event(3, 0, 0, nullptr, nullptr), -1);
  uint8_t raised = 0;
  EXPECT_EQ(query_event(3, 0, 0, &raised, nullptr), 0);  // the value is optional
  int len = 0;
  EXPECT_EQ(query_event_summary(nullptr, &len), -1);
  uint8_t buf[14];
  EXPECT_EQ(query_event_summary(buf, nullptr), -1);
  EXPECT_TRUE(alarm::active().empty());
  // Only the send with state 2 got as far as the log. Queries are not logged, whether refused or
  // answered.
  ASSERT_EQ(alarm::events().size(), 1u);
  EXPECT_EQ(alarm::events()[0].result, -1);
}

// Tests make the library fail, once or for good; a failed raise is logged but raises nothing.
TEST_F(AlarmTest, InjectedResults) {
  // Both send calls draw on the same kSend count, so one send_event() and one
  // send_event_with_data() use up the two failures.
  ASSERT_TRUE(alarm::inject(alarm::Call::kSend, -1, 2));
  EXPECT_EQ(send_event(67, 1, 1, 0), -1);
  EXPECT_EQ(send_event_with_data(80, 0, 1, "12345678", 8), -1);
  EXPECT_FALSE(alarm::is_raised(67, 1));
  EXPECT_EQ(send_event(67, 1, 1, 0), 0);  // used up: the retry succeeds
  EXPECT_TRUE(alarm::is_raised(67, 1));
  std::vector<alarm::Event> log = alarm::events();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].result, -1);
  EXPECT_EQ(log[1].result, -1);
  EXPECT_EQ(log[2].result, 0);

  // Without a count the injection lasts for every call, which the three rounds below confirm.
  ASSERT_TRUE(alarm::inject(alarm::Call::kQuery, -3));
  ASSERT_TRUE(alarm::inject(alarm::Call::kSummary, -4));
  uint8_t raised = 0x55;
  uint8_t buf[14];
  int len = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(query_event(67, 1, 0, &raised, nullptr), -3);
    EXPECT_EQ(query_event_summary(buf, &len), -4);
  }
  // A failed call leaves the caller's outputs as they were.
  EXPECT_EQ(raised, 0x55);
  EXPECT_EQ(len, 0);
  // Result 0 removes the query injection alone; the summary still fails with -4 afterwards.
  ASSERT_TRUE(alarm::inject(alarm::Call::kQuery, 0));
  EXPECT_EQ(query_event(67, 1, 0, &raised, nullptr), 0);
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(query_event_summary(buf, &len), -4);

  // The simulator writes the control file itself.
  std::ofstream(plat::card_path(alarm::kControlPath)) << "send 5 1\n";
  // Result 5 for one call, so the second send succeeds. Opening the stream truncated the file,
  // which also dropped the summary injection.
  EXPECT_EQ(send_event(1, 0, 1, 0), 5);
  EXPECT_EQ(send_event(1, 0, 1, 0), 0);

  alarm::reset();
  EXPECT_TRUE(alarm::events().empty());
  EXPECT_TRUE(alarm::active().empty());
  EXPECT_EQ(query_event_summary(buf, &len), 0);
}

// Threads and processes of one card raise and clear at once: every call is logged whole and
// the raised set is exact.
TEST_F(AlarmTest, ConcurrentThreadsAndProcesses) {
  constexpr int kRounds = 40;
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  // Worker w raises instances 0..kRounds-1 of alarm 10 + w and clears the odd ones again.
  auto work = [](uint32_t id) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Failures are counted rather than asserted, because a gtest failure recorded in a child
      // process would never reach the parent.
      failures += send_event(id, static_cast<uint32_t>(i), 1, static_cast<uint32_t>(i)) != 0;
      if (i % 2 == 1) {
        failures += send_event(id, static_cast<uint32_t>(i), 0, 0) != 0;
      }
    }
    return failures;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any thread starts; a fork with threads running could copy a
    // lock that a thread holds and nobody in the child would release.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit() skips the destructors and exit handlers inherited from the parent, which must run
      // only there. The exit status carries the worker's outcome.
      _exit(work(10 + static_cast<uint32_t>(p)) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. Each thread writes only its own element
    // of a vector that is already at full size, so no lock is needed.
    threads.emplace_back([&, t] { failures[t] = work(20 + static_cast<uint32_t>(t)); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int f : failures) {
    EXPECT_EQ(f, 0);
  }

  std::vector<alarm::Event> log = alarm::events();
  // Each worker makes 40 raises and 20 clears, 60 calls; six workers make 360 entries. A lost or
  // torn line would change the count.
  EXPECT_EQ(log.size(), static_cast<std::size_t>((kProcesses + kThreads) * (kRounds + kRounds / 2)));
  std::set<pid_t> pids;
  for (const auto& e : log) {
    pids.insert(e.pid);
  }
  // The three threads share the parent's process id, so there are four ids: three children and the
  // parent.
  EXPECT_EQ(pids.size(), static_cast<std::size_t>(kProcesses + 1));
  std::vector<Active> expected;
  for (uint32_t id : {10u, 11u, 12u, 20u, 21u, 22u}) {
    // The odd instances were cleared, leaving 0, 2, ... 38 of each id, each with its instance
    // number as value.
    for (uint32_t i = 0; i < kRounds; i += 2) {
      expected.push_back({id, i, i});
    }
  }
  std::sort(expected.begin(), expected.end(),
            [](const Active& a, const Active& b) { return a.id != b.id ? a.id < b.id : a.instance < b.instance; });
  EXPECT_EQ(alarm::active(), expected);
}

// The library follows the card root of the process, as every path of the card does.
TEST_F(AlarmTest, EachRootKeepsItsOwnAlarms) {
  ASSERT_EQ(send_event(84, 0, 1, 0), 0);
  kit::TempCardRoot other_card(kit::Folders::kNone);
  const std::string& other = other_card.path();
  // From here the calls work on the other root, where 84 was never raised.
  plat::set_card_root(other);
  EXPECT_FALSE(alarm::is_raised(84, 0));
  ASSERT_EQ(send_event(51, 0, 1, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(other + "/tmp/.alarm_state"));
  // Switching back finds 84 still raised and no trace of 51. It also takes the process off the
  // other root before other_card is destroyed.
  plat::set_card_root(root_);
  EXPECT_EQ(alarm::active(), (std::vector<Active>{{84, 0, 0}}));
}

}  // namespace
