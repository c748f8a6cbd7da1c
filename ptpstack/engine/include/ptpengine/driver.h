// One packet-engine driver: the device handle, the engine it drives and its command-register
// lock, the occupancy mirrors of the engine's areas, the scheduler phase table, the template
// images, the started flag and the client counters, and the sources it reads from the stack.
//
// A program's main creates one driver for its whole life and binds it once (DriverBinding);
// the driver's request names (packetEngineInit, readReg, ...) carry no handle and act on the
// driver bound. Tests make a fresh driver per case and bind it for the case.
#pragma once

#include <functional>
#include <memory>

#include "platform/fpga.h"
#include "ptpengine/sources.h"

namespace ptpengine {

namespace detail {
struct DriverState;
}  // namespace detail

// How a register request reaches the device: the platform's FPGA entry point unless another one
// is given (a test that fails one chosen request of a sequence).
using RequestFunction = std::function<int(int fd, unsigned req, plat::fpga::RegAccess* access)>;

class PacketEngineDriver {
 public:
  explicit PacketEngineDriver(EngineSources sources = {});
  // Closes the device.
  ~PacketEngineDriver();
  PacketEngineDriver(const PacketEngineDriver&) = delete;
  PacketEngineDriver& operator=(const PacketEngineDriver&) = delete;

  // The stack's values the driver reads (defaults where a source is not wired).
  void setSources(EngineSources sources);
  EngineSources sources();
  // nullptr restores the platform's entry point.
  void routeRequests(RequestFunction fn);

  detail::DriverState& state() { return *state_; }

 private:
  std::unique_ptr<detail::DriverState> state_;
};

// Binds a driver to the request names for as long as the binding lives and gives the one it
// replaced back afterwards.
class DriverBinding {
 public:
  explicit DriverBinding(PacketEngineDriver& driver);
  ~DriverBinding();
  DriverBinding(const DriverBinding&) = delete;
  DriverBinding& operator=(const DriverBinding&) = delete;

 private:
  PacketEngineDriver* previous_;
};

}  // namespace ptpengine
