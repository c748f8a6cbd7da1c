#include "korv_local_udp.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr socklen_t kPathOffset = offsetof(sockaddr_un, sun_path);

// Length of a path of at most CLocalUdp::kMaxPath characters, or -1 when it is longer.
int bounded_length(const char* path) {
  std::size_t n = strnlen(path, CLocalUdp::kMaxPath + 1);
  return n > static_cast<std::size_t>(CLocalUdp::kMaxPath) ? -1 : static_cast<int>(n);
}

}  // namespace

CLocalUdp::CLocalUdp(const char* path) {
  std::memset(&own_addr_, 0, sizeof own_addr_);
  if (path != nullptr) {
    std::strncpy(own_addr_.sun_path, path, kMaxPath);
  }
  // A stale socket file from an earlier owner of the path would make the bind fail.
  if (own_addr_.sun_path[0] != '\0') {
    ::unlink(own_addr_.sun_path);
  }
}

CLocalUdp::~CLocalUdp() {
  if (socket_ >= 0) {
    ::close(socket_);
    ::unlink(own_addr_.sun_path);
    socket_ = -1;
  }
}

int CLocalUdp::Bind() {
  if (socket_ >= 0) {
    return kAlreadyBound;
  }
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    return kSocketFailed;
  }
  own_addr_.sun_family = AF_UNIX;
  auto len = static_cast<socklen_t>(kPathOffset + std::strlen(own_addr_.sun_path));
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&own_addr_), len) != 0) {
    ::close(socket_);
    socket_ = -1;
    return kBindFailed;
  }
  return kBound;
}

int CLocalUdp::SendTo(const void* buf, int len, const char* dest) {
  if (socket_ < 0 || dest == nullptr || len < 0 || (buf == nullptr && len > 0)) {
    return -1;
  }
  int path_len = bounded_length(dest);
  if (path_len < 0) {
    return -1;
  }
  sockaddr_un to;
  std::memset(&to, 0, sizeof to);
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, dest, static_cast<std::size_t>(path_len));
  ssize_t n =
      ::sendto(socket_, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               static_cast<socklen_t>(kPathOffset + static_cast<socklen_t>(path_len)));
  return n == len ? len : -1;
}

int CLocalUdp::RecvFrom(void* buf, int len, char* sender) {
  if (socket_ < 0 || len < 0 || (buf == nullptr && len > 0)) {
    errno = EBADF;
    return -1;
  }
  sockaddr_un from;
  std::memset(&from, 0, sizeof from);
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(socket_, buf, static_cast<std::size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    return static_cast<int>(n);
  }
  // An unnamed sender gives an address of the family alone; a path that fills sun_path
  // without a NUL would not fit the caller's 108 bytes.
  std::size_t avail = from_len > kPathOffset ? from_len - kPathOffset : 0;
  if (avail > sizeof from.sun_path) {
    avail = sizeof from.sun_path;
  }
  std::size_t path_len = strnlen(from.sun_path, avail);
  if (path_len > static_cast<std::size_t>(kMaxPath)) {
    return -1;
  }
  std::memcpy(last_sender_, from.sun_path, path_len);
  last_sender_[path_len] = '\0';
  if (sender != nullptr) {
    std::memcpy(sender, last_sender_, path_len + 1);
  }
  return static_cast<int>(n);
}

int CLocalUdp::RecvFrom(void* buf, int len, char* sender, int timeout_ms) {
  if (socket_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (timeout_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  // poll rather than select: a descriptor number above FD_SETSIZE must not overrun a set.
  pollfd p{socket_, POLLIN, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc <= 0) {
    return rc;
  }
  return RecvFrom(buf, len, sender);
}
