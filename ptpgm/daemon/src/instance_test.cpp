/*
 * Checks both functions against tables of inputs and expected results, naming the failing row in
 * the message.
 */
#include "ptpgm/instance.h"

#include <gtest/gtest.h>

namespace ptpgm {
namespace {

// A leading path makes no difference, and both a near miss such as ucgm60 and an empty string give
// engine 0.
TEST(ShellState, EngineFromProgramName) {
  const struct {
    const char* argv0;
    std::uint16_t engine;
  } cases[] = {
      {"ucgm6", 0},
      {"/usr/bin/ucgm6", 0},
      {"ucgm61", 1},
      {"/usr/bin/ucgm61", 1},
      {"./build/bin/ucgm61", 1},
      {"ucgm60", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engineFromProgramName(c.argv0), c.engine) << c.argv0;
  }
}

// The rows cover all eight combinations of engine, bonded and extended, so a changed branch in
// instanceRule shows up here.
TEST(ShellState, InstanceRule) {
  const struct {
    std::uint16_t engine;
    bool bonded;
    bool extended;
    InstanceOutcome outcome;
    std::uint16_t ethIface;
    std::uint8_t alarmInstance;
  } cases[] = {
      {0, false, false, InstanceOutcome::kNormal, 2, 0},    {0, false, true, InstanceOutcome::kNormal, 2, 0},
      {0, true, false, InstanceOutcome::kNormal, 255, 255}, {0, true, true, InstanceOutcome::kRefused, 0, 0},
      {1, false, false, InstanceOutcome::kNormal, 3, 1},    {1, true, false, InstanceOutcome::kQuiet, 0, 0},
      {1, false, true, InstanceOutcome::kQuiet, 0, 0},      {1, true, true, InstanceOutcome::kQuiet, 0, 0},
  };
  for (const auto& c : cases) {
    const Instance i = instanceRule(c.engine, c.bonded, c.extended);
    SCOPED_TRACE(::testing::Message() << "engine " << c.engine << " bonded " << c.bonded << " extended " << c.extended);
    EXPECT_EQ(i.outcome, c.outcome);
    // The zeros in the refused and quiet rows are not compared; the numbers count only for a
    // normal outcome.
    if (c.outcome == InstanceOutcome::kNormal) {
      EXPECT_EQ(i.ethIface, c.ethIface);
      EXPECT_EQ(i.alarmInstance, c.alarmInstance);
    }
  }
}

}  // namespace
}  // namespace ptpgm
