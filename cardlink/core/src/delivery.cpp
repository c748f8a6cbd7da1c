/*
 * Forwards data to other daemons on this card through two message queues, so that the caller of
 * ccom_local_enqueue never waits for a slow or absent daemon. That method copies path and data
 * into a heap record, picks a queue by the path and sends only the record's address; deliver_one
 * takes an address out, connects to the path and writes the data once. Ownership travels with the
 * address: the enqueuer holds the record until the send succeeds, then whoever receives the
 * address must free it. Each queue's count, under its own lock, limits the waiting records.
 * ccom_open_queues has to run first, since without a queue all data is refused.
 */
#include "cardlink/delivery.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace cardlink {
namespace {

void log_line(const char* text) { plat::log_text(plat::kLogLocal4Debug, text); }

struct QueueTexts {
  const char* name;
  const char* open_failed;
  const char* full;
  const char* out_of_control;
  const char* connect_failed;
  const char* write_failed;
};

// The row order is the queue index: row 0 for the parameter daemon, row 1 for the others.
constexpr std::array<QueueTexts, 2> kQueueTexts = {{
    {"/mqIstateName1", "Can not open a message Istate queue!",
     "Istate queue is full because no processing going, drop packet",
     "CCOM::Istate channel::Istate message queue is out of control",
     "CCOM::Failed to create packet to istate daemon socket", "CCOM::Failed to send packet to istate daemon socket"},
    {"/mqOthersName1", "Can not open a message Other channel's queue!",
     "Other queue is full because no processing going, drop packet",
     "CCOM::Others channel::Others message queue is out of control",
     "CCOM::Failed to create packet to other daemon sockets", "CCOM::Failed to send packet to other daemon sockets"},
}};

// The queues carry the record's address, as many bytes as an address has.
using AddressBytes = std::array<std::uint8_t, sizeof(CardLinkDelivery*)>;

// The address means something only inside this process, so both ends of a queue must live in it.
AddressBytes address_bytes(CardLinkDelivery* r) {
  AddressBytes b{};
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// The inverse of address_bytes; the caller becomes the owner of the record.
CardLinkDelivery* record_at(const AddressBytes& b) {
  CardLinkDelivery* r = nullptr;
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

}  // namespace

DeliveryQueues::~DeliveryQueues() { drain(); }

// Frees the records still queued. With a wait of 0 the loop ends at the first receive that does
// not yield a whole address.
void DeliveryQueues::drain() {
  for (Queue& q : queues_) {
    if (!q.mq) {
      continue;
    }
    AddressBytes b{};
    while (q.mq->receive(b, nullptr, 0) == static_cast<ssize_t>(b.size())) {
      delete record_at(b);
    }
  }
}

int DeliveryQueues::ccom_open_queues() {
  // The addresses in the old queues are the sole reference to their records, which would leak if
  // the queues were replaced first.
  drain();
  int result = 0;
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    plat::MessageQueue::Options o;
    o.unlink_existing = true;
    o.exclusive = true;
    o.unlink_on_close = true;
    o.mode = 0;  // only this daemon uses them
    queues_[i].mq = plat::MessageQueue::open(kQueueTexts[i].name, kQueueDepth, sizeof(CardLinkDelivery*), o);
    if (!queues_[i].mq) {
      log_line(kQueueTexts[i].open_failed);
      // The other queue is still tried, so one may work although the result is -1.
      result = -1;
    }
  }
  return result;
}

std::uint32_t DeliveryQueues::waiting(QueueId id) {
  Queue& q = queue(id);
  std::lock_guard<std::mutex> lock(q.count_lock);
  return q.count;
}

std::uint8_t DeliveryQueues::ccom_local_enqueue(std::string_view path, std::span<const std::uint8_t> data) {
  if (path.empty()) {
    log_line("Failed to send packet to other daemon because socket name doesn't existing");
    return kRefused;
  }
  if (data.empty()) {
    log_line("Failed to send packet to other daemon because data length is zero");
    return kRefused;
  }
  // A path of exactly kDeliveryPathSize bytes is refused too, as it would leave no room for the
  // terminator.
  if (path.size() >= kDeliveryPathSize || data.size() > kForwardDataMax) {
    // The registry refuses such paths and the dispatch such data; nothing is cut here.
    return kRefused;
  }
  auto record = std::make_unique<CardLinkDelivery>();
  std::memcpy(record->path.data(), path.data(), path.size());
  record->length = static_cast<std::uint32_t>(data.size());
  std::memcpy(record->data.data(), data.data(), data.size());

  // A substring test, so "/tmp/.paramd_r" shares the queue of "/tmp/.paramd".
  const bool istate = path.find("paramd") != std::string_view::npos;
  const std::size_t qi = istate ? 0 : 1;
  Queue& q = queues_[qi];
  if (!q.mq) {
    log_line("Failed to send packet to Istate daemon because message queue failed");
    return kRefused;
  }
  {
    std::lock_guard<std::mutex> lock(q.count_lock);
    // Tested before the increment and with a strict comparison, so kQueueLimit + 1 records can
    // wait.
    if (q.count > kQueueLimit) {
      log_line(kQueueTexts[qi].full);
      return kRefused;
    }
    // Counted before the send: otherwise the delivery thread could take the record first, find the
    // count at 0, skip its decrement and leave the count one too high.
    ++q.count;
  }
  if (q.mq->send(address_bytes(record.get()), 0, 0) != 0) {
    log_line("Failed to send packet to Istate daemon because message queue failed");
    std::lock_guard<std::mutex> lock(q.count_lock);
    if (q.count > 0) {
      --q.count;
    }
    return kRefused;
  }
  (void)record.release();  // the delivery thread frees it
  return 0;
}

// Returns a connected, non-blocking descriptor that the caller must close, or -1. The lock is held
// through all attempts, so the connects of both queues go one after another.
int DeliveryQueues::ccom_connect_daemon(const std::string& path, int* attempts) {
  std::lock_guard<std::mutex> lock(connect_lock_);
  if (attempts != nullptr) {
    *attempts = 0;
  }
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    log_line("Failed to create socket for daemon ");
    return -1;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    log_line("Failed to setup to socket for daemon");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool fits = plat::card_path_into(path, addr.sun_path, sizeof addr.sun_path);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  for (int i = 0; i < kConnectAttempts; ++i) {
    if (attempts != nullptr) {
      ++*attempts;
    }
    // A path that does not fit sun_path is never connected, yet still runs through every attempt
    // and its 1 ms pause.
    if (fits && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      return fd.release();
    }
    plat::sleep_ms(1);
  }
  return -1;
}

// True means that a record was taken off the queue, not that it reached its daemon: a failed
// connect or write drops it.
bool DeliveryQueues::deliver_one(QueueId id, int wait_ms) {
  const auto qi = static_cast<std::size_t>(id);
  Queue& q = queues_[qi];
  if (!q.mq) {
    // Keeps a loop around this method from spinning while there is no queue.
    plat::sleep_ms(wait_ms > 0 ? wait_ms : 1);
    return false;
  }
  AddressBytes b{};
  const ssize_t got = q.mq->receive(b, nullptr, wait_ms);
  if (got != static_cast<ssize_t>(b.size())) {
    // A timeout is the normal idle case and stays silent; another error or an odd size is logged,
    // with a pause against a busy loop.
    if (!(got < 0 && (errno == ETIMEDOUT || errno == EAGAIN))) {
      log_line(kQueueTexts[qi].out_of_control);
      plat::sleep_us(100);
    }
    return false;
  }
  std::unique_ptr<CardLinkDelivery> record(record_at(b));
  {
    std::lock_guard<std::mutex> lock(q.count_lock);
    if (q.count > 0) {
      --q.count;
    }
  }
  const std::string path(record->path.data(), ::strnlen(record->path.data(), record->path.size()));
  plat::UniqueFd fd(ccom_connect_daemon(path));
  if (!fd) {
    log_line(kQueueTexts[qi].connect_failed);
    plat::sleep_us(100);
    return true;
  }
  // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
  // that would end the process. A short write is logged and its rest is not sent.
  const ssize_t sent = ::send(fd.get(), record->data.data(), record->length, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(record->length)) {
    log_line(kQueueTexts[qi].write_failed);
  }
  plat::sleep_us(100);
  return true;
}

}  // namespace cardlink
