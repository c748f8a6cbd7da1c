// hmonstat as the operator runs it, against the stand-in of the health monitor (a daemon outside
// the card's software) that this test serves on the card's socket.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_hmon.h"
#include "kit/card_root.h"
#include "kit/program.h"

namespace {

TEST(HmonstatProgram, PrintsOnceOrEndsWithTheResult) {
  kit::ScopedCardRoot root;
  const kit::Env env = {{"CARD_ROOT", root.path()}};
  // No monitor: the library's -20 as the exit status.
  plat::CommandResult r = kit::run_program({kit::program("hmonstat")}, env);
  EXPECT_EQ(r.exit_code, 236);
  EXPECT_EQ(r.output, "");

  fakes::FakeHealthMonitor monitor;
  ASSERT_TRUE(monitor.start());
  monitor.set_stats({40, 50, 30, 1000, 1010, 990, 2500, 2505, 2495, 1, 0, 1, 9, 0, 1, 0, 0, 2, 0, 0, 0, 0, 30});
  r = kit::run_program({kit::program("hmonstat")}, env);
  EXPECT_EQ(r.exit_code, 0);
  for (const char* line : {"Temp          :   40 C  |   50 C  |   30 C\n", "eth2 : Up\neth3 : Down\n",
                           "dtisrv output link 1 : Up\ndtisrv output link 2 : Unknown (9)\n",
                           "PARAMD : 1\nALARMSRV  : 0\nCARDLINKD   : 0\nTODD  : 2\n", "Timeout : 30s\n\n"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  }
  EXPECT_TRUE(monitor.wait_for_requests(1));
  EXPECT_EQ(monitor.requests().size(), 1u);
}

}  // namespace
