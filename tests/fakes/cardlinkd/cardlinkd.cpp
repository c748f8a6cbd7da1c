/*
 * Simulates the link daemons of several cards in one process: each card runs a service thread that
 * takes one framed request per connection on a Unix socket, and a bridge carries messages between
 * the cards. A request goes through serve_connection to the reply hook or to handle, and a forward
 * then becomes a task on the bridge's queue, which its single worker delivers to the target
 * daemon's socket. Card and bridge each guard their state with a mutex of their own, and both
 * release it before they call into the other or run a task. At shutdown the cards stop before the
 * worker.
 */
#include "fakes/cardlinkd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace fake {
namespace {

// A request starts with this kind byte and a 16-bit big-endian length, which counts the bytes
// after those three. The first of them is a target whose meaning depends on the kind: a card, a
// daemon, a set or a channel.
constexpr std::uint8_t kRegister = 0xB0;
constexpr std::uint8_t kGetStatus = 0xB1;
constexpr std::uint8_t kGetStatistic = 0xB2;
constexpr std::uint8_t kGetIpSet = 0xB3;
constexpr std::uint8_t kSetIpSet = 0xB4;
constexpr std::uint8_t kForwardAck = 0xB5;
constexpr std::uint8_t kForward = 0xB6;
constexpr std::uint8_t kReply = 0xB7;
constexpr std::uint8_t kProbeEnable = 0xB8;
constexpr std::uint8_t kProbeDisable = 0xB9;
// Special in kForward alone: there it marks a record for a probe reader. In kForwardAck the same
// id is looked up in the registry like any other.
constexpr std::uint8_t kProbeDaemon = 8;
constexpr std::uint8_t kRefused = 255;

// A request is read on up to its length field (a forward of 1014 bytes takes more than one
// read of 512), at most this much.
constexpr std::size_t kMaxRequest = 5 + 1024;
// Applies to each wait for more bytes, not to the request as a whole.
constexpr int kRequestWaitMs = 2000;  // a client that sends nothing is dropped
constexpr std::size_t kRegistryRows = 20;
constexpr std::size_t kRegistryPathSize = 128;  // with its terminator
// With a pause of 1 ms after each attempt, a delivery gives up after about 0.2 s. The bridge has
// one worker, so an absent daemon holds up the tasks queued behind it for that long.
constexpr int kDeliverAttempts = 200;
constexpr std::size_t kMaxHeldProbeRecords = 16;

constexpr std::string_view kServicePath = "/tmp/.cardlinkd";
constexpr std::array<std::string_view, 2> kProbePaths = {"/tmp/.ccom_eth0_probe1", "/tmp/.ccom_eth0_probe2"};

struct PresetRow {
  std::uint8_t id;
  std::string_view path;
};
// These rows fill 9 of the 20 registry places, which leaves 11 for daemons that register at run
// time.
constexpr std::array<PresetRow, 9> kPresetRows = {{
    {1, "/tmp/.alarmsrv"},
    {2, "/tmp/.gnsssrv"},
    {3, "/tmp/.paramd"},
    {4, "/tmp/.hsbd"},
    {5, "/tmp/.cardlinkd"},
    {6, "/tmp/.paramd_r"},
    {7, "/tmp/.todd"},
    {8, "/tmp/.clisrv"},
    {9, "/tmp/.refsrv"},
}};

// Returns false, with len unset, when the path and its terminator do not fit sun_path. Where that
// holds 108 bytes, as on Linux, a path of 107 characters is the longest accepted.
bool fill_addr(const std::string& full_path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (full_path.size() + 1 > sizeof addr.sun_path) {
    return false;
  }
  std::memcpy(addr.sun_path, full_path.c_str(), full_path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + full_path.size() + 1);
  return true;
}

// Returns a listening descriptor that the caller must close, or -1. The unlink comes first because
// bind fails on a path that already exists, even if it is a socket left by an earlier run.
int listen_at(const std::string& full_path) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_addr(full_path, addr, len)) {
    return -1;
  }
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return -1;
  }
  ::unlink(full_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 20) != 0) {
    return -1;
  }
  ::chmod(full_path.c_str(), 0660);
  return fd.release();
}

// Connect without blocking on a full backlog, trying again 1 ms apart, as the daemon's
// delivery threads do.
int connect_to(const std::string& full_path) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_addr(full_path, addr, len)) {
    return -1;
  }
  // The socket stays non-blocking after it is returned, so a later send on it can fail or fall
  // short instead of waiting.
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return -1;
  }
  // Every connect error is tried again, including a missing socket file, so a daemon that begins
  // to listen within the window is still reached.
  for (int i = 0; i < kDeliverAttempts; ++i) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      return fd.release();
    }
    plat::sleep_ms(1);
  }
  return -1;
}

// Resetting the descriptor to -1 makes a second call harmless, which lets stop() run more than
// once.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
  }
  fd = -1;
}

// The predicate runs with the mutex held, so it must read members directly and not call a method
// that locks. The result is false if it still does not hold at the timeout.
template <typename Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, int timeout_ms, Pred pred) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

// Callers count channels from 1, while the arrays count from 0; hence the channel - 1 in the
// methods below.
bool valid_channel(int channel) { return channel == 1 || channel == 2; }

}  // namespace

// ---- one card ------------------------------------------------------------------------------

FakeCardLinkd::FakeCardLinkd(CardLinkBridge& bridge, std::uint8_t card_id, std::string root)
    : bridge_(bridge), card_id_(card_id), root_(std::move(root)) {
  // The presets go in first, and lookup takes the first match, so a later registration under a
  // preset id does not redirect that id.
  for (const PresetRow& row : kPresetRows) {
    registry_.push_back({row.id, std::string(row.path)});
  }
}

FakeCardLinkd::~FakeCardLinkd() { stop(); }

// On false no thread runs and the listening socket is closed again.
bool FakeCardLinkd::start() {
  if (root_.empty() || !plat::make_dirs(path("/tmp"))) {
    return false;
  }
  listen_fd_ = listen_at(path(kServicePath));
  // The service thread polls without a timeout, so this pipe is how other threads make it notice a
  // stop or newly opened probe sockets.
  if (listen_fd_ < 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    close_fd(listen_fd_);
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

// The flag is set before the wake, so the thread finds it on its next pass. The lock is dropped
// for the join because run() needs it to read the flag, and descriptors are closed only after the
// join, when the thread no longer polls them.
void FakeCardLinkd::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  close_fd(listen_fd_);
  for (int c = 0; c < 2; ++c) {
    close_fd(probe_listen_[c]);
    close_fd(probe_conn_[c]);
  }
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
}

void FakeCardLinkd::wake() {
  if (wake_fds_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &b, 1);
  }
}

std::vector<Bytes> FakeCardLinkd::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeCardLinkd::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Counts the requests since the last clear_requests(). A request is recorded before it is handled,
// so a true result does not mean that its reply has been sent.
bool FakeCardLinkd::wait_requests(std::size_t n, int timeout_ms) const {
  return wait_until(mutex_, changed_, timeout_ms, [&] { return requests_.size() >= n; });
}

void FakeCardLinkd::set_reply_hook(ReplyHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::uint8_t FakeCardLinkd::ip_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ip_set_;
}

void FakeCardLinkd::set_ip_set(std::uint8_t set) {
  std::lock_guard<std::mutex> lock(mutex_);
  ip_set_ = set;
}

void FakeCardLinkd::set_statistics(const std::array<std::uint32_t, kStatisticsWords>& counters) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = counters;
}

// Also called from another card's service thread through statistics_reply, so it takes this card's
// own lock; the caller must not hold it.
Bytes FakeCardLinkd::statistics_record() const {
  Bytes out(kStatisticsWords * 4);
  plat::BeWriter w(out);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t v : statistics_) {
    w.u32(v);
  }
  return out;
}

// The longest path accepted is 127 characters. Only an exact repeat of id and path counts as a
// duplicate; the same id with another path takes a new row.
std::uint8_t FakeCardLinkd::register_daemon(std::uint8_t daemon_id, std::string_view p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (p.empty() || p.size() >= kRegistryPathSize) {
    return kRefused;
  }
  for (const Registry& row : registry_) {
    if (row.id == daemon_id && row.path == p) {
      return kRefused;
    }
  }
  if (registry_.size() >= kRegistryRows) {
    return kRefused;
  }
  registry_.push_back({daemon_id, std::string(p)});
  return 0;
}

// Returns a copy of the path, so that deliver can spend its connection attempts without holding
// the lock.
std::optional<std::string> FakeCardLinkd::lookup(std::uint8_t daemon_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Registry& row : registry_) {
    if (row.id == daemon_id) {
      return row.path;  // the first row with the id wins
    }
  }
  return std::nullopt;
}

// Runs on the bridge's worker. The registry is consulted first, so an empty payload for an unknown
// id yields kNoRegistryRow, not kNotDelivered.
std::uint8_t FakeCardLinkd::deliver(std::uint8_t daemon_id, std::span<const std::uint8_t> payload) {
  std::optional<std::string> target = lookup(daemon_id);
  if (!target) {
    return kNoRegistryRow;
  }
  if (payload.empty()) {
    return kNotDelivered;
  }
  plat::UniqueFd fd(connect_to(path(*target)));
  if (!fd) {
    return kNotDelivered;
  }
  // The bare payload; nothing is read back.
  ssize_t n = ::send(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(payload.size()) ? kDelivered : kNotDelivered;
}

// May be called again: sockets already open are kept, and after a failure a new call opens just
// those still absent.
bool FakeCardLinkd::serve_probes() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int c = 0; c < 2; ++c) {
    if (probe_listen_[c] < 0) {
      probe_listen_[c] = listen_at(path(kProbePaths[static_cast<std::size_t>(c)]));
      if (probe_listen_[c] < 0) {
        return false;
      }
    }
  }
  serving_probes_ = true;
  // The thread may be in a poll whose set was built before these sockets existed; the wake makes
  // it build a new one.
  wake();
  return true;
}

bool FakeCardLinkd::push_probe(int channel, std::span<const std::uint8_t> record) {
  if (!valid_channel(channel)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = probe_conn_[channel - 1];
  if (fd < 0) {
    // Without a reader, up to 16 records wait for the next one to connect; the 17th is refused and
    // the held ones are kept.
    std::deque<Bytes>& held = probe_held_[channel - 1];
    if (held.size() >= kMaxHeldProbeRecords) {
      return false;
    }
    held.emplace_back(record.begin(), record.end());
    return true;
  }
  // The lock is held here, so the send must not wait for a slow reader. A full socket buffer or a
  // partial send counts as failure, and the reader is then disconnected. The descriptor is only
  // shut down, not closed, because the service thread may be polling it.
  ssize_t n = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(record.size())) {
    // The reader went away: the service thread sees the shut-down socket and takes the next.
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  return true;
}

// The count covers all readers accepted so far and does not fall when one leaves.
int FakeCardLinkd::probe_accepts(int channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_channel(channel) ? probe_accepts_[channel - 1] : 0;
}

bool FakeCardLinkd::probe_connected(int channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_channel(channel) && probe_conn_[channel - 1] >= 0;
}

// To wait for a reconnection, pass the next count: after one reader has come and gone, accepts = 2
// is met only by a second reader that is still connected.
bool FakeCardLinkd::wait_probe_reader(int channel, int accepts, int timeout_ms) const {
  if (!valid_channel(channel)) {
    return false;
  }
  return wait_until(mutex_, changed_, timeout_ms,
                    [&] { return probe_accepts_[channel - 1] >= accepts && probe_conn_[channel - 1] >= 0; });
}

// Returns true at once if no reader is connected, even if none ever was.
bool FakeCardLinkd::wait_probe_gone(int channel, int timeout_ms) const {
  if (!valid_channel(channel)) {
    return false;
  }
  return wait_until(mutex_, changed_, timeout_ms, [&] { return probe_conn_[channel - 1] < 0; });
}

// The channel must be 1 or 2, and the caller must not hold the lock. It is the service thread that
// calls this from run() and handle(), so its next pass sees the change without a wake.
void FakeCardLinkd::close_probe(int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_fd(probe_conn_[channel - 1]);
  changed_.notify_all();
}

// The service thread: the service socket, the probe sockets and their readers.
void FakeCardLinkd::run() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return;
      }
      // The order fixes the indexes used after the poll: 0 is the pipe, 1 the service socket, then
      // a listener and a reader per channel, so the second channel has 4 and 5. Entries of -1 are
      // ignored by poll, which keeps the positions fixed.
      fds.push_back({wake_fds_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (int c = 0; c < 2; ++c) {
        // One reader per channel: the next waits in the backlog until this one has gone.
        fds.push_back({probe_conn_[c] >= 0 ? -1 : probe_listen_[c], POLLIN, 0});
        fds.push_back({probe_conn_[c], POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[0].revents != 0) {
      char buf[16];
      [[maybe_unused]] ssize_t n = ::read(wake_fds_[0], buf, sizeof buf);
    }
    // Requests are served on this thread one after another, so a client slow to send delays the
    // other clients and the probe sockets.
    if (fds[1].revents != 0) {
      plat::UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) {
        serve_connection(conn.get());
      }
    }
    for (int c = 0; c < 2; ++c) {
      const pollfd& lfd = fds[2 + 2 * static_cast<std::size_t>(c)];
      const pollfd& cfd = fds[3 + 2 * static_cast<std::size_t>(c)];
      if (cfd.fd >= 0 && cfd.revents != 0) {
        // A reader only reads: anything readable here is its close (or stray bytes).
        char buf[64];
        ssize_t n = ::recv(cfd.fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero means that the reader closed its end; EAGAIN and EINTR say nothing about the
        // connection, so the reader is kept.
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          close_probe(c + 1);
        }
      }
      if (lfd.fd >= 0 && lfd.revents != 0) {
        int conn = ::accept4(lfd.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          // Held records go out under the same lock that push_probe takes, so a newer record
          // cannot overtake them.
          std::lock_guard<std::mutex> lock(mutex_);
          probe_conn_[c] = conn;
          ++probe_accepts_[c];
          for (const Bytes& r : probe_held_[c]) {
            [[maybe_unused]] ssize_t sent = ::send(conn, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          probe_held_[c].clear();
          changed_.notify_all();
        }
      }
    }
  }
}

void FakeCardLinkd::serve_connection(int fd) {
  std::array<std::uint8_t, kMaxRequest> buf{};
  std::size_t got = 0;
  // A length field of 2 gives want = 3 + 2 = 5 bytes. The buffer size caps the read whatever the
  // field promises.
  std::size_t want = 3;  // the header, then what its length field promises
  while (got < want && got < buf.size()) {
    pollfd p{fd, POLLIN, 0};
    // A timeout ends the reading but does not discard what has arrived: a partial request is still
    // recorded and handled.
    if (::poll(&p, 1, kRequestWaitMs) <= 0) {
      break;
    }
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
    if (got >= 3) {
      want = 3 + plat::get_be16(buf.data() + 1);
    }
  }
  if (got == 0) {
    return;  // closed, failed or silent: no reply
  }
  std::span<const std::uint8_t> req(buf.data(), got);
  ReplyHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(req.begin(), req.end());
    // The hook is copied and called after the lock is released, so it may itself use methods of
    // this card that lock.
    hook = hook_;
    changed_.notify_all();
  }
  std::optional<Bytes> reply;
  // A reply from the hook replaces handle() altogether, so the request then has no effect on the
  // card's state. No value from the hook means normal handling, and an empty one means that
  // nothing is sent.
  if (hook) {
    reply = hook(req);
  }
  if (!reply) {
    reply = handle(req);
  }
  if (reply && !reply->empty()) {
    [[maybe_unused]] ssize_t sent = ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
  }
}

// The length field is 2, for the two bytes after it. A refusal with value 0 is B7 00 02 FF 00.
Bytes FakeCardLinkd::short_reply(std::uint8_t result, std::uint8_t value) const {
  Bytes out(5);
  plat::BeWriter w(out);
  w.u8(kReply).u16(2).u8(result).u8(value);
  return out;
}

// Status bits of this card's channels: 0x02 channel 0 (eth0), 0x04 channel 1 (eth1). An I/O
// card reaches the management card on eth0 and its peer on eth1; the management card IOC1 on
// eth0 and IOC2 on eth1.
std::uint8_t FakeCardLinkd::status_of(std::uint8_t target, std::uint8_t& value) const {
  value = 0;
  if (target == card_id_) {
    std::uint8_t eth0 = card_id_ == kCardImc ? kCardIoc1 : kCardImc;
    std::uint8_t eth1 = card_id_ == kCardIoc2 ? kCardIoc1 : kCardIoc2;
    // With both channels up the value is 0x06; with only eth1 up it is 0x04. The result is 0 even
    // if both are down.
    value = static_cast<std::uint8_t>((bridge_.reachable(card_id_, eth0) ? 0x02 : 0) |
                                      (bridge_.reachable(card_id_, eth1) ? 0x04 : 0));
    return 0;
  }
  // The far card's summary status is 0.
  return target <= kCardIoc2 && bridge_.reachable(card_id_, target) ? 0 : kRefused;
}

// The reply has the same size in every case: a refused target gets a record of zeros after the
// result byte.
Bytes FakeCardLinkd::statistics_reply(std::uint8_t target) const {
  std::uint8_t value = 0;
  std::uint8_t result = target == card_id_ ? 0 : status_of(target, value);
  Bytes record(kStatisticsWords * 4, 0);
  if (target == card_id_) {
    record = statistics_record();
  } else if (result == 0) {
    // A management card represented only by a handler is reachable but has no card object, so its
    // counters stay zero while the result is 0.
    if (FakeCardLinkd* far = bridge_.card(target)) {
      record = far->statistics_record();
    }
  }
  Bytes out(5 + record.size());
  plat::BeWriter w(out);
  w.u8(kReply).u16(static_cast<std::uint16_t>(2 + record.size())).u8(result).u8(0).bytes(record);
  return out;
}

// Runs on the service thread without the lock, which the methods it calls take themselves. No
// value means that the connection closes without a reply, as for a request of fewer than four
// bytes.
std::optional<Bytes> FakeCardLinkd::handle(std::span<const std::uint8_t> req) {
  plat::BeReader r(req);
  std::uint8_t kind = 0;
  std::uint16_t length = 0;
  std::uint8_t target = 0;
  if (!r.u8(kind) || !r.u16(length) || !r.u8(target)) {
    return std::nullopt;
  }
  switch (kind) {
    case kRegister: {
      // The path runs for length - 1 bytes after the daemon id, never past what was read.
      std::size_t want = length > 0 ? length - 1u : 0u;
      std::size_t take = want < r.remaining() ? want : r.remaining();
      std::string p(reinterpret_cast<const char*>(r.rest().data()), take);
      // The outcome of the registration goes into the value byte; the result byte is 0 even when
      // the registration is refused.
      return short_reply(0, register_daemon(target, p));
    }
    case kGetStatus: {
      std::uint8_t value = 0;
      std::uint8_t result = status_of(target, value);
      return short_reply(result, value);
    }
    case kGetStatistic:
      return statistics_reply(target);
    case kGetIpSet:
      return short_reply(0, ip_set());
    case kSetIpSet:
      set_ip_set(target);
      // The chosen set is echoed as the result, not the value: choosing set 1 answers with result
      // 1 and value 0.
      return short_reply(target, 0);
    case kForwardAck:
    case kForward: {
      std::uint8_t daemon_id = 0;
      if (!r.u8(daemon_id)) {
        return short_reply(kRefused, 0);
      }
      Bytes data(r.rest().begin(), r.rest().end());
      // For a probe record the target byte is the reader's channel, not a card; the bridge sends
      // it to the management card.
      if (kind == kForward && daemon_id == kProbeDaemon) {
        bridge_.probe_record(card_id_, target, std::move(data));
        return std::nullopt;  // probe records get no reply
      }
      // The result tells whether the message was queued. What deliver returns later on the worker
      // does not reach the sender.
      return short_reply(bridge_.forward(card_id_, target, daemon_id, std::move(data)), 0);
    }
    case kProbeEnable:
      return short_reply(target, 0);
    case kProbeDisable:
      // Any target other than 1 closes channel 2, which keeps close_probe within its range.
      close_probe(target == 1 ? 1 : 2);
      return short_reply(target, 0);
    default:
      return std::nullopt;  // unknown kinds, 0xB7 included, are closed without a reply
  }
}

// ---- the bridge ----------------------------------------------------------------------------

CardLinkBridge::CardLinkBridge() {
  // Links start up, but a card becomes reachable only when it has been added or, for the
  // management card, when a handler is set.
  for (auto& row : link_up_) {
    row.fill(true);
  }
  worker_ = std::thread([this] { run(); });
}

CardLinkBridge::~CardLinkBridge() { stop(); }

// The bridge owns the card, and the returned pointer lasts as long as the bridge. A bad or used
// id, an empty root, a stopped bridge or a failed start gives nullptr.
FakeCardLinkd* CardLinkBridge::add_card(std::uint8_t card_id, std::string root) {
  if (card_id > kCardIoc2 || root.empty()) {
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cards_[card_id] || stopping_) {
      return nullptr;
    }
  }
  // The card is built and started without the lock, since its service thread may already be
  // calling reachable(), which takes it.
  auto c = std::make_unique<FakeCardLinkd>(*this, card_id, std::move(root));
  if (!c->start()) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  cards_[card_id] = std::move(c);
  return cards_[card_id].get();
}

FakeCardLinkd* CardLinkBridge::card(std::uint8_t card_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_id <= kCardIoc2 ? cards_[card_id].get() : nullptr;
}

void CardLinkBridge::set_mgmt_handler(MgmtHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  mgmt_handler_ = std::move(handler);
}

void CardLinkBridge::set_link(std::uint8_t a, std::uint8_t b, bool up) {
  if (a > kCardIoc2 || b > kCardIoc2) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  link_up_[a][b] = up;
  link_up_[b][a] = up;
}

// Takes the lock, so callers must not hold it; forward and probe_record therefore ask before they
// lock.
bool CardLinkBridge::reachable(std::uint8_t from, std::uint8_t to) const {
  if (from > kCardIoc2 || to > kCardIoc2 || from == to) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  bool present = cards_[to] != nullptr || (to == kCardImc && mgmt_handler_);
  return present && link_up_[from][to];
}

std::uint8_t CardLinkBridge::forward(std::uint8_t from, std::uint8_t to, std::uint8_t daemon_id, Bytes payload) {
  // This card itself, a bad card id and a channel that is down are refused.
  if (!reachable(from, to)) {
    return kRefused;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A handler takes precedence over a management card that was added. The task keeps its own copy,
  // so replacing the handler later does not affect messages already queued.
  if (to == kCardImc && mgmt_handler_) {
    MgmtHandler handler = mgmt_handler_;
    tasks_.push_back(
        [handler, from, daemon_id, p = std::move(payload)]() mutable { handler(from, daemon_id, std::move(p)); });
  } else {
    // The plain pointer stays valid in the task because cards are not removed before the bridge is
    // destroyed, after its worker has been joined.
    FakeCardLinkd* dest = cards_[to].get();
    tasks_.push_back([dest, daemon_id, p = std::move(payload)] { dest->deliver(daemon_id, p); });
  }
  work_.notify_all();
  return 0;
}

void CardLinkBridge::probe_record(std::uint8_t from, std::uint8_t channel, Bytes record) {
  if (!reachable(from, kCardImc)) {
    return;  // no channel to the management card: the record is dropped
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (FakeCardLinkd* mgmt = cards_[kCardImc].get()) {
    tasks_.push_back([mgmt, channel, r = std::move(record)] { mgmt->push_probe(channel, r); });
    work_.notify_all();
  }
}

// The card and the link are checked when the task runs, not when it is posted, so a link taken
// down in between drops the message.
void CardLinkBridge::send_from_mgmt(std::uint8_t to_card, std::uint8_t daemon_id, Bytes payload) {
  post([this, to_card, daemon_id, p = std::move(payload)] {
    if (FakeCardLinkd* dest = card(to_card); dest != nullptr && reachable(kCardImc, to_card)) {
      dest->deliver(daemon_id, p);
    }
  });
}

void CardLinkBridge::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  work_.notify_all();
}

// Must not be called from a task: that task keeps busy_ set, so the wait would last until the
// timeout and return false.
bool CardLinkBridge::flush(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return tasks_.empty() && !busy_; });
}

void CardLinkBridge::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (stopping_) {
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Set under the same lock as the pop, so flush cannot see an empty queue while the last task
    // is still running.
    busy_ = true;
    // Tasks call card() and reachable(), which lock this mutex, and a delivery can take a while.
    lock.unlock();
    task();
    lock.lock();
    busy_ = false;
    if (tasks_.empty()) {
      idle_.notify_all();
    }
  }
}

void CardLinkBridge::stop() {
  // Cards first, so that no service thread posts to a stopped worker.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    FakeCardLinkd* c = nullptr;
    {
      // The lock covers only the read of the pointer. Holding it across c->stop() could deadlock,
      // since that joins a service thread that may be waiting for it in reachable().
      std::lock_guard<std::mutex> lock(mutex_);
      c = cards_[i].get();
    }
    if (c != nullptr) {
      c->stop();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Tasks not yet begun are dropped; one under way finishes before the join returns.
    tasks_.clear();
  }
  work_.notify_all();
  idle_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

}  // namespace fake
