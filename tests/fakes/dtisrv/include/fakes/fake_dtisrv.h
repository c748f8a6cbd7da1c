// A stand-in for the request side of the DTI daemon dtisrv: listens on "/tmp/.dtisrv" under
// the card root, serves one connection at a time, reads one request of at most 100 bytes,
// records it, and answers as the daemon does: set commands never, get commands with the raw
// bytes of their fixed size (zeros unless set otherwise), nothing for a port above 1, for
// commands 14 to 17 or for unknown ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "fakes/serve.h"
#include "platform/fd.h"

namespace fakes {

class FakeDtiDaemon {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Produces the reply to one request (the whole request as read), or nothing.
  using Handler = std::function<std::optional<Bytes>(std::span<const std::uint8_t> request)>;

  FakeDtiDaemon();
  ~FakeDtiDaemon() { stop(); }
  FakeDtiDaemon(const FakeDtiDaemon&) = delete;
  FakeDtiDaemon& operator=(const FakeDtiDaemon&) = delete;

  // Listen on the card path "/tmp/.dtisrv" (its folder is created) and serve in a thread.
  bool start();
  void stop();

  // Answer command `cmd` with these bytes whatever its arguments.
  void set_reply(std::uint32_t cmd, Bytes reply);
  // Never answer command `cmd` (the connection is closed).
  void set_no_reply(std::uint32_t cmd);
  void set_handler(std::uint32_t cmd, Handler handler);
  // Accept and read requests but keep every connection open without answering (until stop).
  void set_silent(bool silent);

  // The requests received, in order.
  std::vector<Bytes> requests() const { return requests_.all(); }
  bool wait_for_requests(std::size_t n, int timeout_ms = 5000) const { return requests_.wait_for(n, timeout_ms); }

 private:
  void handle(plat::UniqueFd conn);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Handler> handlers_;
  bool silent_ = false;
  std::vector<plat::UniqueFd> held_;
  RequestLog requests_;
  ServeThread serve_;
};

}  // namespace fakes
