// The timer thread's per-second work: the record switches after the warm-up, the role check and
// the stop that SIGTERM asks for.
#include "probe/timer_work.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/testing/table_params.h"

namespace probe::testing {
namespace {

TEST(TimerWork, SwitchesArmAfterFiveCountedSeconds) {
  ProbeDaemonContext ctx;
  ctx.forwardRecords = true;
  ctx.monitorOn = true;
  // Five calls bring the count to 5, which is not yet above the warm-up; the sixth arms the
  // switches.
  for (int s = 1; s <= 5; ++s) {
    armRecordSwitches(ctx);
  }
  EXPECT_EQ(ctx.forwardStarted, 0);
  armRecordSwitches(ctx);
  EXPECT_EQ(ctx.forwardStarted, 1);
  EXPECT_EQ(ctx.monitorStarted, 1);
  EXPECT_EQ(ctx.backwardStarted, 0);
  // Starts at the limit: the next second makes 0x10000000, which is over it and becomes 255.
  ctx.runSeconds = 0x0FFFFFFF;
  armRecordSwitches(ctx);
  EXPECT_EQ(ctx.runSeconds, 255u);

  ProbeDaemonContext standby;
  standby.standby = 1;
  standby.forwardRecords = true;
  for (int s = 0; s < 10; ++s) {
    armRecordSwitches(standby);
  }
  // Standby seconds are not counted at all, so the warm-up has not begun after ten calls.
  EXPECT_EQ(standby.runSeconds, 0u);
  EXPECT_EQ(standby.forwardStarted, 0);
}

TEST(TimerWork, RoleChecksIn40thSecondThenEvery10) {
  struct Case {
    std::uint8_t standby;
    const char* role;
    bool stops;
  };
  // Role 4 is neither active nor standby and stops nothing; 0 and 2 stop a standby daemon, 1 and 3
  // an active one.
  const Case cases[] = {
      {0, "0", false}, {0, "2", false}, {0, "4", false}, {0, "1", true},
      {0, "3", true},  {1, "1", false}, {1, "0", true},  {1, "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.standby != 0 ? " on standby" : " on active"));
    TableParams params;
    params.byId[1006] = c.role;
    ProbeDaemonContext ctx;
    ctx.standby = c.standby;
    std::vector<int> checkedAt;
    for (int second = 1; second <= 60; ++second) {
      if (checkRole(ctx, params)) {
        checkedAt.push_back(second);
      }
      if (ctx.stop != 0) {
        break;
      }
    }
    // checkRole acts when its counter reaches 10 and restarts it from 0, so a first check at 40
    // means the context starts it at -30.
    EXPECT_EQ(checkedAt.front(), 40);
    EXPECT_EQ(ctx.stop != 0, c.stops);
    if (!c.stops) {
      EXPECT_EQ(checkedAt, (std::vector<int>{40, 50, 60}));
    }
  }
}

TEST(TimerWork, StopRequestCancelsTheSessionFirst) {
  ProbeDaemonContext ctx;
  StopRequest request;
  std::vector<std::string> steps;
  auto cancel = [&] { steps.push_back("u s c"); };
  auto sleep = [&](int ms) { steps.push_back("sleep " + std::to_string(ms)); };
  // Without a signal nothing is served: no step is recorded, as the exact list below shows.
  EXPECT_FALSE(request.serve(ctx, cancel, sleep));
  request.onSignal();
  EXPECT_TRUE(request.serve(ctx, cancel, sleep));
  EXPECT_EQ(steps, (std::vector<std::string>{"u s c", "sleep 100"}));
  EXPECT_EQ(ctx.stop, 1);
}

}  // namespace
}  // namespace probe::testing
