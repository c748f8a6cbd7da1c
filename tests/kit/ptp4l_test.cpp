// Reading ptp4l's offsets: which minutes count as following the clock.
#include "kit/ptp4l.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string log_of(const std::vector<long long>& offsets) {
  std::string log;
  for (long long o : offsets) {
    log += "ptp4l[10.0]: master offset " + std::to_string(o) + " s2 freq +0 path delay 9000\n";
    log += "ptp4l[10.1]: port 1: delay timeout\n";
  }
  return log;
}

TEST(Ptp4lOffsets, LoneLateFramesAreToleratedButNotStepsOrRepeats) {
  const struct {
    const char* name;
    std::vector<long long> offsets;
    int lone;
    bool follows;
  } cases[] = {
      {"all within", {100, -2000, 999999, 5}, 0, true},
      {"one late frame", {100, 1900000, -300, 20}, 1, true},
      {"one far late frame", {100, 12000000, -300, 20}, 1, false},
      {"two late frames", {100, 1900000, -300, -1500000, 20}, 2, false},
      {"a step kept from then on", {100, 200, 2000000, 2000100, 1999900}, 0, false},
      {"late at the window's end", {100, 200, 2000000}, 0, false},
      {"late at the window's start", {-2000000, 200, 100}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kit::Ptp4lOffsets o = kit::ptp4l_offsets(log_of(c.offsets), 1'000'000);
    EXPECT_EQ(o.count, static_cast<int>(c.offsets.size()));
    EXPECT_EQ(o.lone, c.lone);
    EXPECT_EQ(static_cast<bool>(kit::ptp4l_follows(o, 1'000'000)), c.follows);
  }
}

}  // namespace
