// The serial port to the timing engine: 38400 baud, 8 data bits, no parity, one stop bit, no flow
// control, raw. The device ("/dev/ttyS1") is a card path: on a PC it leads to a pseudo-terminal
// whose other end is the simulated engine.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>

namespace enginelink {

class CSerialPtp {
 public:
  static constexpr int kDeviceMax = 64;

  explicit CSerialPtp(const char* device);
  virtual ~CSerialPtp();  // closes the port
  CSerialPtp(const CSerialPtp&) = delete;
  CSerialPtp& operator=(const CSerialPtp&) = delete;

  // 9600, 19200, 38400, 57600, 115200 and 230400 set the line speed (1); others only the number (0).
  int SetBaudRate(int rate);
  void SetTimeout(int ms) { readTimeoutMs_.store(ms); }
  // Opens and sets up the port, or flushes it when open: 1; -1 open failed, -2 settings refused,
  // -3 flush failed.
  int Open();
  // At least min and at most max bytes, or what arrived before a wait of the read time-out found
  // nothing more. 0 at once when the port is closed or max or min is below 1.
  int Read(std::uint8_t* buffer, int max, int min);
  // The whole buffer; the bytes written, -1 on an error, 0 when closed.
  int Write(const std::uint8_t* buffer, int n);
  int Close();  // 1 when it closed the port, 0 when it was closed

  bool IsOpen() const { return fd_.load() >= 0; }
  int BaudRate() const { return baudRate_; }
  int ReadTimeoutMs() const { return readTimeoutMs_.load(); }
  const char* Device() const { return device_; }

 private:
  std::atomic<int> fd_{-1};
  int baudRate_ = 38400;
  std::atomic<int> readTimeoutMs_{1000};
  speed_t speedCode_ = B38400;
  char device_[kDeviceMax + 1] = {};
};

}  // namespace enginelink
