/*
 * Each accepted connection runs through handle() on the serving thread, which reads one request,
 * answers it by the current mode and then logs it; the setters may change the reply and the mode
 * between requests because both sides take mutex_.
 */
#include "fakes/fake_hmon.h"

#include "platform/codec.h"
#include "platform/unix_socket.h"

namespace fakes {
namespace {

constexpr const char* kPath = "/tmp/.hmon";
constexpr std::uint8_t kStatsCommand = 173;

}  // namespace

bool FakeHealthMonitor::start() {
  if (serve_.running()) {
    return true;
  }
  return serve_.start_accepting(listen_at(kPath, 16, 0600), [this](plat::UniqueFd conn) { handle(std::move(conn)); });
}

void FakeHealthMonitor::stop() {
  // The serving thread has to end before held_ is cleared, since a handler still running could add
  // a connection afterwards. That handler also needs mutex_, so the lock must not be held while
  // waiting for it.
  serve_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool stats = !got.empty() && got[0] == kStatsCommand;
    if (stats && mode_ == StatsMode::answer) {
      plat::send_all(conn.get(), stats_bytes_);
    } else if (stats && mode_ == StatsMode::silent) {
      held_.push_back(std::move(conn));
    }
  }
  // Logged after the answer, so once a wait for n requests succeeds their replies have already
  // been dealt with; partial and empty requests are logged too.
  requests_.add(std::move(got));
}

}  // namespace fakes
