// The card's FPGA device ("/dev/fpga_pci") as the daemons reach it: one request with its argument
// (platform/fpga.h) and the request's result. Tests answer through their own FpgaDevice.
#pragma once

#include <mutex>

namespace svc {

class FpgaDevice {
 public:
  virtual ~FpgaDevice() = default;
  virtual int request(unsigned req, void* arg) = 0;
};

// The device itself. Kept open: opened by open() or at the first request that finds it closed,
// and kept for the object's life (a request that cannot open it answers unavailable). Per
// request: opened for each request and closed again (unavailable when it cannot be opened), for
// a daemon that reads it only at start-up.
class CardFpgaDevice final : public FpgaDevice {
 public:
  enum class Hold { kKeepOpen, kPerRequest };
  explicit CardFpgaDevice(Hold hold = Hold::kKeepOpen, int unavailable = -1) : hold_(hold), unavailable_(unavailable) {}
  ~CardFpgaDevice() override;
  CardFpgaDevice(const CardFpgaDevice&) = delete;
  CardFpgaDevice& operator=(const CardFpgaDevice&) = delete;

  // Opens the device now (read-write): false with errno set.
  bool open();
  int request(unsigned req, void* arg) override;

 private:
  const Hold hold_;
  const int unavailable_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace svc
