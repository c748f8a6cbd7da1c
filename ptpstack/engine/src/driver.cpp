#include "ptpengine/driver.h"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "driver.h"
#include "platform/fpga.h"
#include "platform/log.h"

namespace ptpengine {

PacketEngineDriver::PacketEngineDriver(EngineSources sources) : state_(std::make_unique<detail::DriverState>()) {
  state_->sources.sources = std::move(sources);
}

PacketEngineDriver::~PacketEngineDriver() { plat::fpga::close_device(state_->fpga.fd.exchange(-1)); }

void PacketEngineDriver::setSources(EngineSources sources) {
  std::lock_guard<std::mutex> lock(state_->sources.mutex);
  state_->sources.sources = std::move(sources);
}

EngineSources PacketEngineDriver::sources() {
  std::lock_guard<std::mutex> lock(state_->sources.mutex);
  return state_->sources.sources;
}

void PacketEngineDriver::routeRequests(RequestFunction fn) {
  std::lock_guard<std::mutex> lock(state_->fpga.request_mutex);
  state_->fpga.request = std::move(fn);
}

DriverBinding::DriverBinding(PacketEngineDriver& driver) : previous_(detail::bound_driver.exchange(&driver)) {}

DriverBinding::~DriverBinding() { detail::bound_driver.store(previous_); }

namespace detail {

std::atomic<PacketEngineDriver*> bound_driver{nullptr};

// A program or test that binds no driver of its own uses one for the whole process, as the
// driver's request names did before they reached a bound object.
PacketEngineDriver& processDriver() {
  static PacketEngineDriver process_driver;
  return process_driver;
}

}  // namespace detail
}  // namespace ptpengine
