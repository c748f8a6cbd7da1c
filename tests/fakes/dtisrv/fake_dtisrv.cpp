/*
 * Serves canned replies to a client, one request per connection. The constructor fills a handler
 * table from kAnswers, and the setters replace or erase entries in it. For each connection,
 * handle() reads the request, picks a handler by the big-endian command word at its start, sends
 * what the handler returns and finally logs the request. The mutex covers the table, the silent
 * flag and the held connections, but is released before a handler runs.
 */
#include "fakes/fake_dtisrv.h"

#include "platform/codec.h"
#include "platform/unix_socket.h"

namespace fakes {
namespace {

constexpr const char* kPath = "/tmp/.dtisrv";
constexpr std::size_t kMaxRequest = 100;

// The daemon's answers by command id: the size of the reply and whether the command carries
// a port (byte 4, or word 1 for command 20) that must be 0 or 1 for an answer.
struct Answer {
  std::uint32_t cmd;
  std::size_t size;
  enum { none, port_byte, port_word } port;
};
constexpr Answer kAnswers[] = {
    {2, 4, Answer::port_byte},  {4, 4, Answer::port_byte}, {11, 1, Answer::none},       {12, 12, Answer::port_byte},
    {13, 2, Answer::port_byte}, {18, 1072, Answer::none},  {20, 16, Answer::port_word}, {21, 4, Answer::port_byte},
    {25, 4, Answer::none},      {27, 4, Answer::none},     {31, 4, Answer::none},
};

// The port a request names right after its command word: a byte or a 32-bit word; nullopt when
// the request ends before it.
std::optional<std::uint32_t> request_port(std::span<const std::uint8_t> req, bool word) {
  plat::BeReader r(req);
  std::uint8_t byte = 0;
  std::uint32_t value = 0;
  // The command word takes four bytes, so a byte port needs a request of at least 5 bytes and a
  // word port at least 8. For example, 00 00 00 02 01 names port 1.
  if (!r.skip(4) || (word ? !r.u32(value) : !r.u8(byte))) {
    return std::nullopt;
  }
  return word ? value : byte;
}

FakeDtiDaemon::Handler default_handler(const Answer& a) {
  return [a](std::span<const std::uint8_t> req) -> std::optional<FakeDtiDaemon::Bytes> {
    if (a.port != Answer::none) {
      const std::optional<std::uint32_t> port = request_port(req, a.port == Answer::port_word);
      if (!port || *port > 1) {
        return std::nullopt;
      }
    }
    FakeDtiDaemon::Bytes reply(a.size, 0);
    if (a.cmd == 25) {
      plat::BeWriter(reply).u32(1);  // the daemon runs
    }
    return reply;
  };
}

}  // namespace

FakeDtiDaemon::FakeDtiDaemon() {
  for (const Answer& a : kAnswers) {
    handlers_[a.cmd] = default_handler(a);
  }
}

bool FakeDtiDaemon::start() {
  if (serve_.running()) {
    return true;
  }
  return serve_.start_accepting(listen_at(kPath, 5, 0600), [this](plat::UniqueFd conn) { handle(std::move(conn)); });
}

void FakeDtiDaemon::stop() {
  // Serving ends before the held connections are dropped, so handle() cannot add another one after
  // the clear.
  serve_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
}

void FakeDtiDaemon::set_reply(std::uint32_t cmd, Bytes reply) {
  // No lock is taken here because set_handler() takes it, and std::mutex must not be locked twice
  // by one thread.
  set_handler(cmd, [reply = std::move(reply)](std::span<const std::uint8_t>) { return std::optional<Bytes>(reply); });
}

void FakeDtiDaemon::set_no_reply(std::uint32_t cmd) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(cmd);
}

void FakeDtiDaemon::set_handler(std::uint32_t cmd, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[cmd] = std::move(handler);
}

void FakeDtiDaemon::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void FakeDtiDaemon::handle(plat::UniqueFd conn) {
  Bytes req(kMaxRequest);
  ssize_t n = plat::recv_some(conn.get(), req, 2000);
  // A failed, timed-out or empty read becomes an empty request: it matches no handler but is still
  // logged.
  req.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  Handler handler;
  bool silent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silent = silent_;
    std::uint32_t cmd = 0;
    if (plat::BeReader(req).u32(cmd)) {
      auto it = handlers_.find(cmd);
      if (it != handlers_.end()) {
        // The handler is copied so that it can run without the lock; it may then call the setters
        // itself, and a concurrent replacement cannot destroy it mid-call.
        handler = it->second;
      }
    }
  }
  if (!silent && handler) {
    if (std::optional<Bytes> reply = handler(req)) {
      plat::send_all(conn.get(), *reply);
    }
  }
  if (silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the descriptor out keeps the connection open; otherwise it would close when this
    // function returns.
    held_.push_back(std::move(conn));
  }
  // Logged last, so once a test sees the request here, its reply has been attempted or its
  // connection is already held.
  requests_.add(std::move(req));
}

}  // namespace fakes
