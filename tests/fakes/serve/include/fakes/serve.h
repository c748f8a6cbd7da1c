// What the fake daemons share: the thread that serves a fake's socket until it is stopped,
// and the record of the requests a fake received with a bounded wait for them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/daemon.h"
#include "platform/fd.h"

namespace fakes {

// Serves one socket on a thread of its own, an event loop of the daemon skeleton. The thread
// waits until the socket can be read and hands it to the fake, one turn at a time; stop() wakes
// it at once (also from a wait), waits for the turn in progress and closes the socket.
class ServeThread {
 public:
  ServeThread() = default;
  ~ServeThread() { stop(); }
  ServeThread(const ServeThread&) = delete;
  ServeThread& operator=(const ServeThread&) = delete;

  // Serve `sock` (taken over): on_readable(fd) runs each time it can be read. False when the
  // thread is already running or cannot be started (the socket is then closed).
  bool start(plat::UniqueFd sock, std::function<void(int fd)> on_readable);
  // Serve a listening stream socket: on_connection runs with each connection it accepts.
  bool start_accepting(plat::UniqueFd listener, std::function<void(plat::UniqueFd conn)> on_connection);
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  plat::UniqueFd sock_;
  std::unique_ptr<plat::EventLoop> loop_;
  std::thread thread_;
};

// A listening stream socket at a card path (its folder made first), or an invalid descriptor.
plat::UniqueFd listen_at(std::string_view card_path, int backlog, mode_t mode);

// The requests a fake received, in order of arrival.
class RequestLog {
 public:
  using Bytes = std::vector<std::uint8_t>;

  void add(Bytes request);
  std::vector<Bytes> all() const;
  // Wait (bounded, real time) until at least n requests arrived.
  bool wait_for(std::size_t n, int timeout_ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> requests_;
};

}  // namespace fakes
