/*
 * Drives a serial device as a raw 8-bit channel. The descriptor in fd_ is the shared state:
 * negative means closed, and each operation fetches it atomically. The speed must be set before
 * Open, which applies it to a newly opened device. Read waits with a time-out, while Write repeats
 * until everything is accepted or an error occurs.
 */
#include "enginelink/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"

namespace enginelink {

CSerialPtp::CSerialPtp(const char* device) {
  std::snprintf(device_, sizeof(device_), "%s", device != nullptr ? device : "");
}

CSerialPtp::~CSerialPtp() { Close(); }

int CSerialPtp::SetBaudRate(int rate) {
  baudRate_ = rate;
  switch (rate) {
    case 9600:
      speedCode_ = B9600;
      return 1;
    case 19200:
      speedCode_ = B19200;
      return 1;
    case 38400:
      speedCode_ = B38400;
      return 1;
    case 57600:
      speedCode_ = B57600;
      return 1;
    case 115200:
      speedCode_ = B115200;
      return 1;
    case 230400:
      speedCode_ = B230400;
      return 1;
    default:
      return 0;
  }
}

int CSerialPtp::Open() {
  const int open = fd_.load();
  if (open >= 0) {
    // An open port is not configured again; only its unread input and unsent output are discarded.
    return tcflush(open, TCIOFLUSH) == 0 ? 1 : -3;
  }
  const std::string path = plat::card_path(device_);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  termios tio;
  // Zeroed flags leave echo, line editing and newline translation off, so binary bytes pass
  // unchanged.
  std::memset(&tio, 0, sizeof(tio));
  tio.c_iflag = IGNBRK | IGNPAR;
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&tio, speedCode_);
  cfsetospeed(&tio, speedCode_);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    ::close(fd);
    return -2;
  }
  // Published only after configuration succeeds, so another thread cannot use a half-prepared
  // port.
  fd_.store(fd);
  return 1;
}

int CSerialPtp::Read(std::uint8_t* buffer, int max, int min) {
  const int fd = fd_.load();
  if (fd < 0 || buffer == nullptr || max < 1 || min < 1) {
    return 0;
  }
  int count = 0;
  while (count < min && count < max) {
    pollfd p{fd, POLLIN, 0};
    // Each pass starts a full time-out. With min 6 and 4 bytes received, another silent wait
    // returns 4.
    const int ready = ::poll(&p, 1, plat::scaled_ms(readTimeoutMs_.load()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return count;
    }
    const ssize_t n = ::read(fd, buffer + count, static_cast<std::size_t>(max - count));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // The far end is gone (a pseudo-terminal without its engine): wait out the time-out
      // instead of spinning on the error.
      ::poll(nullptr, 0, plat::scaled_ms(readTimeoutMs_.load()));
      return count;
    }
    count += static_cast<int>(n);
  }
  return count;
}

int CSerialPtp::Write(const std::uint8_t* buffer, int n) {
  const int fd = fd_.load();
  if (fd < 0) {
    return 0;
  }
  int done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
    // A signal is no failure: the same remainder is tried again.
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return -1;
    }
    done += static_cast<int>(w);
  }
  return done;
}

int CSerialPtp::Close() {
  // The exchange lets just one caller obtain the descriptor, so it is closed once even if two
  // threads call Close.
  const int fd = fd_.exchange(-1);
  if (fd < 0) {
    return 0;
  }
  ::close(fd);
  return 1;
}

}  // namespace enginelink
