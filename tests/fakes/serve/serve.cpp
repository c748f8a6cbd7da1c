#include "fakes/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return false;
  }
  sock_ = std::move(sock);
  wake_read_.reset(p[0]);
  wake_write_.reset(p[1]);
  thread_ = std::thread([this, on_readable = std::move(on_readable)] {
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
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
        on_readable(sock_.get());
      }
    }
  });
  return true;
}

bool ServeThread::start_accepting(plat::UniqueFd listener,
                                  std::function<void(plat::UniqueFd conn)> on_connection) {
  return start(std::move(listener), [on_connection = std::move(on_connection)](int fd) {
    plat::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      on_connection(std::move(conn));
    }
  });
}

void ServeThread::stop() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(wake_write_.get(), &b, 1);
    thread_.join();
  }
  sock_.reset();
  wake_read_.reset();
  wake_write_.reset();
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
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

}  // namespace fakes
