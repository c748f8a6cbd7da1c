/*
 * Answers the driver's questions about its surroundings by calling the bound driver's source
 * functions, with a fixed default where one is not set. Each call works on its own copy of the
 * sources, so a change made through setSources shows at the next call.
 */
#include "ptpengine/environment.h"

#include <mutex>

#include "driver.h"

namespace ptpengine {
namespace {

// Copies the functions under the lock and leaves the caller to run them after its release, so a
// source can itself call setSources without a deadlock.
EngineSources currentSources() {
  detail::SourcesState& s = detail::bound().sources;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sources;
}

}  // namespace

std::uint8_t engineVlanMode() {
  EngineSources s = currentSources();
  // Any non-zero answer becomes 1, so the result can index a pair of untagged and tagged tables.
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

ReflectorIntervals engineReflectorIntervals() {
  EngineSources s = currentSources();
  return s.reflectorIntervals ? s.reflectorIntervals() : ReflectorIntervals{};
}

namespace {

// The clock's values and the port's MAC address and hop limit.
TemplateValues clockAndPortValues(const EngineSources& s) {
  TemplateValues v;
  if (s.clockValues) {
    v.clock = s.clockValues();
  }
  if (s.macAddress) {
    s.macAddress(v.macAddress);
  }
  v.hopLimit = s.hopLimit ? s.hopLimit() : 0;
  return v;
}

}  // namespace

TemplateValues engineTemplateValues() {
  EngineSources s = currentSources();
  TemplateValues v = clockAndPortValues(s);
  if (s.daemonValues) {
    s.daemonValues(v);
  }
  return v;
}

TemplateValues engineTemplateValues(const TemplateDaemonValues& daemon) {
  EngineSources s = currentSources();
  TemplateValues v = clockAndPortValues(s);
  // daemonValues is only the fallback for interfaceValues. Either has to run before the
  // assignments below, which replace the priorities, domain and corrections it may have set with
  // the caller's.
  if (s.interfaceValues) {
    s.interfaceValues(v);
  } else if (s.daemonValues) {
    s.daemonValues(v);
  }
  v.priority1 = daemon.priority1;
  v.priority2 = daemon.priority2;
  v.domain = daemon.domain;
  v.syncCorrection = daemon.syncCorrection;
  v.delayCorrection = daemon.delayCorrection;
  v.jumboPkt = daemon.jumboPkt;
  return v;
}

}  // namespace ptpengine
