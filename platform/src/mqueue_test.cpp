/*
 * Checks that the system's queue and the in-process one behave alike in ordering, capacity, size
 * limits, waiting, naming and argument checks. The parameterised fixture opens queues of the
 * backend under test beneath a card root of its own and skips where the system cannot supply one.
 * A separate test forces the fallback with a very deep queue and captures the log line through a
 * sink.
 */
#include "platform/mqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace plat {
namespace {

using kit::text_bytes;

// Every test runs against both the system's queue and the in-process one (GetParam() true).
class MessageQueueTest : public ::testing::TestWithParam<bool> {
 protected:
  // Leaves the options for unlinking an existing queue and for exclusive creation at their
  // defaults. Unlinking on close keeps a system queue's name from outliving the test.
  MessageQueue::Options options() const {
    MessageQueue::Options o;
    o.force_in_process = GetParam();
    o.unlink_on_close = true;
    return o;
  }

  // A queue of the backend under test; the test is skipped when the system has no room for
  // even a small queue (a busy machine's per-user limit).
  std::unique_ptr<MessageQueue> make(const char* name, long depth, long size) {
    auto q = MessageQueue::open(name, depth, size, options());
    // For the system parameter, open may succeed by falling back. Such a queue is the wrong
    // backend and is treated as unavailable, so that the in-process queue is not tested twice
    // under the system's name.
    if (q != nullptr && q->in_process() != GetParam()) {
      return nullptr;
    }
    return q;
  }

  // The 64-byte buffer limits the tests to queues with a message size of at most 64, as receive
  // refuses a smaller buffer. Failure gives "<error>", which keeps it distinct from an empty
  // message.
  std::string take(MessageQueue& q, unsigned* prio = nullptr, int timeout_ms = -1) {
    std::vector<std::uint8_t> buf(64);
    ssize_t n = q.receive(buf, prio, timeout_ms);
    return n < 0 ? "<error>" : std::string(buf.begin(), buf.begin() + n);
  }

  kit::ScopedCardRoot root_{kit::Folders::kNone};
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself. It also declares var there, so it cannot serve as the body of an if.
#define MAKE_OR_SKIP(var, name, depth, size)                       \
  auto var = make(name, depth, size);                              \
  if (var == nullptr) {                                            \
    GTEST_SKIP() << "the system refused a small queue: " << errno; \
  }

TEST_P(MessageQueueTest, HighestPriorityFirstAndFifoWithinAPriority) {
  MAKE_OR_SKIP(q, "/OrderQueue", 8, 64);
  struct Msg {
    unsigned prio;
    const char* text;
  };
  // Priorities and arrivals are interleaved: "c" and "f" share priority 100 and must come out
  // first, in that order, although "a" and "b" were sent before them.
  const Msg sent[] = {{50, "a"}, {10, "b"}, {100, "c"}, {50, "d"}, {10, "e"}, {100, "f"}, {0, "g"}};
  for (const Msg& m : sent) {
    ASSERT_EQ(q->send(text_bytes(m.text), m.prio, 0), 0);
  }
  const Msg expected[] = {{100, "c"}, {100, "f"}, {50, "a"}, {50, "d"}, {10, "b"}, {10, "e"}, {0, "g"}};
  for (const Msg& m : expected) {
    // No message is sent with 999, so a receive that fails to store the priority is noticed.
    unsigned prio = 999;
    EXPECT_EQ(take(*q, &prio, 0), m.text);
    EXPECT_EQ(prio, m.prio);
  }
}

TEST_P(MessageQueueTest, FullQueueRefusesAnImmediateSendAndCountsLikeGetattr) {
  MAKE_OR_SKIP(q, "/FullQueue", 4, 16);
  MqAttributes a;
  ASSERT_EQ(q->attributes(a), 0);
  EXPECT_EQ(a.depth, 4);
  EXPECT_EQ(a.msg_size, 16);
  EXPECT_EQ(a.count, 0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(q->send(text_bytes("m" + std::to_string(i)), 1, 0), 0);
  }
  ASSERT_EQ(q->attributes(a), 0);
  EXPECT_EQ(a.count, 4);
  errno = 0;
  EXPECT_EQ(q->send(text_bytes("x"), 100, 0), -1);  // a higher priority makes no room
  EXPECT_EQ(errno, ETIMEDOUT);
  // Unlike the immediate send above, this one takes the path with a real deadline, and must end
  // with the same errno.
  EXPECT_EQ(q->send(text_bytes("x"), 1, 20), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(take(*q), "m0");
  ASSERT_EQ(q->attributes(a), 0);
  EXPECT_EQ(a.count, 3);
  // Taking "m0" freed one of the four places, so the same kind of send now succeeds.
  EXPECT_EQ(q->send(text_bytes("m4"), 1, 0), 0);
}

// With a limit of 8, a message of 9 bytes is refused, 8 bytes just fit, and an empty message is
// valid and takes a place in the queue.
TEST_P(MessageQueueTest, SizesAreChecked) {
  MAKE_OR_SKIP(q, "/SizeQueue", 4, 8);
  errno = 0;
  EXPECT_EQ(q->send(text_bytes("123456789"), 1, 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  ASSERT_EQ(q->send(text_bytes("12345678"), 1, 0), 0);
  ASSERT_EQ(q->send(text_bytes(""), 1, 0), 0);
  std::uint8_t small[7];
  errno = 0;
  // Seven bytes are one too few. The refused receive must leave the message queued, as the next
  // take shows.
  EXPECT_EQ(q->receive(small, nullptr, 0), -1);  // the buffer must hold a whole message
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(take(*q), "12345678");
  EXPECT_EQ(take(*q), "");
}

TEST_P(MessageQueueTest, ReceiveWaitsForASenderOrItsTimeOut) {
  MAKE_OR_SKIP(q, "/WaitQueue", 2, 16);
  for (int timeout : {0, 20}) {
    errno = 0;
    EXPECT_EQ(take(*q, nullptr, timeout), "<error>");
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  std::atomic<bool> got{false};
  std::string text;
  std::thread receiver([&] {
    text = take(*q);  // waits for ever
    got = true;
  });
  // Works whether the receiver is already waiting or not yet started: the message stays queued
  // until it is taken.
  ASSERT_EQ(q->send(text_bytes("late"), 5), 0);
  // Joining first orders the thread's write to text before the comparison below.
  receiver.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(text, "late");

  // A blocking send waits for room.
  ASSERT_EQ(q->send(text_bytes("1"), 1), 0);
  ASSERT_EQ(q->send(text_bytes("2"), 1), 0);
  // Two messages fill the queue, so this send can finish only once a place is free. The take below
  // gives "1" in either case, since "3" has the same priority and arrives last.
  std::thread sender([&] { EXPECT_EQ(q->send(text_bytes("3"), 1), 0); });
  EXPECT_EQ(take(*q), "1");
  sender.join();
  EXPECT_EQ(take(*q), "2");
  EXPECT_EQ(take(*q), "3");
}

TEST_P(MessageQueueTest, OpeningByNameRemovingAndClosing) {
  // Closing one of these handles must not remove the name, since the test controls when it
  // disappears.
  MessageQueue::Options o = options();
  o.unlink_on_close = false;
  auto first = MessageQueue::open("/NamedQueue", 4, 16, o);
  ASSERT_NE(first, nullptr);
  if (first->in_process() != GetParam()) {
    GTEST_SKIP() << "the system refused a small queue";
  }
  ASSERT_EQ(first->send(text_bytes("kept"), 1, 0), 0);

  // Another open of the name reaches the same queue; an exclusive one is refused.
  MessageQueue::Options join = o;
  join.unlink_existing = false;
  join.exclusive = false;
  auto second = MessageQueue::open("/NamedQueue", 4, 16, join);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(take(*second, nullptr, 0), "kept");
  // Keeps the default exclusive creation but no longer removes the old queue first, so the
  // existing name must be reported.
  MessageQueue::Options excl = o;
  excl.unlink_existing = false;
  errno = 0;
  EXPECT_EQ(MessageQueue::open("/NamedQueue", 4, 16, excl), nullptr);
  EXPECT_EQ(errno, EEXIST);

  // Removing first gives a fresh queue; the old handles keep the old one.
  ASSERT_EQ(first->send(text_bytes("old"), 1, 0), 0);
  MessageQueue::Options fresh = o;
  fresh.unlink_on_close = true;
  auto third = MessageQueue::open("/NamedQueue", 4, 16, fresh);
  ASSERT_NE(third, nullptr);
  MqAttributes a;
  ASSERT_EQ(third->attributes(a), 0);
  EXPECT_EQ(a.count, 0);
  // second was opened before the name was removed and still shares the old queue with first, while
  // third starts empty.
  EXPECT_EQ(take(*second, nullptr, 0), "old");

  // Closed with unlink_on_close: the name is free again.
  third.reset();
  // An exclusive open can succeed only if closing third removed the name. This handle unlinks in
  // turn, so no name remains after the test.
  excl.unlink_on_close = true;
  auto fourth = MessageQueue::open("/NamedQueue", 4, 16, excl);
  EXPECT_NE(fourth, nullptr);
}

// Depth and name are refused before a backend is chosen, a priority only when sending: 40000 lies
// above the limit of 32768.
TEST_P(MessageQueueTest, BadArgumentsAreRefused) {
  for (long depth : {0L, -1L}) {
    errno = 0;
    EXPECT_EQ(MessageQueue::open("/BadQueue", depth, 16, options()), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(MessageQueue::open("NoSlash", 4, 16, options()), nullptr);
  MAKE_OR_SKIP(q, "/BadQueue", 4, 16);
  errno = 0;
  EXPECT_EQ(q->send(text_bytes("x"), 40000, 0), -1);  // beyond the highest priority
  EXPECT_EQ(errno, EINVAL);
}

// The generator turns the parameter into a readable test suffix: false becomes System, true
// becomes InProcess.
INSTANTIATE_TEST_SUITE_P(Backends, MessageQueueTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InProcess" : "System"; });

// A depth beyond what the system grants (even to a privileged process) falls back to an
// in-process queue that keeps the asked capacity, with one log line.
TEST(MessageQueueFallback, RefusedDepthFallsBackWithOneLogLine) {
  kit::ScopedCardRoot root(kit::Folders::kNone);
  std::vector<std::string> lines;
  // The sink refers to lines on this stack frame, so it is removed right after the open, before an
  // assertion could leave the function.
  set_log_sink([&](int, std::string_view text) { lines.emplace_back(text); });
  MessageQueue::Options o;
  o.unlink_on_close = true;
  auto q = MessageQueue::open("/DeepQueue", 100000, 520, o);
  set_log_sink(nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->in_process());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(q->name()), std::string::npos);
  EXPECT_NE(lines[0].find("in-process"), std::string::npos);
  MqAttributes a;
  ASSERT_EQ(q->attributes(a), 0);
  EXPECT_EQ(a.depth, 100000);
  EXPECT_EQ(a.msg_size, 520);
  // A message of exactly the requested size shows that the fallback keeps the message limit as
  // well as the depth.
  std::vector<std::uint8_t> msg(520, 0xAB);
  ASSERT_EQ(q->send(msg, 50, 0), 0);
  std::vector<std::uint8_t> buf(520);
  EXPECT_EQ(q->receive(buf, nullptr, 0), 520);
  EXPECT_EQ(buf, msg);
  q.reset();
}

}  // namespace
}  // namespace plat
