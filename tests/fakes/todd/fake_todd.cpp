/*
 * Answers each connection on the serving thread: handle() reads one message, applies a setter to
 * the state, picks a replacement reply or an encoded one, logs the message and sends. The state
 * and the replacement replies are shared with the test's thread under mutex_; the message log has
 * its own lock.
 */
#include "fakes/todd.h"

#include "korv_clock_wire.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace fakes {

// The serving callback holds this, so its thread must be joined before the members go.
FakeTodd::~FakeTodd() { stop(); }

bool FakeTodd::start() {
  if (serve_.running()) {
    return true;
  }
  return serve_.start_accepting(listen_at("/tmp/.todd", 5, 0660),
                                [this](plat::UniqueFd conn) { handle(std::move(conn)); });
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
  // An empty vector is stored too, and silences the command until clear_replies(); having no entry
  // means the normal answer.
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
  std::vector<std::uint8_t> out(todd_wire::kMaxReplySize);
  std::size_t n = 0;
  switch (cmd) {
    case todd_wire::kGetTodSource:
      n = todd_wire::encode_source_reply(s.source, out);
      break;
    case todd_wire::kGetSysTime:
      n = todd_wire::encode_time_reply(todd_wire::TimeReply{s.utc_seconds, s.time_valid}, out);
      break;
    case todd_wire::kGetLeapSec:
      n = todd_wire::encode_leap_reply(todd_wire::LeapReply{s.leap_sec, s.leap_valid}, out);
      break;
    case todd_wire::kGetLeapSecCorr:
      n = todd_wire::encode_correction_reply(todd_wire::CorrectionReply{s.leap_correction, s.leap_time}, out);
      break;
    case todd_wire::kGetHoldoverTime:
      n = todd_wire::encode_holdover_reply(s.holdover, out);
      break;
    default:
      break;
  }
  // Cuts the buffer to the bytes encoded; an unlisted command leaves n at 0 and so gives an empty
  // answer.
  out.resize(n);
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
    const std::uint8_t cmd = msg[0];
    std::uint8_t command = 0;
    std::uint8_t argument = 0;
    if (todd_wire::decode_first_argument(msg, command, argument)) {
      if (command == todd_wire::kSetTodSource) {
        state_.source = argument;
      } else if (command == todd_wire::kSetLeapSecFromUser && state_.source == 1) {
        state_.leap_sec = argument;
        state_.leap_valid = 1;
      }
    }
    auto it = replies_.find(cmd);
    reply = it != replies_.end() ? it->second : answer(cmd, state_);
  }
  // Logged after the state change and before the reply, so a test woken by wait_messages() already
  // sees the setter's effect in state(), though the reply may still be on its way.
  messages_.add(std::move(msg));
  if (!reply.empty()) {
    plat::send_all(conn.get(), reply);
  }
}

}  // namespace fakes
