// The engine's outside world in the stand-in's tests: a time of day the test sets, and a wire
// that keeps every frame the engine sends and reports the transmit time the test chose.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "peemu/emulator.h"

namespace peemu::testing {

class FakeTod : public TodSource {
 public:
  explicit FakeTod(std::int64_t start_ns = 0, std::int64_t utc_offset_ns = 0)
      : now(start_ns), utc_offset(utc_offset_ns) {}
  std::int64_t now_ns() override { return now; }
  std::int64_t utc_offset_ns() override { return utc_offset; }

  std::int64_t now;
  std::int64_t utc_offset;
};

class CaptureWire : public WireOut {
 public:
  std::int64_t send(std::span<const std::uint8_t> frame, bool want_tx_time) override {
    frames.emplace_back(frame.begin(), frame.end());
    return want_tx_time ? tx_time : 0;
  }

  std::vector<std::vector<std::uint8_t>> frames;
  std::int64_t tx_time = 0;  // what the wire reports as the transmit time when asked
};

}  // namespace peemu::testing
