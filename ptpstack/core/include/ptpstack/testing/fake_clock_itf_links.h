// A test double of what the clock interface calls in the rest of the stack (packet-engine pause
// and release, the PTP interface's MAC address). Hand it to the ptp2::ClockItf under test.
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

}  // namespace ptp2::testing
