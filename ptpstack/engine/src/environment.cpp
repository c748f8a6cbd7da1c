#include "ptpengine/environment.h"

#include <mutex>
#include <utility>

namespace ptpengine {
namespace {

std::mutex sources_mutex;
EngineSources sources;

EngineSources currentSources() {
  std::lock_guard<std::mutex> lock(sources_mutex);
  return sources;
}

}  // namespace

void setEngineSources(EngineSources s) {
  std::lock_guard<std::mutex> lock(sources_mutex);
  sources = std::move(s);
}

std::uint8_t engineVlanMode() {
  EngineSources s = currentSources();
  return s.vlanMode && s.vlanMode() != 0 ? 1 : 0;
}

std::uint8_t engineAddressingMode() {
  EngineSources s = currentSources();
  return s.addressingMode ? s.addressingMode() : kAddressingUnicast;
}

std::uint8_t engineDomain() {
  EngineSources s = currentSources();
  std::uint8_t domain = 0;  // stays 0 while the protocol environment is not running
  if (s.domain) {
    s.domain(&domain);
  }
  return domain;
}

std::array<std::uint8_t, 6> engineMacAddress() {
  EngineSources s = currentSources();
  std::array<std::uint8_t, 6> mac{};
  if (s.macAddress) {
    s.macAddress(mac);
  }
  return mac;
}

std::uint8_t engineHopLimit() {
  EngineSources s = currentSources();
  return s.hopLimit ? s.hopLimit() : 0;
}

std::uint8_t engineTwoStep() {
  EngineSources s = currentSources();
  return s.twoStep && s.twoStep() != 0 ? 1 : 0;
}

TemplateClockValues engineClockValues() {
  EngineSources s = currentSources();
  return s.clockValues ? s.clockValues() : TemplateClockValues{};
}

}  // namespace ptpengine
