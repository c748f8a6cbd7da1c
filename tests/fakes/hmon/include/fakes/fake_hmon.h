// A stand-in for the outside health-monitor daemon hmonsrv: listens on "/tmp/.hmon" under the
// card root, records every request it receives and answers the statistics request (173) with
// a 92-byte record of 23 big-endian words, a chosen byte string, silence or a hang-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fakes/serve.h"
#include "platform/fd.h"

namespace fakes {

class FakeHealthMonitor {
 public:
  enum class StatsMode {
    answer,  // send the statistics bytes
    silent,  // keep the connection open and never answer (until stop)
    hang_up  // close the connection without answering
  };

  FakeHealthMonitor() = default;
  ~FakeHealthMonitor() { stop(); }
  FakeHealthMonitor(const FakeHealthMonitor&) = delete;
  FakeHealthMonitor& operator=(const FakeHealthMonitor&) = delete;

  // Listen on the card path "/tmp/.hmon" (its folder is created) and serve in a thread.
  bool start();
  void stop();

  // The 23 words of the statistics reply (all 0 until set).
  void set_stats(const std::array<std::int32_t, 23>& words);
  // The exact bytes of the statistics reply (a short reply, for example).
  void set_stats_bytes(std::vector<std::uint8_t> bytes);
  void set_stats_mode(StatsMode mode);

  // The bytes received on each connection, in order of arrival.
  std::vector<std::vector<std::uint8_t>> requests() const { return requests_.all(); }
  // Wait (bounded, real time) until at least n connections were served.
  bool wait_for_requests(std::size_t n, int timeout_ms = 5000) const { return requests_.wait_for(n, timeout_ms); }

 private:
  void handle(plat::UniqueFd conn);

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> stats_bytes_ = std::vector<std::uint8_t>(92, 0);
  StatsMode mode_ = StatsMode::answer;
  std::vector<plat::UniqueFd> held_;
  RequestLog requests_;
  ServeThread serve_;
};

}  // namespace fakes
