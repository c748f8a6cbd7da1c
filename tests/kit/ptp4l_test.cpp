// Reading ptp4l's offsets: which minutes count as following the clock.
#include "kit/ptp4l.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a log in the shape the parser reads: each offset gives one "master offset" line, then a
// line without that text. The parser must pass over the second kind, or the count checked below
// would come out too high.
std::string log_of(const std::vector<long long>& offsets) {
  std::string log;
  for (long long o : offsets) {
    log += "ptp4l[10.0]: master offset " + std::to_string(o) + " s2 freq +0 path delay 9000\n";
    log += "ptp4l[10.1]: port 1: delay timeout\n";
  }
  return log;
}

// Each case is one log, parsed once and then judged under both the plain and the sanitized rules,
// so a row pins the classification as well as both verdicts.
TEST(Ptp4lOffsets, LoneLateFramesAreToleratedButNotStepsOrRepeats) {
  const struct {
    const char* name;
    std::vector<long long> offsets;
    // Late offsets that land in neither lone nor paired fail both verdicts: three late in a row
    // leave 0 and 0 here, so all three count as a step.
    int lone;
    int paired;
    bool follows;
    // The sanitized allowance is a quarter of the judged offsets in whole numbers, so a row's
    // length matters: 16 offsets let 4 late ones pass, 15 would let only 3.
    bool follows_sanitized;
    int skip = 0;     // offsets before the stretch judged: its left neighbours only
    int judged = -1;  // offsets judged, the rest its right neighbours only; -1 for all
  } cases[] = {
      {"all within", {100, -2000, 999999, 5}, 0, 0, true, true},
      {"one late frame", {100, 1900000, -300, 20}, 1, 0, true, true},
      {"three late frames", {1, 1900000, 2, -1500000, 3, 4000000, 5, 6, 7, 8, 9, 10}, 3, 0, true, true},
      {"four late frames",
       {1, 1900000, 2, -1500000, 3, 4000000, 5, 3000000, 6, 7, 8, 9, 10, 11, 12, 13},
       4,
       0,
       false,
       true},
      {"a late frame of 12 ms", {100, 12000000, -300, 20}, 1, 0, false, true},
      {"a late frame of 60 ms", {100, 60000000, -300, 20}, 1, 0, false, false},
      {"a step kept from then on", {100, 200, 2000000, 2000100, 1999900}, 0, 0, false, false},
      {"late at the window's end", {100, 200, 2000000}, 0, 0, false, false},
      {"late at the window's start", {-2000000, 200, 100}, 0, 0, false, false},
      // A stretch's ends are judged with the offsets around it in the log.
      {"late at the stretch's end, the next one within", {100, 200, 300, 400, 2000000, 500}, 1, 0, true, true, 0, 5},
      {"late at the stretch's end, the next one late too", {100, 200, 2000000, 2000100}, 0, 0, false, false, 0, 3},
      {"late at the stretch's start, the one before within", {100, -2000000, 200, 300, 400, 500}, 1, 0, true, true, 1},
      {"late at the stretch's start, the one before late too", {-2000000, -2000000, 200, 100}, 0, 0, false, false, 1},
      {"the neighbours are not judged", {3000000, 100, 200, 3000000}, 0, 0, true, true, 1, 2},
      // Two late frames in a row pass only under the sanitizers, three never.
      {"two late frames in a row", {1, 1900000, -1500000, 2, 3, 4, 5, 6}, 0, 2, false, true},
      {"three late frames in a row", {1, 1900000, 1500000, 1700000, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, false, false},
      {"a pair and a lone one", {1, 1900000, 1500000, 2, 3, 1700000, 4, 5, 6, 7, 8, 9}, 1, 2, false, true},
      {"a pair at the stretch's start, its first before it", {1, 2000000, 2000000, 2, 3, 4, 5}, 0, 1, false, true, 2},
      {"a pair at the stretch's end, the next one late too",
       {1, 2, 3, 4, 5, 2000000, 2000000, 2000000},
       0,
       0,
       false,
       false,
       0,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = log_of(c.offsets);
    std::size_t from = 0;
    for (int i = 0; i < c.skip; ++i) {
      // One past the match, so that the next search finds the following offset instead of the same
      // one.
      from = log.find("master offset", from) + 1;
    }
    // Moves back to the start of the first judged line, since the parser compares line starts with
    // from: an offset inside the line would leave that line out. With skip 1, this is the start of
    // the second offset's line.
    from = c.skip > 0 ? log.rfind('\n', log.find("master offset", from)) + 1 : 0;
    const kit::Ptp4lOffsets o = kit::ptp4l_offsets(log, 1'000'000, from, c.judged);
    // Holds only while judged is no more than the offsets left after skip. With 7 offsets, skip 2
    // and no judged limit, 5 are expected.
    EXPECT_EQ(o.count, c.judged >= 0 ? c.judged : static_cast<int>(c.offsets.size()) - c.skip);
    EXPECT_EQ(o.lone, c.lone);
    EXPECT_EQ(o.paired, c.paired);
    // The flag is passed explicitly, so both rule sets are tested whichever way this test is
    // built. A lone 12 ms offset is beyond the plain 10 ms bound but within the sanitized 50 ms.
    EXPECT_EQ(static_cast<bool>(kit::ptp4l_follows(o, 1'000'000, false)), c.follows);
    EXPECT_EQ(static_cast<bool>(kit::ptp4l_follows(o, 1'000'000, true)), c.follows_sanitized);
  }
}

}  // namespace
