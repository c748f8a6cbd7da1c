#include "fakes/fake_hmon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/codec.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace fakes {
namespace {

constexpr const char* kPath = "/tmp/.hmon";
constexpr std::uint8_t kStatsCommand = 173;

}  // namespace

bool FakeHealthMonitor::start() {
  std::string path = plat::card_path(kPath);
  plat::make_dirs(path.substr(0, path.rfind('/')));
  listen_ = plat::unix_listen(kPath, 16, 0600);
  int p[2];
  if (!listen_ || ::pipe(p) != 0) {
    listen_.reset();
    return false;
  }
  wake_read_.reset(p[0]);
  wake_write_.reset(p[1]);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void FakeHealthMonitor::stop() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(wake_write_.get(), &b, 1);
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
  listen_.reset();
  wake_read_.reset();
  wake_write_.reset();
}

void FakeHealthMonitor::set_stats(const std::array<std::int32_t, 23>& words) {
  std::vector<std::uint8_t> bytes(92);
  plat::BeWriter w(bytes);
  for (std::int32_t v : words) {
    w.i32(v);
  }
  set_stats_bytes(std::move(bytes));
}

void FakeHealthMonitor::set_stats_bytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_bytes_ = std::move(bytes);
}

void FakeHealthMonitor::set_stats_mode(StatsMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

std::vector<std::vector<std::uint8_t>> FakeHealthMonitor::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool FakeHealthMonitor::wait_for_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void FakeHealthMonitor::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      plat::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) {
        handle(std::move(conn));
      }
    }
  }
}

// A request is one byte (173) or three bytes (222 or 186, port, value); read until it is
// complete or the caller closes.
void FakeHealthMonitor::handle(plat::UniqueFd conn) {
  std::vector<std::uint8_t> got;
  std::uint8_t buf[16];
  while (got.size() < 3 && !(got.size() == 1 && got[0] == kStatsCommand)) {
    ssize_t n = plat::recv_some(conn.get(), buf, 2000);
    if (n <= 0) {
      break;
    }
    got.insert(got.end(), buf, buf + n);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  bool stats = !got.empty() && got[0] == kStatsCommand;
  if (stats && mode_ == StatsMode::answer) {
    plat::send_all(conn.get(), stats_bytes_);
  } else if (stats && mode_ == StatsMode::silent) {
    held_.push_back(std::move(conn));
  }
  requests_.push_back(std::move(got));
  cv_.notify_all();
}

}  // namespace fakes
