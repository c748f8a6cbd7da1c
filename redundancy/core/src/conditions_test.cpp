/*
 * Checks the alarm mask, the failure test, the switchover decision and the stability filter,
 * mostly with tables of cases. The mask tests let FakeEnv build the summary from a set of raised
 * id and instance pairs, so summary and single queries agree as they pass through the conversion.
 * The decision tests feed masks in directly and drive ImcWatch pass by pass, since its counters
 * decide whether a decision is given at all. The stability tests depend on the order of their
 * calls, because each call is compared with the one before.
 */
#include "redundancy/conditions.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "kit/log_capture.h"
#include "redundancy/testing/fake_env.h"

namespace hsbd {
namespace {

using Raised = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// Each row also checks the failure result, so the table shows which alarms count as failures: 9,
// 16, 31, 56 and 74.
TEST(SwitchMask, AlarmsGiveTheirBitsAndFailures) {
  struct Case {
    const char* what;
    Raised raised;
    bool bonding;
    std::uint32_t mask;
    int failed;
  };
  // clang-format off
  const Case cases[] = {
      {"nothing raised", {}, false, 0, 0},
      {"link alarm instance 0", {{0, 0}}, false, 1u << 1, 0},
      {"link alarm of another card only", {{0, 2}}, false, 0, 0},
      {"one packet port down", {{7, 1}}, false, 1u << 2, 0},
      {"one packet port down, bonded", {{7, 0}}, true, 0, 0},
      {"both packet ports down", {{7, 0}, {7, 1}}, false, 1u << 3, 0},
      {"both packet ports down, bonded", {{7, 0}, {7, 1}}, true, 1u << 3, 0},
      {"alarm 9", {{9, 0}}, false, 1u << 4, 1},
      {"alarm 16", {{16, 0}}, false, 1u << 5, 1},
      {"alarm 19", {{19, 0}}, false, 1u << 6, 0},
      {"alarm 31", {{31, 0}}, false, 1u << 7, 1},
      {"alarm 53", {{53, 0}}, false, 1u << 8, 0},
      {"alarm 56", {{56, 0}}, false, 1u << 9, 1},
      {"alarm 58", {{58, 0}}, false, 1u << 10, 0},
      {"alarm 64", {{64, 0}}, false, 1u << 11, 0},
      {"alarm 73", {{73, 0}}, false, 1u << 12, 0},
      {"alarm 74", {{74, 0}}, false, 1u << 13, 1},
      {"alarm 76", {{76, 0}}, false, 1u << 14, 0},
      {"alarm 77", {{77, 0}}, false, 1u << 15, 0},
      {"unlisted ids share bit 0", {{3, 0}, {50, 1}, {104, 0}}, false, 1u << 0, 0},
      {"id above 104 is not examined", {{105, 0}}, false, 0, 0},
      {"several", {{19, 0}, {73, 0}, {3, 0}}, false, (1u << 6) | (1u << 12) | 1u, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    testing::FakeEnv fake;
    fake.raised = c.raised;
    std::uint8_t summary[kSummaryBytes];
    int len = 0;
    ASSERT_EQ(fake.query_event_summary(summary, &len), 0);
    // Starts with all bits set, so a conversion that only added bits without clearing the mask
    // first would not pass.
    std::uint32_t mask = 0xFFFFFFFF;
    EXPECT_EQ(convert_alarm_to_sw_bitmask(fake, summary, mask, c.bonding), 0) << c.what;
    EXPECT_EQ(mask, c.mask) << c.what;
    EXPECT_EQ(check_fail_condition(mask), c.failed) << c.what;
  }
}

// Ids are examined in ascending order. In the last row alarm 4 has already set bit 0 when the
// query for alarm 7 fails, so the mask is left at 1 although the result is -1.
TEST(SwitchMask, FailedQueryDiscardsTheReading) {
  struct Case {
    std::uint32_t failing;
    Raised raised;
    std::uint32_t partial;  // what was built before the failed query
  };
  const Case cases[] = {
      {0, {{0, 0}}, 0},
      {7, {{7, 0}, {7, 1}}, 0},
      {7, {{4, 0}, {7, 0}}, 1u << 0},
  };
  for (const Case& c : cases) {
    testing::FakeEnv fake;
    fake.raised = c.raised;
    fake.failing_queries = {c.failing};
    std::uint8_t summary[kSummaryBytes];
    int len = 0;
    fake.query_event_summary(summary, &len);
    // Starting at 0 would hide a missing reset, but here only the bits added before the failure
    // matter.
    std::uint32_t mask = 0;
    EXPECT_EQ(convert_alarm_to_sw_bitmask(fake, summary, mask, false), -1) << c.failing;
    EXPECT_EQ(mask, c.partial) << c.failing;
  }
}

TEST(SwitchMask, OnlyFailureBitsAboveZeroFail) {
  EXPECT_EQ(check_fail_condition(0x1), 0);  // bit 0 never decides
  EXPECT_EQ(check_fail_condition(0xFFFF0000), 0);
  // The complement clears the five failure bits, 4, 5, 7, 9 and 13, and sets all the others, so a
  // sixth failure bit would make this return 1.
  EXPECT_EQ(check_fail_condition(~((1u << 4) | (1u << 5) | (1u << 7) | (1u << 9) | (1u << 13))), 0);
}

// Returns a watch that has seen exactly 360 present passes, the smallest number that ends the
// hold-off, so that the priority table is not masked by a result of 0.
ImcWatch imc_settled() {
  ImcWatch imc;
  for (int i = 0; i < 360; ++i) {
    imc.update(true);
  }
  return imc;
}

TEST(SwitchDecision, ExclusiveBitsDecideByPriority) {
  struct Case {
    std::uint32_t own;
    std::uint32_t peer;
    int decision;
  };
  // clang-format off
  const Case cases[] = {
      {1u << 6, 1u << 8, 2},               // own 48 worse than peer 80
      {1u << 8, 1u << 6, 0},
      {1u << 8, 1u << 10, 1},              // equal priorities
      {0, 0, 1},                           // nothing exclusive
      {1u << 6, 1u << 6, 1},               // shared bits do not count
      {(1u << 6) | (1u << 8), 1u << 6, 2}, // only bit 8 is exclusive, against none
      {1u << 0, 0, 1},                     // bit 0 never decides
      {1u << 4, 1u << 12, 2},              // a failure is the most severe
      {1u << 2, (1u << 3) | (1u << 11), 0},
      {0xFFFF0000, 0, 1},
  };
  // clang-format on
  const ImcWatch imc = imc_settled();
  for (const Case& c : cases) {
    // Masks are printed in hex on a mismatch, which makes the differing bits easy to find.
    EXPECT_EQ(check_sw_condition(imc, c.own, c.peer), c.decision) << std::hex << c.own << " " << c.peer;
  }
}

TEST(SwitchDecision, ManagementCardHoldOff) {
  // passes: true present, false absent, in order; then the decision for a must-switch pair.
  struct Case {
    const char* what;
    std::vector<std::pair<bool, int>> passes;  // (present, how many passes)
    int decision;
  };
  // The absent limit is 30, yet 29 passes are enough because the first absent pass counts twice.
  // Coming back starts the present count again from zero, so the 400 earlier passes do not help
  // and another 360 are needed.
  const Case cases[] = {
      {"present 359 passes", {{true, 359}}, 0},
      {"present 360 passes", {{true, 360}}, 2},
      {"absent since start", {{false, 1000}}, 0},
      {"gone for 28 passes", {{true, 400}, {false, 28}}, 0},
      {"gone for 29 passes", {{true, 400}, {false, 29}}, 2},
      {"back for 359 passes", {{true, 400}, {false, 40}, {true, 359}}, 0},
      {"back for 360 passes", {{true, 400}, {false, 40}, {true, 360}}, 2},
      {"absent at start, then present", {{false, 50}, {true, 360}}, 2},
  };
  for (const Case& c : cases) {
    // A new watch for each row, since counts carried over from the row before would shift the
    // limits.
    ImcWatch imc;
    for (const auto& [present, n] : c.passes) {
      for (int i = 0; i < n; ++i) {
        imc.update(present);
      }
    }
    // Own bit 6 has priority 48 and peer bit 8 has 80, so the answer is 2 as soon as the hold-off
    // is over and 0 until then.
    EXPECT_EQ(check_sw_condition(imc, 1u << 6, 1u << 8), c.decision) << c.what;
  }
}

TEST(SwitchDecision, StabilityNeedsTwoEqualHeartbeatsAndTwoEqualDecisions) {
  struct Beat {
    std::uint32_t own;
    std::uint32_t peer;
    int decision;
    int written;  // -1: allow_switch left as it is
  };
  // clang-format off
  const Beat beats[] = {
      {0x40, 0x100, 2, -1},  // first heartbeat: nothing to compare with
      {0x40, 0x100, 2, -1},  // stable, but the previous stable decision was 1
      {0x40, 0x100, 2, 2},   // stable twice with the same decision
      {0x40, 0x100, 2, 2},
      {0x41, 0x100, 2, -1},  // own mask changed
      {0x41, 0x100, 1, -1},  // stable, new decision
      {0x41, 0x101, 1, -1},  // peer mask changed
      {0x41, 0x101, 1, 1},   // decision 1 was already the last stable one
      {0x40, 0x100, 2, -1},  // a mask flipping every heartbeat is never used
      {0x41, 0x100, 2, -1},
      {0x40, 0x100, 2, -1},
  };
  // clang-format on
  Stability s;
  // Plays the part of the stored switch value: an accepted decision is passed to the following
  // call, and a heartbeat without one leaves it unchanged.
  std::uint8_t allow = 0;
  int i = 0;
  for (const Beat& b : beats) {
    auto out = s.apply(b.own, b.peer, b.decision, allow, false);
    // An empty result is shown as -1, which no real decision uses, so that it can be told apart
    // from decision 0.
    EXPECT_EQ(out ? *out : -1, b.written) << "heartbeat " << i;
    if (out) {
      allow = *out;
    }
    ++i;
  }
}

TEST(SwitchDecision, StabilityLogsChangesAndTheSwitchOrderOnce) {
  kit::LogCapture log;
  Stability s;
  // With no earlier masks to compare, this logs only that the state is not stable, without a line
  // about changed masks.
  s.apply(0x40, 0x100, 2, 0, false);
  // Stable, but the decision is new, so it is stored without a log line.
  s.apply(0x40, 0x100, 2, 0, false);
  EXPECT_EQ(s.apply(0x40, 0x100, 2, 0, false), 2);
  // The decision is still returned, but the order is not logged again because allow_now is already
  // 2.
  EXPECT_EQ(s.apply(0x40, 0x100, 2, 2, false), 2);
  // The changed own mask is logged first, then the unstable state; the peer mask is the same and
  // adds no line.
  s.apply(0x41, 0x100, 2, 2, false);
  const std::vector<std::string> expected{
      "check_sw_condition, not stable",
      "Must switchover: own mask: 0x40 peer mask: 0x100",
      "own_sw_bitmask: 0x41, prev: 0x40",
      "check_sw_condition, not stable",
  };
  EXPECT_EQ(log.texts(), expected);
}

}  // namespace
}  // namespace hsbd
