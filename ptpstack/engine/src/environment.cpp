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

}  // namespace ptpengine
