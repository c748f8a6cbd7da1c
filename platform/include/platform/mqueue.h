// POSIX message queues of the card's daemons, by card name ("/IstateExtPktQueue").
//
// The name goes through ipc_name(), so two simulated cards never share a queue. The card's
// daemons ask for deeper queues than the system allows an unprivileged process (400 messages
// against a default limit of 10): when the system refuses the depth, the queue falls back to an
// in-process queue with the same behaviour (priority order, FIFO within a priority, capacity,
// current count, immediate failure of a send with time-out 0 when full, blocking receive with
// an optional time-out), and one log line says so. The card's daemons use their queues only
// between their own threads, so an in-process queue serves them as well.
//
// Results follow the system calls: 0 or a byte count on success, -1 with errno on failure
// (EMSGSIZE, ETIMEDOUT, EINVAL, EEXIST).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace plat {

struct MqAttributes {
  long depth = 0;     // mq_maxmsg
  long msg_size = 0;  // mq_msgsize
  long count = 0;     // mq_curmsgs: messages queued now
};

class MessageQueue {
 public:
  struct Options {
    bool unlink_existing = true;    // remove a queue of that name first, then create afresh
    bool exclusive = true;          // refuse to open a queue that exists (O_EXCL)
    bool unlink_on_close = false;   // remove the name when this handle is closed
    bool force_in_process = false;  // skip the system's queue (tests of the fallback)
    mode_t mode = 0600;
  };

  // Create (or open, without `exclusive`) the queue of this card name holding up to `depth`
  // messages of at most `msg_size` bytes. Returns nullptr with errno set on failure.
  static std::unique_ptr<MessageQueue> open(std::string_view card_name, long depth, long msg_size,
                                            const Options& options);
  static std::unique_ptr<MessageQueue> open(std::string_view card_name, long depth, long msg_size) {
    return open(card_name, depth, msg_size, Options{});
  }

  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Queue one message with a priority (higher is received first, below 32768). timeout_ms:
  // -1 waits while the queue is full, 0 fails at once (ETIMEDOUT), more waits that long
  // (card time, scaled). A message longer than msg_size fails with EMSGSIZE.
  int send(std::span<const std::uint8_t> msg, unsigned priority, int timeout_ms = -1);

  // Take the oldest message of the highest priority into buf, which must hold msg_size bytes
  // (else EMSGSIZE). timeout_ms as for send(). Returns the message length or -1.
  ssize_t receive(std::span<std::uint8_t> buf, unsigned* priority = nullptr, int timeout_ms = -1);

  // The queue's attributes, the current count included (mq_getattr). 0 or -1.
  int attributes(MqAttributes& out) const;

  // The system name (after ipc_name()) and whether this is the in-process fallback.
  const std::string& name() const;
  bool in_process() const;

  struct Backend;

 private:
  explicit MessageQueue(std::unique_ptr<Backend> b);
  std::unique_ptr<Backend> backend_;
};

}  // namespace plat
