#include "svc/fpga_device.h"

#include "platform/fpga.h"

namespace svc {

CardFpgaDevice::~CardFpgaDevice() {
  if (fd_ >= 0) {
    plat::fpga::close_device(fd_);
  }
}

bool CardFpgaDevice::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    fd_ = plat::fpga::open_device();
  }
  return fd_ >= 0;
}

int CardFpgaDevice::request(unsigned req, void* arg) {
  if (hold_ == Hold::kPerRequest) {
    const int fd = plat::fpga::open_device();
    if (fd < 0) {
      return unavailable_;
    }
    const int rc = plat::fpga::request(fd, req, arg);
    plat::fpga::close_device(fd);
    return rc;
  }
  // The lock covers the open only: a request that waits on the device (the next second's tick)
  // must not hold up the other threads' requests.
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
      fd_ = plat::fpga::open_device();
    }
    fd = fd_;
  }
  if (fd < 0) {
    return unavailable_;
  }
  return plat::fpga::request(fd, req, arg);
}

}  // namespace svc
