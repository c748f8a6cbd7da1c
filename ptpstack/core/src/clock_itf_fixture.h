// The fixture of the clock interface's tests: each test binds a fresh clock interface (at its
// start values) and starts and ends with the debug output off.
#pragma once

#include <gtest/gtest.h>

#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/test_clock.h"

namespace ptp2::testing {

class ClockItfFixture : public ::testing::Test {
 protected:
  void SetUp() override { PTP2_Debug_setMask(0); }
  void TearDown() override { PTP2_Debug_setMask(0); }

  ptp2::ClockItf clock_{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding bound_{{.clock = &clock_}};
};

}  // namespace ptp2::testing
