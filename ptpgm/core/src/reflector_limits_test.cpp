// The IPv6 reflector's limits: Sync and Delay_Resp intervals -7..-4, Announce -3..0 (Announce -3
// the default limit), and up to 2005 clients (the default).
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "ptpgm/api.h"

namespace ptpgm::testing {
namespace {

struct ReflectorLimitTest : CoreFixture {};

// The intervals are base-2 logarithms of seconds: -3 means 8 messages a second, -7 means 128.
// Types 11, 0 and 9 are Announce, Sync and Delay_Resp.
TEST_F(ReflectorLimitTest, DefaultsAreTheLowerBoundsAndTheClientBound) {
  start(false);
  EXPECT_EQ(env().defaultDs.maxClients, 2005u);
  std::int8_t interval = 0;
  ASSERT_EQ(PTP2_Api_getIntervalLimit(api.get(), 11, &interval), 1);
  EXPECT_EQ(interval, -3);
  ASSERT_EQ(PTP2_Api_getIntervalLimit(api.get(), 0, &interval), 1);
  EXPECT_EQ(interval, -7);
  ASSERT_EQ(PTP2_Api_getIntervalLimit(api.get(), 9, &interval), 1);
  EXPECT_EQ(interval, -7);
  PTP2_Api_stop(api.get());
}

TEST_F(ReflectorLimitTest, ClientLimit) {
  // The rows sit on the edges: 0 and 2006 are refused, 1 and 2005 accepted.
  const struct {
    std::uint32_t count;
    int accepted;
  } cases[] = {{0, 0}, {1, 1}, {1006, 1}, {2005, 1}, {2006, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // A new start for each row keeps a limit accepted earlier from carrying over.
    start(false);
    EXPECT_EQ(PTP2_Api_setMaxClients(api.get(), c.count), c.accepted);
    if (c.accepted == 1) {
      EXPECT_EQ(env().defaultDs.maxClients, c.count);
    }
    PTP2_Api_stop(api.get());
  }
}

TEST_F(ReflectorLimitTest, IntervalRanges) {
  // Types 11 and 0 are tried at both ends of their range and one step beyond, for example -8 and
  // -3 for type 0. Type 8 is refused although -5 would suit types 0 and 9, so the type counts as
  // well as the value.
  const struct {
    std::uint8_t type;
    std::int8_t interval;
    int accepted;
  } cases[] = {
      {11, 1, 0}, {11, 0, 1}, {11, -3, 1}, {11, -4, 0}, {0, -3, 0}, {0, -4, 1}, {0, -7, 1},
      {0, -8, 0}, {9, -7, 1}, {9, -4, 1},  {9, -3, 0},  {9, 0, 0},  {8, -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " interval " << int(c.interval));
    start(false);
    EXPECT_EQ(PTP2_Api_setIntervalLimit(api.get(), c.type, c.interval), c.accepted);
    std::int8_t stored = 0;
    if (c.accepted == 1) {
      ASSERT_EQ(PTP2_Api_getIntervalLimit(api.get(), c.type, &stored), 1);
      EXPECT_EQ(stored, c.interval);
    }
    PTP2_Api_stop(api.get());
  }
}

}  // namespace
}  // namespace ptpgm::testing
