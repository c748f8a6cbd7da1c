/*
 * Runs a plat::EventLoop on a thread of its own that watches one socket and calls back when it is
 * readable; the accepting form puts an accept step in front of the callback. RequestLog is the
 * meeting point between such a thread, which adds requests, and a test that waits for them.
 */
#include "fakes/serve.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace fakes {

bool ServeThread::start(plat::UniqueFd sock, std::function<void(int fd)> on_readable) {
  if (running() || !sock) {
    return false;
  }
  auto loop = std::make_unique<plat::EventLoop>();
  const int fd = sock.get();
  if (!loop->watch(fd, EPOLLIN, [fd, on_readable = std::move(on_readable)](std::uint32_t) { on_readable(fd); })) {
    return false;
  }
  // Members change only once watch() has succeeded, so a failed start leaves the object as it was.
  // The callback keeps the bare fd number, which sock_ owns from here on.
  sock_ = std::move(sock);
  loop_ = std::move(loop);
  thread_ = std::thread([loop = loop_.get()] { loop->run(); });
  return true;
}

bool ServeThread::start_accepting(plat::UniqueFd listener, std::function<void(plat::UniqueFd conn)> on_connection) {
  return start(std::move(listener), [on_connection = std::move(on_connection)](int fd) {
    plat::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      on_connection(std::move(conn));
    }
  });
}

void ServeThread::stop() {
  if (thread_.joinable()) {
    loop_->stop();
    thread_.join();
  }
  // The thread runs the loop through a bare pointer, so the loop may go only after the join.
  loop_.reset();
  sock_.reset();
}

plat::UniqueFd listen_at(std::string_view card_path, int backlog, mode_t mode) {
  std::string path = plat::card_path(card_path);
  plat::make_dirs(path.substr(0, path.rfind('/')));
  return plat::unix_listen(card_path, backlog, mode);
}

void RequestLog::add(Bytes request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
}

std::vector<RequestLog::Bytes> RequestLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool RequestLog::wait_for(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is tested before sleeping, so requests that came earlier satisfy the wait at once.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

}  // namespace fakes
