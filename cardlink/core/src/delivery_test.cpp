/*
 * Runs the delivery queues in a single thread, with deliver_one called by hand in place of a
 * delivery thread. Records therefore stay queued until a test takes them, which makes the counts
 * exact. The cases cover the limit of one queue, refused input, a delivery to a real listening
 * socket and the loss of a record whose daemon is absent.
 */
#include "cardlink/delivery.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace cardlink {
namespace {

const std::vector<std::uint8_t> kData = {1, 2, 3};

// Members are destroyed in reverse order, so the queues go before the log capture and the card
// root they were opened under.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(q_.ccom_open_queues(), 0); }
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  DeliveryQueues q_;
};

// With 390 records waiting for the parameter daemon, its next record is refused while the
// others' queue still takes records.
TEST_F(DeliveryTest, FullIstateQueueRefusesParamdOnly) {
  for (int i = 0; i < 390; ++i) {
    ASSERT_EQ(q_.ccom_local_enqueue("/tmp/.paramd", kData), 0) << i;
  }
  EXPECT_EQ(q_.waiting(QueueId::kIstate), 390u);
  EXPECT_EQ(q_.ccom_local_enqueue("/tmp/.paramd", kData), 255);
  // This path contains "paramd" as well, so it meets the same full queue.
  EXPECT_EQ(q_.ccom_local_enqueue("/tmp/.paramd_r", kData), 255);
  EXPECT_TRUE(logs_.contains("Istate queue is full because no processing going, drop packet"));
  EXPECT_EQ(q_.ccom_local_enqueue("/tmp/.todd", kData), 0);
  EXPECT_EQ(q_.waiting(QueueId::kOthers), 1u);
}

TEST_F(DeliveryTest, EmptyPathOrDataIsRefused) {
  EXPECT_EQ(q_.ccom_local_enqueue("", kData), 255);
  EXPECT_EQ(q_.ccom_local_enqueue("/tmp/.todd", {}), 255);
  EXPECT_TRUE(logs_.contains("Failed to send packet to other daemon because data length is zero"));
  // Both refusals come before the count is touched.
  EXPECT_EQ(q_.waiting(QueueId::kOthers), 0u);
}

TEST_F(DeliveryTest, RecordIsWrittenToItsDaemonsSocket) {
  plat::UniqueFd listener = plat::unix_listen("/tmp/.paramd_r", 4);
  ASSERT_TRUE(listener);
  ASSERT_EQ(q_.ccom_local_enqueue("/tmp/.paramd_r", kData), 0);
  // The connection waits in the listener's backlog, so accept can follow in the same thread.
  ASSERT_TRUE(q_.deliver_one(QueueId::kIstate, 1000));
  plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(plat::recv_some(conn.get(), buf, 1000), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(q_.waiting(QueueId::kIstate), 0u);
}

// A daemon without a socket costs its record 200 connects, 1 ms apart, and the record is dropped.
TEST_F(DeliveryTest, MissingSocketDropsTheRecordAfter200Connects) {
  // The pauses between connects are measured on this clock.
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  int attempts = 0;
  EXPECT_EQ(q_.ccom_connect_daemon("/tmp/.nobody", &attempts), -1);
  EXPECT_EQ(attempts, 200);
  ASSERT_EQ(q_.ccom_local_enqueue("/tmp/.hsbd", kData), 0);
  const std::int64_t before = plat::mono_ms();
  // True although nothing was delivered: the record was taken.
  EXPECT_TRUE(q_.deliver_one(QueueId::kOthers, 0));
  // 200 failed connects with 1 ms after each make at least 200 ms.
  EXPECT_GE(plat::mono_ms() - before, 200);
  EXPECT_TRUE(logs_.contains("CCOM::Failed to create packet to other daemon sockets"));
  EXPECT_EQ(q_.waiting(QueueId::kOthers), 0u);
  // The queue is empty again, as a failed record is not put back.
  EXPECT_FALSE(q_.deliver_one(QueueId::kOthers, 0));
}

}  // namespace
}  // namespace cardlink
