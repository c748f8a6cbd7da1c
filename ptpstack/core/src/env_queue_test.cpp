/*
 * Checks the event queue's limits, its order across the end of the ring, its behaviour when empty
 * or destroyed, who owns message buffers, and several producers running against one consumer. The
 * fixture gives each test an initialised queue and destroys it afterwards, releasing the buffers
 * of events still waiting. Helpers build events whose value is a running number, so a lost,
 * repeated or misplaced event shows up as a wrong value.
 */
#include "ptpstack/env_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace {

struct QueueFixture : ::testing::Test {
  QueueFixture() : queue(std::make_unique<PTP2_EnvQueue>()) { PTP2_EnvQueue_init(queue.get()); }
  ~QueueFixture() override { PTP2_EnvQueue_destroy(queue.get()); }

  static PTP2_EnvEvent_T event(std::uint32_t type, std::uint32_t value) {
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, type);
    e.value = value;
    return e;
  }
  int put(std::uint32_t value, std::uint8_t droppable) {
    PTP2_EnvEvent_T e = event(7, value);
    return PTP2_EnvQueue_put(queue.get(), &e, droppable);
  }
  // Queues values 0 to n-1 as not droppable, since droppable ones would be refused from 1024 on.
  void fill(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      ASSERT_EQ(put(i, 0), 1) << i;
    }
  }

  std::unique_ptr<PTP2_EnvQueue> queue;
};

// One row: how many events wait beforehand, the kind of the next one, the expected result of its
// put, and whether the queue-full error is logged.
struct LimitCase {
  unsigned waiting;
  std::uint8_t droppable;
  int expected;
  bool fullLogged;
};

// A droppable event at 4096 waiting logs nothing, because it is already refused at the lower limit
// before the full check is reached.
TEST_F(QueueFixture, DroppableEventsStopAt1024WaitingTheOthersAt4096) {
  const LimitCase cases[] = {
      {0, 1, 1, false},    {1023, 1, 1, false}, {1024, 1, 0, false}, {1024, 0, 1, false},
      {3000, 1, 0, false}, {4095, 0, 1, false}, {4096, 0, 0, true},  {4096, 1, 0, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE("waiting " + std::to_string(c.waiting) + " droppable " + std::to_string(c.droppable));
    // Starts each row with an empty queue, so that waiting is the exact count before the put under
    // test.
    PTP2_EnvQueue_destroy(queue.get());
    PTP2_EnvQueue_init(queue.get());
    fill(c.waiting);
    std::vector<std::string> lines;
    plat::set_log_sink([&](int priority, std::string_view text) {
      if (priority == LOG_ERR) {
        lines.emplace_back(text);
      }
    });
    EXPECT_EQ(put(99999, c.droppable), c.expected);
    // The sink refers to lines, which ends with this loop pass, so it has to be removed before
    // then.
    plat::set_log_sink(nullptr);
    EXPECT_EQ(queue->count, c.waiting + (c.expected == 1 ? 1u : 0u));
    if (c.fullLogged) {
      EXPECT_EQ(lines, std::vector<std::string>{"ERROR: PTP Environment queue is full!!!"});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(QueueFixture, OrderIsKeptAcrossTheIndexWrap) {
  // Move both indexes near the end of the ring, then let the writes wrap past slot 4095.
  for (unsigned round = 0; round < 2; ++round) {
    // Fills every slot, which brings writeIndex round to 0 again, equal to readIndex although 4096
    // events wait.
    fill(PTP2_ENV_QUEUE_SIZE);
    PTP2_EnvEvent_T out;
    for (std::uint32_t i = 0; i < PTP2_ENV_QUEUE_SIZE; ++i) {
      ASSERT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 1);
      ASSERT_EQ(out.value, i);
    }
    EXPECT_EQ(queue->writeIndex, 0);
    EXPECT_EQ(queue->readIndex, 0);
  }
  // Queueing and taking 4000 events leaves the ring empty with both indexes at 4000.
  fill(4000);
  PTP2_EnvEvent_T out;
  for (std::uint32_t i = 0; i < 4000; ++i) {
    ASSERT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 1);
  }
  for (std::uint32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(put(10000 + i, 0), 1);
  }
  // The 300 writes use slots 4000 to 4095, which is 96 of them, then 0 to 203, so the index ends
  // at 204.
  EXPECT_EQ(queue->writeIndex, (4000 + 300) % PTP2_ENV_QUEUE_SIZE);
  for (std::uint32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 1);
    EXPECT_EQ(out.value, 10000 + i);
  }
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(queue.get()), 1);
}

TEST_F(QueueFixture, EmptyOrAbsentQueueTakesNothingAndLeavesTheRecord) {
  // Filled with known values so that a get that returns 0 can be seen to leave the record alone.
  PTP2_EnvEvent_T out = event(13, 77);
  EXPECT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 0);
  EXPECT_EQ(out.eventType, 13u);
  EXPECT_EQ(out.value, 77u);
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(queue.get()), 1);
  EXPECT_EQ(PTP2_EnvQueue_put(queue.get(), nullptr, 0), 0);

  ASSERT_EQ(put(5, 0), 1);
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(queue.get()), 0);
  // The event put above carries no buffer. From here the queue counts as absent: it refuses puts
  // and gets and reports empty until it is initialised again.
  PTP2_EnvQueue_destroy(queue.get());
  EXPECT_EQ(put(6, 0), 0);
  EXPECT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 0);
  EXPECT_EQ(out.value, 77u);
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(queue.get()), 1);
  PTP2_EnvQueue_init(queue.get());
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(queue.get()), 1) << "a new queue starts empty";
}

TEST_F(QueueFixture, CopiesShareTheBufferAndFreeingAnEventKeepsIt) {
  PTP2_EnvEvent_T e = event(2, 1);
  auto* text = static_cast<std::uint8_t*>(std::malloc(4));
  PTP2_Message_set(&e.message, text, 4, 0, 2, 0);
  e.id = 9;
  e.reserved = 0xABCD;
  ASSERT_EQ(PTP2_EnvQueue_put(queue.get(), &e, 0), 1);
  PTP2_EnvEvent_T out;
  ASSERT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 1);
  // The descriptor was copied into the slot and out again, yet it still points at the block
  // allocated above.
  EXPECT_EQ(out.message.buffer, text);
  EXPECT_EQ(out.id, 9u);
  EXPECT_EQ(out.reserved, 0xABCDu);
  PTP2_EnvEvent_T_free(&out);
  EXPECT_EQ(out.message.buffer, nullptr);
  std::free(text);  // still ours: the free above did not release it
}

// The sanitizer configuration's leak check shows a buffer left behind.
TEST_F(QueueFixture, DestructionReleasesTheBuffersOfEventsStillQueued) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    PTP2_EnvEvent_T e = event(2, i);
    PTP2_Message_set(&e.message, static_cast<std::uint8_t*>(std::malloc(8)), 8, 0, 2, 0);
    ASSERT_EQ(PTP2_EnvQueue_put(queue.get(), &e, 0), 1);
  }
  PTP2_EnvEvent_T out;
  ASSERT_EQ(PTP2_EnvQueue_get(queue.get(), &out), 1);
  // Taking the event hands its buffer to the test, which releases it; the two still queued are
  // left to the destroy call.
  std::free(out.message.buffer);
  PTP2_EnvQueue_destroy(queue.get());
  PTP2_EnvQueue_init(queue.get());
}

// Several producers against the one consumer: nothing lost, nothing duplicated, each producer's
// events in the order it queued them.
TEST_F(QueueFixture, ManyProducersOneConsumerKeepEachProducersOrder) {
  constexpr unsigned kProducers = 4;
  constexpr std::uint32_t kPerProducer = 20000;
  std::vector<std::thread> producers;
  for (unsigned p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (std::uint32_t i = 0; i < kPerProducer;) {
        // The type carries the producer's number and the value its sequence number, which is all
        // the consumer needs to check each producer separately.
        PTP2_EnvEvent_T e = event(p, i);
        // Ticks and frames are droppable; mix them in as the daemon does.
        if (PTP2_EnvQueue_put(queue.get(), &e, static_cast<std::uint8_t>(i & 1)) == 1) {
          // Advances only after an accepted put, so a droppable event refused at 1024 waiting is
          // tried again with the same number.
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::uint32_t> next(kProducers, 0);
  std::uint32_t taken = 0;
  while (taken < kProducers * kPerProducer) {
    PTP2_EnvEvent_T out;
    if (PTP2_EnvQueue_get(queue.get(), &out) == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_LT(out.eventType, kProducers);
    // Demands exactly the next number of that producer: a gap would be a lost event, a repeat a
    // duplicate, a lower one a change of order.
    ASSERT_EQ(out.value, next[out.eventType]) << "producer " << out.eventType;
    ++next[out.eventType];
    ++taken;
  }
  // All 80000 events have been taken, so every producer has had its last put accepted and the
  // joins cannot wait on a full queue.
  for (std::thread& t : producers) {
    t.join();
  }
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(queue.get()), 1);
}

}  // namespace
