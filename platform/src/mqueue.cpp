/*
 * Provides bounded priority message queues behind one interface with two backends: a POSIX queue
 * of the system and a queue held in this process. open chooses the backend, trying the system
 * first unless told otherwise or unless the name is already served in-process, and falls back when
 * the system refuses the requested size. In-process queues live in a registry keyed by full name
 * and are shared by their handles. Calls then go straight to the backend, and failures are
 * reported as -1 or a null pointer with errno set.
 */
#include "platform/mqueue.h"

#include <fcntl.h>
#include <mqueue.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace plat {

// Both backends follow the same time-out rule: negative waits without limit, zero tries once,
// positive waits up to that many scaled milliseconds. open fills in name after construction, and
// the destructors need it for unlinking.
struct MessageQueue::Backend {
  virtual ~Backend() = default;
  virtual int send(std::span<const std::uint8_t> msg, unsigned priority, int timeout_ms) = 0;
  virtual ssize_t receive(std::span<std::uint8_t> buf, unsigned* priority, int timeout_ms) = 0;
  virtual int attributes(MqAttributes& out) const = 0;
  virtual bool in_process() const = 0;
  std::string name;
};

namespace {

constexpr unsigned kPriorityLimit = 32768;  // MQ_PRIO_MAX on Linux

// ---- the system's queue ----

// Absolute CLOCK_REALTIME deadline for the timed calls: time-out 0 is the epoch, which has
// passed, so a full (or empty) queue fails at once.
timespec deadline_after(int timeout_ms) {
  timespec ts{};
  if (timeout_ms == 0) {
    return ts;
  }
  clock_gettime(CLOCK_REALTIME, &ts);
  // The sum may exceed a second and is split again, because the timed calls reject a tv_nsec of
  // 1000000000 or more. With tv_nsec 900000000 and a scaled time-out of 250 ms, ns is 1150000000,
  // which adds 1 second and leaves 150000000. The arithmetic is 64-bit so that long time-outs do
  // not overflow.
  std::int64_t ns = static_cast<std::int64_t>(ts.tv_nsec) + std::int64_t{scaled_ms(timeout_ms)} * 1000000;
  ts.tv_sec += static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Owns the descriptor and closes it on destruction. Unlinking removes only the name; other open
// descriptors keep using the queue.
class SystemQueue : public MessageQueue::Backend {
 public:
  SystemQueue(mqd_t q, bool unlink_on_close) : q_(q), unlink_on_close_(unlink_on_close) {}
  ~SystemQueue() override {
    mq_close(q_);
    if (unlink_on_close_) {
      mq_unlink(name.c_str());
    }
  }

  int send(std::span<const std::uint8_t> msg, unsigned priority, int timeout_ms) override {
    const char* data = reinterpret_cast<const char*>(msg.data());
    // Computed once, outside the loop, so a call interrupted by signals retries against the same
    // deadline and does not wait longer in total. Negative time-outs do not use it.
    timespec until = deadline_after(timeout_ms);
    for (;;) {
      int rc = timeout_ms < 0 ? mq_send(q_, data, msg.size(), priority)
                              : mq_timedsend(q_, data, msg.size(), priority, &until);
      if (rc < 0 && errno == EINTR) {
        continue;
      }
      return rc < 0 ? -1 : 0;
    }
  }

  ssize_t receive(std::span<std::uint8_t> buf, unsigned* priority, int timeout_ms) override {
    char* data = reinterpret_cast<char*>(buf.data());
    timespec until = deadline_after(timeout_ms);
    for (;;) {
      ssize_t n = timeout_ms < 0 ? mq_receive(q_, data, buf.size(), priority)
                                 : mq_timedreceive(q_, data, buf.size(), priority, &until);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return n;
    }
  }

  int attributes(MqAttributes& out) const override {
    mq_attr a{};
    if (mq_getattr(q_, &a) != 0) {
      return -1;
    }
    out.depth = a.mq_maxmsg;
    out.msg_size = a.mq_msgsize;
    out.count = a.mq_curmsgs;
    return 0;
  }

  bool in_process() const override { return false; }

 private:
  mqd_t q_;
  bool unlink_on_close_;
};

// ---- the in-process queue ----

struct LocalQueue {
  LocalQueue(long d, long s) : depth(d), msg_size(s) {}
  const long depth;
  const long msg_size;
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  // Highest priority first; each priority in arrival order.
  std::map<unsigned, std::deque<std::vector<std::uint8_t>>, std::greater<>> messages;
  long count = 0;
};

// In-process queues by system name: a second open of a name in this process reaches the same
// queue, as it would reach the same system queue.
std::mutex registry_mutex;
// The registry holds one reference and each handle another. Removing an entry thus leaves open
// handles working on the old queue, while an entry that is not removed keeps its messages after
// the last handle closes, as a system queue would.
std::map<std::string, std::shared_ptr<LocalQueue>> registry;

// With only given, the entry goes only if it still refers to that queue. If a name was removed and
// opened anew, closing an old handle must not take the new queue out of the registry.
void registry_remove(const std::string& name, const LocalQueue* only = nullptr) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry.find(name);
  if (it != registry.end() && (only == nullptr || it->second.get() == only)) {
    registry.erase(it);
  }
}

// Wait on cv until ready() holds or the time-out passes; false on time-out.
template <typename Ready>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int timeout_ms, Ready ready) {
  if (timeout_ms < 0) {
    cv.wait(lock, ready);
    return true;
  }
  // Tests the condition once under the caller's lock, without giving the lock up.
  if (timeout_ms == 0) {
    return ready();
  }
  // The steady clock keeps the wait unaffected by changes to the wall clock. The predicate is
  // checked again after each wake-up, so a spurious one does not end the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  return cv.wait_until(lock, until, ready);
}

class LocalBackend : public MessageQueue::Backend {
 public:
  LocalBackend(std::shared_ptr<LocalQueue> q, bool unlink_on_close)
      : q_(std::move(q)), unlink_on_close_(unlink_on_close) {}
  ~LocalBackend() override {
    if (unlink_on_close_) {
      registry_remove(name, q_.get());
    }
  }

  int send(std::span<const std::uint8_t> msg, unsigned priority, int timeout_ms) override {
    // Size and priority are checked before any waiting, so a bad message fails with its own error
    // even when the queue is full. Priority 32767 is the highest accepted.
    if (msg.size() > static_cast<std::size_t>(q_->msg_size)) {
      errno = EMSGSIZE;
      return -1;
    }
    if (priority >= kPriorityLimit) {
      errno = EINVAL;
      return -1;
    }
    std::unique_lock<std::mutex> lock(q_->mutex);
    // wait_for returns with the lock held, so the room it found cannot be taken by another sender
    // before the message is stored.
    if (!wait_for(q_->not_full, lock, timeout_ms, [&] { return q_->count < q_->depth; })) {
      errno = ETIMEDOUT;
      return -1;
    }
    q_->messages[priority].emplace_back(msg.begin(), msg.end());
    ++q_->count;
    // Unlocked before notifying, so the woken receiver does not run straight into a held mutex.
    lock.unlock();
    q_->not_empty.notify_one();
    return 0;
  }

  ssize_t receive(std::span<std::uint8_t> buf, unsigned* priority, int timeout_ms) override {
    // The buffer must hold the largest possible message, even if the next one is shorter. This
    // also guarantees that the copy at the end fits.
    if (buf.size() < static_cast<std::size_t>(q_->msg_size)) {
      errno = EMSGSIZE;
      return -1;
    }
    std::unique_lock<std::mutex> lock(q_->mutex);
    if (!wait_for(q_->not_empty, lock, timeout_ms, [&] { return q_->count > 0; })) {
      errno = ETIMEDOUT;
      return -1;
    }
    // The map is ordered by descending priority, so its first entry holds the most urgent messages
    // and the front of that deque the oldest of them.
    auto first = q_->messages.begin();
    std::vector<std::uint8_t> msg = std::move(first->second.front());
    if (priority != nullptr) {
      *priority = first->first;
    }
    first->second.pop_front();
    // An emptied priority must leave the map: the next receive takes the front of the first deque
    // without checking that it has one.
    if (first->second.empty()) {
      q_->messages.erase(first);
    }
    --q_->count;
    // The message has already been moved out, so copying it to the caller needs no lock and does
    // not hold up other users.
    lock.unlock();
    q_->not_full.notify_one();
    std::copy(msg.begin(), msg.end(), buf.begin());
    return static_cast<ssize_t>(msg.size());
  }

  int attributes(MqAttributes& out) const override {
    std::lock_guard<std::mutex> lock(q_->mutex);
    out.depth = q_->depth;
    out.msg_size = q_->msg_size;
    out.count = q_->count;
    return 0;
  }

  bool in_process() const override { return true; }

 private:
  std::shared_ptr<LocalQueue> q_;
  bool unlink_on_close_;
};

// The refusals that mean "not this depth here", as opposed to a wrong name or a queue that
// already exists.
bool system_refused_depth(int err) {
  // An error outside this list, such as EEXIST from an exclusive open, makes open fail instead of
  // falling back.
  return err == EINVAL || err == EMFILE || err == EPERM || err == ENOSPC || err == ENOSYS;
}

// Joins the registered queue or creates it. A joined queue keeps the depth and message size of its
// first open; the arguments are then ignored. Lookup and insertion share one lock, so two
// simultaneous opens of a new name cannot create two queues.
std::unique_ptr<MessageQueue::Backend> open_local(const std::string& name, long depth, long msg_size,
                                                  const MessageQueue::Options& o) {
  std::shared_ptr<LocalQueue> q;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry.find(name);
    if (it != registry.end()) {
      if (o.exclusive) {
        errno = EEXIST;
        return nullptr;
      }
      q = it->second;
    } else {
      q = std::make_shared<LocalQueue>(depth, msg_size);
      registry[name] = q;
    }
  }
  return std::make_unique<LocalBackend>(std::move(q), o.unlink_on_close);
}

}  // namespace

MessageQueue::MessageQueue(std::unique_ptr<Backend> b) : backend_(std::move(b)) {}
MessageQueue::~MessageQueue() = default;

std::unique_ptr<MessageQueue> MessageQueue::open(std::string_view card_name, long depth, long msg_size,
                                                 const Options& o) {
  if (depth <= 0 || msg_size <= 0 || card_name.empty() || card_name.front() != '/') {
    errno = EINVAL;
    return nullptr;
  }
  std::string name = ipc_name(card_name);
  // Clears the name in both places, since an earlier open may have ended in either backend. A name
  // that does not exist is no error here.
  if (o.unlink_existing) {
    if (!o.force_in_process) {
      mq_unlink(name.c_str());
    }
    registry_remove(name);
  }

  std::unique_ptr<Backend> b;
  // If an earlier open of this name fell back, a later one must join that in-process queue. Trying
  // the system first could succeed with a smaller depth and leave the two handles on different
  // queues.
  bool local_exists = false;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    local_exists = registry.count(name) != 0;
  }
  if (!o.force_in_process && !local_exists) {
    mq_attr attr{};
    attr.mq_maxmsg = depth;
    attr.mq_msgsize = msg_size;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (o.exclusive ? O_EXCL : 0);
    mqd_t q = mq_open(name.c_str(), flags, o.mode, &attr);
    if (q != static_cast<mqd_t>(-1)) {
      // From here the backend owns the descriptor and closes it.
      b = std::make_unique<SystemQueue>(q, o.unlink_on_close);
    } else if (!system_refused_depth(errno)) {
      return nullptr;
    } else {
      log_msg(LOG_INFO,
              "message queue %s: the system refused %ld messages of %ld bytes (%s), using an in-process queue",
              name.c_str(), depth, msg_size, std::strerror(errno));
    }
  }
  if (b == nullptr) {
    b = open_local(name, depth, msg_size, o);
    if (b == nullptr) {
      return nullptr;
    }
  }
  b->name = name;
  return std::unique_ptr<MessageQueue>(new MessageQueue(std::move(b)));
}

int MessageQueue::send(std::span<const std::uint8_t> msg, unsigned priority, int timeout_ms) {
  return backend_->send(msg, priority, timeout_ms);
}

ssize_t MessageQueue::receive(std::span<std::uint8_t> buf, unsigned* priority, int timeout_ms) {
  return backend_->receive(buf, priority, timeout_ms);
}

int MessageQueue::attributes(MqAttributes& out) const { return backend_->attributes(out); }

const std::string& MessageQueue::name() const { return backend_->name; }

bool MessageQueue::in_process() const { return backend_->in_process(); }

}  // namespace plat
