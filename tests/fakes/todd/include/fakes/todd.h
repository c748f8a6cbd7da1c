// A stand-in for the time-of-day daemon's service socket "/tmp/.todd".
//
// One connection at a time: it reads one message (at most 100 bytes), records it, answers the
// getters from its state the way the daemon does, and closes. Setters of the source (1) and of
// the user's leap seconds (6) change the state as the daemon would; the other setters are only
// recorded. A test can replace the answer to a command with any bytes, or with none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "fakes/serve.h"
#include "platform/fd.h"

namespace fakes {

struct TodState {
  std::uint8_t source = 0;
  std::uint32_t utc_seconds = 0;
  std::uint8_t time_valid = 1;
  std::uint8_t leap_sec = 37;
  std::uint8_t leap_valid = 1;
  std::int8_t leap_correction = 0;
  std::uint32_t leap_time = 0;
  std::uint32_t holdover = 0;
};

class FakeTodd {
 public:
  FakeTodd() = default;
  ~FakeTodd();
  FakeTodd(const FakeTodd&) = delete;
  FakeTodd& operator=(const FakeTodd&) = delete;

  // Listens on "/tmp/.todd" under the current card root and starts serving.
  bool start();
  void stop();

  void set_state(const TodState& s);
  TodState state() const;
  // Answer cmd with exactly these bytes (empty: close without answering).
  void set_reply(std::uint8_t cmd, std::vector<std::uint8_t> bytes);
  void clear_replies();

  std::vector<std::vector<std::uint8_t>> messages() const { return messages_.all(); }
  // Waits (card time) until at least n messages arrived.
  bool wait_messages(std::size_t n, int timeout_ms) const;

  // The daemon's answer to cmd for a state (empty for commands it does not answer).
  static std::vector<std::uint8_t> answer(std::uint8_t cmd, const TodState& s);

 private:
  void handle(plat::UniqueFd conn);

  mutable std::mutex mutex_;
  TodState state_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> replies_;
  RequestLog messages_;
  ServeThread serve_;
};

}  // namespace fakes
