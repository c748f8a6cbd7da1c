/*
 * Raises a numeric setting file to a minimum, switches O_NONBLOCK on a descriptor, and saves,
 * changes and restores terminal modes. The terminal methods share one saved copy. SaveTermSetting
 * must run before SetRawTerm, or RecoverTermSetting has nothing to put back and still returns 1.
 */
#include "enginelink/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fd.h"
#include "platform/paths.h"

namespace enginelink {

// Returns 0 when the file can't be opened or parsed, the value found if it reaches minimum, else
// minimum, even when the write fails. With minimum 200, "10" gives 200 and "300" gives 300.
int EnsureDgramQueueLen(int minimum) {
  const std::string path = plat::card_path(kDgramQueueLenPath);
  plat::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    return 0;
  }
  const std::string text = plat::read_head(in.get(), 200);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol leaves end at the start when it finds no digits; the upper bound keeps the cast to int
  // lossless.
  if (end == text.c_str() || value < 0 || value > 0x7FFFFFFF) {
    return 0;
  }
  if (value >= minimum) {
    return static_cast<int>(value);
  }
  plat::UniqueFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (out) {
    const std::string line = std::to_string(minimum) + "\n";
    const ssize_t n = ::write(out.get(), line.data(), line.size());
    (void)n;  // as with the system's own tool, the outcome is not looked at
  }
  return minimum;
}

int SetBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return flags;
  }
  if ((flags & O_NONBLOCK) == 0) {
    return 1;
  }
  // F_SETFL replaces the whole flag set, so the other flags must be passed back.
  const int rc = ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return rc < 0 ? rc : 1;
}

int SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return flags;
  }
  if ((flags & O_NONBLOCK) != 0) {
    return 1;
  }
  const int rc = ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return rc < 0 ? rc : 1;
}

// Later calls return 0 and leave the copy alone, so raw settings can't replace the original ones.
int TermSettings::SaveTermSetting(int fd) {
  if (saved_) {
    return 0;
  }
  if (::tcgetattr(fd, &settings_) != 0) {
    std::printf("Save term settting failed\n");
    return -1;
  }
  saved_ = true;
  return 1;
}

int TermSettings::SetRawTerm(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    std::printf("Retrieve term setting failed\n");
    return -1;
  }
  t.c_iflag |= IGNBRK;
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // A read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    std::printf("Set raw term failed\n");
    return -1;
  }
  return 1;
}

int TermSettings::RecoverTermSetting(int fd) {
  if (saved_ && ::tcsetattr(fd, TCSANOW, &settings_) != 0) {
    std::printf("Recover term setting error\n");
    return -1;
  }
  return 1;
}

}  // namespace enginelink
