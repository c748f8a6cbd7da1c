// A test double of what the clock interface calls in the rest of the stack (packet-engine pause
// and release, the PTP interface's MAC address). Install it with ptp2::setClockItfLinks().
#pragma once

#include <array>
#include <cstring>

#include "ptpstack/clock_itf.h"

namespace ptp2::testing {

class FakeClockItfLinks : public ClockItfLinks {
 public:
  int result = 0;  // what pause and release return
  int pauses = 0;
  int releases = 0;
  std::array<std::uint8_t, 6> mac{};

  int packetEnginePause() override {
    ++pauses;
    return result;
  }
  int packetEngineReleasePause() override {
    ++releases;
    return result;
  }
  void getMacAddress(std::span<std::uint8_t, 6> out) override { std::memcpy(out.data(), mac.data(), 6); }
};

// Installs links for one scope.
class ScopedClockItfLinks {
 public:
  explicit ScopedClockItfLinks(ClockItfLinks& links) { setClockItfLinks(&links); }
  ~ScopedClockItfLinks() { setClockItfLinks(nullptr); }
  ScopedClockItfLinks(const ScopedClockItfLinks&) = delete;
  ScopedClockItfLinks& operator=(const ScopedClockItfLinks&) = delete;
};

}  // namespace ptp2::testing
