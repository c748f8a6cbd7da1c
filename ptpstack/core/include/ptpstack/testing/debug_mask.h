// The stack's debug mask set for a scope (a test that reads or hides the debug output), and
// put back as it was when the scope ends.
#pragma once

#include <cstdint>

#include "ptpstack/debug.h"

namespace ptp2::testing {

class ScopedDebugMask {
 public:
  explicit ScopedDebugMask(std::uint32_t mask) : saved_(PTP2_Debug_getMask()) { PTP2_Debug_setMask(mask); }
  ~ScopedDebugMask() { PTP2_Debug_setMask(saved_); }
  ScopedDebugMask(const ScopedDebugMask&) = delete;
  ScopedDebugMask& operator=(const ScopedDebugMask&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace ptp2::testing
