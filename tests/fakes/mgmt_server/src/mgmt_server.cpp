/*
 * Plays a management daemon on one background thread. run() accepts a connection, serve() reads
 * its single request, logs it, lets pick() choose a rule and sends what build_reply() makes of it,
 * and run() then closes the connection and counts it. The rules, the log, the counters and the two
 * flags are shared with the test's thread under mutex_. Waits on sockets end through the wake pipe
 * and waits for a release end through cv_, so stop() has to signal both.
 */
#include "fake_mgmt_server/mgmt_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "mgmt/packet.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace fakes {

MgmtAnswer MgmtAnswer::ok(std::size_t size, std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> fields) {
  MgmtAnswer a;
  a.size = size;
  a.fields = std::move(fields);
  return a;
}

MgmtAnswer MgmtAnswer::with_status(std::uint16_t status, std::size_t size) {
  MgmtAnswer a;
  a.status = status;
  a.size = size;
  return a;
}

MgmtAnswer MgmtAnswer::bytes(std::vector<std::uint8_t> reply) {
  MgmtAnswer a;
  a.raw = std::move(reply);
  return a;
}

MgmtAnswer MgmtAnswer::close() {
  MgmtAnswer a;
  a.kind = Kind::kClose;
  return a;
}

// Wraps another answer. serve() waits before it looks at the kind, so held(close()) gives a
// delayed hang-up.
MgmtAnswer MgmtAnswer::held(MgmtAnswer answer) {
  answer.hold = true;
  return answer;
}

namespace {

std::vector<std::uint8_t> build_reply(const MgmtAnswer& a, std::span<const std::uint8_t> request) {
  if (a.make) {
    return a.make(request);
  }
  if (a.raw) {
    return *a.raw;
  }
  // With ok(10, {{8, {0x2A}}}) the request 00 07 00 01 00 00 00 02 01 00 comes back as 00 07 00 01
  // 00 01 00 02 2A 00: status 1, length 10 - 8 = 2, and the last byte echoed from the request.
  std::vector<std::uint8_t> reply(request.begin(), request.end());
  if (reply.size() < a.size) {
    reply.resize(a.size, 0);
  }
  // The header is written whole even when the reply is to be shorter; the last resize cuts it
  // down.
  if (reply.size() < mgmt::kHeaderSize) {
    reply.resize(mgmt::kHeaderSize, 0);
  }
  mgmt::MgmtHeader header;
  mgmt::decode_header(reply, header);
  header.status = a.status;
  header.payload_length = a.payload_length.value_or(
      static_cast<std::uint16_t>(a.size >= mgmt::kHeaderSize ? a.size - mgmt::kHeaderSize : 0));
  if (a.id) {
    header.id = *a.id;
  }
  mgmt::encode_header(reply, header);
  for (const auto& [offset, value] : a.fields) {
    if (reply.size() < offset + value.size()) {
      reply.resize(offset + value.size(), 0);
    }
    std::copy(value.begin(), value.end(), reply.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // Cuts the echo of a longer request, and also drops field bytes that lie beyond size.
  reply.resize(a.size);
  return reply;
}

}  // namespace

MgmtServer::MgmtServer(std::string card_path, std::size_t max_request)
    : path_(std::move(card_path)), max_request_(max_request) {}

MgmtServer::~MgmtServer() { stop(); }

void MgmtServer::on(std::optional<std::uint16_t> id, std::optional<std::uint16_t> action, MgmtAnswer answer,
                    int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{id, action, std::move(answer), times});
}

void MgmtServer::clear_rules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

bool MgmtServer::start() {
  if (thread_.joinable()) {
    return true;
  }
  plat::make_dirs(plat::card_path("/tmp"));
  listen_fd_ = plat::unix_listen(path_, 5, 0600);
  if (!listen_fd_) {
    return false;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    listen_fd_.reset();
    return false;
  }
  wake_rd_.reset(p[0]);
  wake_wr_.reset(p[1]);
  {
    // Cleared before the thread exists, so that a server stopped earlier can serve again.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void MgmtServer::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  char c = 1;
  // The byte is never read, so the pipe stays readable and later calls of wait_readable() return
  // false too. The descriptors are closed only after the join because the thread polls them.
  [[maybe_unused]] ssize_t n = ::write(wake_wr_.get(), &c, 1);
  thread_.join();
  listen_fd_.reset();
  wake_rd_.reset();
  wake_wr_.reset();
  ::unlink(plat::card_path(path_).c_str());
}

void MgmtServer::release(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = on;
  }
  cv_.notify_all();
}

std::vector<std::vector<std::uint8_t>> MgmtServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void MgmtServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::size_t MgmtServer::served() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_;
}

bool MgmtServer::wait_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool MgmtServer::wait_served(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return served_ >= n; });
}

bool MgmtServer::wait_idle(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return served_ >= accepted_; });
}

bool MgmtServer::wait_readable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_rd_.get(), POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    // The wake pipe is checked first, so a stop wins even when fd is ready as well.
    if (rc < 0 || (p[1].revents & POLLIN) != 0) {
      return false;
    }
    // A hang-up counts as readable, so that the recv() in serve() gets to see the end of the
    // connection.
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

void MgmtServer::run() {
  while (wait_readable(listen_fd_.get())) {
    plat::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
    }
    serve(conn.get());
    conn.reset();  // served means closed: the caller sees the end of the connection
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++served_;
    }
    cv_.notify_all();
  }
}

std::optional<MgmtAnswer> MgmtServer::pick(std::uint16_t id, std::uint16_t action) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Rule& r : rules_) {
    if ((r.id && *r.id != id) || (r.action && *r.action != action) || r.times == 0) {
      continue;
    }
    // A count of 2 goes to 1 and then 0, and the third request falls through to a later rule; -1
    // is never decremented.
    if (r.times > 0) {
      --r.times;
    }
    // Returned as a copy, because a held answer may still be in use after the test has cleared or
    // added rules.
    return r.answer;
  }
  return std::nullopt;
}

void MgmtServer::serve(int conn) {
  if (!wait_readable(conn)) {
    return;
  }
  std::vector<std::uint8_t> request(max_request_);
  ssize_t n;
  do {
    n = ::recv(conn, request.data(), request.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return;
  }
  request.resize(static_cast<std::size_t>(n));
  {
    // Logged before decoding, so requests too short for a header are kept too, and before
    // answering, so a test can see that a held request has arrived.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  cv_.notify_all();
  mgmt::MgmtHeader header;
  if (!mgmt::decode_header(request, header)) {
    return;
  }
  std::optional<MgmtAnswer> answer = pick(header.id, header.action);
  if (!answer) {
    return;
  }
  if (answer->hold) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the lock, which lets release() and stop() set their flags; a release
    // already in force passes straight through.
    cv_.wait(lock, [&] { return released_ || stopping_; });
    if (stopping_) {
      return;
    }
  }
  if (answer->kind == MgmtAnswer::Kind::kClose) {
    return;
  }
  std::vector<std::uint8_t> reply = build_reply(*answer, request);
  plat::send_all(conn, reply);
}

}  // namespace fakes
