// The fixture of the clock interface's tests: each test starts and ends with the interface at
// its process-start values and the debug output off.
#pragma once

#include <gtest/gtest.h>

#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptp2::testing {

class ClockItfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ptp2::resetClockItf();
    PTP2_Debug_setMask(0);
  }
  void TearDown() override {
    ptp2::resetClockItf();
    PTP2_Debug_setMask(0);
  }
};

}  // namespace ptp2::testing
