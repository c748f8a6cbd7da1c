// Local delivery of forwarded data: a receive thread copies the data into a CardLinkDelivery
// record and queues it; a delivery thread connects to the daemon's socket and writes the data.
// The parameter daemon's two sockets have a queue of their own ("/mqIstateName1"), every other
// daemon shares "/mqOthersName1", so that parameter traffic never waits behind the others.
//
// Each queue message is the address of one record (the queues are used only inside the daemon).
// At most 390 records wait in a queue; its room for 400 is never reached.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "cardlink/frame.h"
#include "cardlink/registry.h"
#include "platform/mqueue.h"

namespace cardlink {

inline constexpr long kQueueDepth = 400;
inline constexpr std::uint32_t kQueueLimit = 389;  // refused when more are waiting
inline constexpr int kConnectAttempts = 200;

struct CardLinkDelivery {
  std::array<char, kDeliveryPathSize> path{};
  std::uint32_t length = 0;
  std::array<std::uint8_t, kForwardDataMax> data{};
};

enum class QueueId { kIstate = 0, kOthers = 1 };

class DeliveryQueues {
 public:
  DeliveryQueues() = default;
  ~DeliveryQueues();
  DeliveryQueues(const DeliveryQueues&) = delete;
  DeliveryQueues& operator=(const DeliveryQueues&) = delete;

  // ccom_open_queues: both queues afresh; 0, or -1 when either could not be created.
  int ccom_open_queues();
  // ccom_local_enqueue: 0 queued, 255 not.
  std::uint8_t ccom_local_enqueue(std::string_view path, std::span<const std::uint8_t> data);
  // Records handed to a queue and not yet taken.
  std::uint32_t waiting(QueueId q);

  // One pass of a delivery thread: takes one record (waiting at most wait_ms of card time, -1 for
  // ever) and writes it to its daemon. False when no record came within the wait.
  bool deliver_one(QueueId q, int wait_ms);

  // ccom_connect_daemon: a connected non-blocking socket to the card path, or -1 after 200
  // attempts 1 ms apart, all under the connect lock. attempts, when given, receives the count.
  int ccom_connect_daemon(const std::string& path, int* attempts = nullptr);

 private:
  struct Queue {
    std::unique_ptr<plat::MessageQueue> mq;
    std::mutex count_lock;
    std::uint32_t count = 0;
  };
  Queue& queue(QueueId q) { return queues_[static_cast<int>(q)]; }
  void drain();

  std::array<Queue, 2> queues_;
  std::mutex connect_lock_;
};

}  // namespace cardlink
