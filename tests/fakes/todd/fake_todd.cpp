#include "fakes/todd.h"

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/unix_socket.h"

namespace fakes {

FakeTodd::~FakeTodd() { stop(); }

bool FakeTodd::start() {
  if (serve_.running()) {
    return true;
  }
  return serve_.start_accepting(listen_at("/tmp/.todd", 5, 0660), [this](plat::UniqueFd conn) { handle(std::move(conn)); });
}

void FakeTodd::stop() { serve_.stop(); }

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

bool FakeTodd::wait_messages(std::size_t n, int timeout_ms) const {
  return messages_.wait_for(n, plat::scaled_ms(timeout_ms));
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

void FakeTodd::handle(plat::UniqueFd conn) {
  std::uint8_t buf[100];
  ssize_t n = plat::recv_some(conn.get(), buf, 1000);
  if (n <= 0) {
    return;
  }
  std::vector<std::uint8_t> msg(buf, buf + n);
  std::vector<std::uint8_t> reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  messages_.add(std::move(msg));
  if (!reply.empty()) {
    plat::send_all(conn.get(), reply);
  }
}

}  // namespace fakes
