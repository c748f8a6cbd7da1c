/*
 * Opens Unix-domain sockets, with absolute paths placed under the card root, and moves data over
 * them. Functions that take a path go through make_addr(), so both ends need the same root to
 * meet; a path too long for sun_path fails with ENAMETOOLONG. A socket that can't be opened, bound
 * or connected comes back as an empty UniqueFd. poll(), send() and recv() are repeated after
 * EINTR.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/paths.h"

namespace plat {
namespace {

bool make_addr(std::string_view path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (!card_path_into(path, addr.sun_path, sizeof addr.sun_path)) {
    return false;
  }
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path) + 1);
  return true;
}

// An existing file at the path is removed first, since bind() fails with EADDRINUSE when the name
// exists. The mode is set by chmod() after bind(), so the umask does not cut it.
UniqueFd bind_at(std::string_view path, int type, mode_t mode) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(path, addr, len)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    return fd;
  }
  ::unlink(addr.sun_path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return UniqueFd();
  }
  ::chmod(addr.sun_path, mode);
  return fd;
}

int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int t = timeout_ms < 0 ? -1 : scaled_ms(timeout_ms);
  for (;;) {
    int rc = ::poll(&p, 1, t);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    return rc;
  }
}

}  // namespace

UniqueFd unix_connect(std::string_view path, int attempts) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(path, addr, len)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  // Zero or a negative count still makes one attempt; each takes a new socket, and they follow
  // each other without a pause.
  for (int i = 0; i < (attempts > 0 ? attempts : 1); ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return fd;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      return fd;
    }
  }
  return UniqueFd();
}

UniqueFd unix_listen(std::string_view path, int backlog, mode_t mode) {
  UniqueFd fd = bind_at(path, SOCK_STREAM, mode);
  if (fd && ::listen(fd.get(), backlog) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd unix_dgram_bind(std::string_view path, mode_t mode) { return bind_at(path, SOCK_DGRAM, mode); }

UniqueFd unix_dgram_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

ssize_t unix_dgram_send(int fd, std::string_view path, std::span<const std::uint8_t> data) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(path, addr, len)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
}

bool send_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would by default
    // end the process. One call may take only part of the data, so off marks what is left.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns fewer bytes than asked when time runs out, the peer closes or an error comes after some
// data. -1 is only for an error before the first byte, and 0 can mean a timeout or a close.
ssize_t recv_exact(int fd, std::span<std::uint8_t> buf, int timeout_ms) {
  std::size_t got = 0;
  std::int64_t deadline = timeout_ms < 0 ? -1 : mono_ms() + timeout_ms;
  while (got < buf.size()) {
    int left = -1;
    if (deadline >= 0) {
      // The deadline covers the whole buffer: with 500 ms in total and a piece after 200, the next
      // wait gets 300.
      std::int64_t l = deadline - mono_ms();
      if (l <= 0) {
        break;
      }
      left = static_cast<int>(l);
    }
    int rc = wait_readable(fd, left);
    if (rc <= 0) {
      if (rc < 0 && got == 0) {
        return -1;
      }
      break;
    }
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t recv_some(int fd, std::span<std::uint8_t> buf, int timeout_ms) {
  int rc = wait_readable(fd, timeout_ms);
  if (rc <= 0) {
    if (rc == 0) {
      // Tells a timeout apart from a failed poll(); 0 stays what recv() gives for a closed stream.
      errno = ETIMEDOUT;
    }
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n;
  }
}

bool peer_credentials(int fd, PeerCred& out) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    return false;
  }
  out.pid = c.pid;
  out.uid = c.uid;
  out.gid = c.gid;
  return true;
}

bool peer_root_or_self(const PeerCred& cred) { return cred.uid == 0 || cred.uid == ::geteuid(); }

bool peer_root_or_self(int fd) {
  PeerCred cred;
  // A failed lookup ends the test before cred is compared.
  return peer_credentials(fd, cred) && peer_root_or_self(cred);
}

}  // namespace plat
