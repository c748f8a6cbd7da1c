#include "ssmmenu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "menu_script.h"

namespace ssmmenu {
namespace {

using fakes::MgmtAnswer;
using fakes::MgmtServer;

struct SsmMenuTest : ::testing::Test {
  void SetUp() override {
    srv.on_any(MgmtAnswer::ok(12));
    ASSERT_TRUE(srv.start());
  }
  kit::ScopedCardRoot root;
  MgmtServer srv{"/tmp/.ssmd"};
};

// Keys and answers, and the requests the daemon gets, or none. Port 1 is the first packet port
// (API port 2, the daemon's index 0).
TEST_F(SsmMenuTest, KeysSendTheirRequests) {
  const menucon::ScriptCase cases[] = {
      {"2\n1\n1\n\n", {"2 1 | 00 00 01 00"}},
      {"2\n2\n0\n\n", {"2 1 | 00 01 00 00"}},
      {"3\n0\n", {}},
      {"3\n2\n\n", {"3 1 | 02"}},
      {"4\n0\n", {}},
      {"4\n2\n\n", {"7 1 | 02"}},
      {"5\n0\n", {}},
      {"5\n10\n\n", {"8 1 | 0A"}},
      {"6\n0\n", {}},
      {"6\n9\n\n", {"4 1 | 09"}},
      {"7\n0\n", {}},
      {"7\n2\n\n", {"10 1 | 02"}},
      {"8\n1\n3\n", {}},
      {"8\n1\n0\n", {}},
      {"8\n2\n2\n\n", {"11 1 | 00 01 02 00"}},
      {"6\nPRC\n6\n1\n\n", {"4 1 | 01"}},
      {"9\n3\n2\n\n", {}},  // 9 ends the tool like 0
  };
  for (const menucon::ScriptCase& c : cases) {
    menucon::expect_script(run, srv, c);
  }
}

TEST(SsmMenuNamesTest, TimeSourceCodes) {
  EXPECT_STREQ(time_source_name(0x20), "GPS");
  EXPECT_STREQ(time_source_name(0xA0), "InternalOsc");
  EXPECT_STREQ(time_source_name(0x55), "Keep current setting");
}

// The summary lists both ports; a port whose SFP type cannot be read shows the error line in its
// place and the other port is still listed.
TEST_F(SsmMenuTest, SummaryPortTable) {
  srv.clear_rules();
  srv.on(7, 0, MgmtAnswer::ok(10, {{8, {0x20}}}));
  srv.on(8, 0, MgmtAnswer::ok(10, {{8, {12}}}));
  srv.on(2, 0, MgmtAnswer::ok(12, {{10, {1}}}));
  srv.on(11, 0, MgmtAnswer::with_status(2), 1);
  srv.on(11, 0, MgmtAnswer::ok(12, {{10, {2}}}));
  srv.on(6, 0, MgmtAnswer::ok(12, {{10, {4, 0x0F}}}));
  srv.on_any(MgmtAnswer::ok(12));
  const std::string out = menucon::run_script(run, "1\n\n");
  for (const char* line : {"Timesource Value:\t GPS\n", "System Mode:\t\t Unknown (12)\n",
                           "*************************************************************************\n"
                           "ESMC enable:\t error!\n   2 \t Optical \t Enabled \t Disabled \t 4 \t 0x0f\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

}  // namespace
}  // namespace ssmmenu
