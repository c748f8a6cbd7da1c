#include "fakes/todd.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace fakes {

FakeTodd::~FakeTodd() { stop(); }

bool FakeTodd::start() {
  if (running_) {
    return true;
  }
  plat::make_dirs(plat::card_path("/tmp"));
  listener_ = plat::unix_listen("/tmp/.todd", 5, 0660);
  if (!listener_) {
    return false;
  }
  stop_ = false;
  int rc = pthread_create(
      &thread_, nullptr,
      [](void* self) -> void* {
        static_cast<FakeTodd*>(self)->serve();
        return nullptr;
      },
      this);
  running_ = rc == 0;
  return running_;
}

void FakeTodd::stop() {
  if (!running_) {
    return;
  }
  stop_ = true;
  pthread_join(thread_, nullptr);
  running_ = false;
  listener_.reset();
}

void FakeTodd::set_state(const TodState& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = s;
}

TodState FakeTodd::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void FakeTodd::set_reply(std::uint8_t cmd, std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[cmd] = std::move(bytes);
}

void FakeTodd::clear_replies() {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.clear();
}

std::vector<std::vector<std::uint8_t>> FakeTodd::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool FakeTodd::wait_messages(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(plat::scaled_ms(timeout_ms)),
                      [&] { return messages_.size() >= n; });
}

std::vector<std::uint8_t> FakeTodd::answer(std::uint8_t cmd, const TodState& s) {
  std::vector<std::uint8_t> out;
  auto word = [&out](std::uint32_t v) {
    std::uint8_t b[4];
    plat::put_be32(b, v);
    out.insert(out.end(), b, b + 4);
  };
  switch (cmd) {
    case 0:
      out = {0, 4, s.source, 0};
      break;
    case 2:  // the daemon's length byte says 12 although it sends 8 bytes
      out = {2, 12};
      word(s.utc_seconds);
      out.push_back(s.time_valid);
      out.push_back(0);
      break;
    case 5:
      out = {5, 4, s.leap_sec, s.leap_valid};
      break;
    case 7:
      out = {7, 8, static_cast<std::uint8_t>(s.leap_correction), 0};
      word(s.leap_time);
      break;
    case 11:
      out = {11, 6};
      word(s.holdover);
      break;
    default:
      break;
  }
  return out;
}

void FakeTodd::serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      continue;
    }
    plat::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) {
      continue;
    }
    std::uint8_t buf[100];
    ssize_t n = plat::recv_some(conn.get(), buf, 1000);
    if (n <= 0) {
      continue;
    }
    std::vector<std::uint8_t> msg(buf, buf + n);
    std::vector<std::uint8_t> reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(msg);
      std::uint8_t cmd = msg[0];
      if (cmd == 1 && msg.size() >= 3) {
        state_.source = msg[2];
      } else if (cmd == 6 && msg.size() >= 3 && state_.source == 1) {
        state_.leap_sec = msg[2];
        state_.leap_valid = 1;
      }
      auto it = replies_.find(cmd);
      reply = it != replies_.end() ? it->second : answer(cmd, state_);
    }
    cv_.notify_all();
    if (!reply.empty()) {
      plat::send_all(conn.get(), reply);
    }
  }
}

}  // namespace fakes
