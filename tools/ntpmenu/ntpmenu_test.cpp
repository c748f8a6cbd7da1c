#include "ntpmenu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "menu_script.h"

namespace ntpmenu {
namespace {

using fakes::MgmtAnswer;
using fakes::MgmtServer;

std::string run_ntpmenu(std::string_view input) { return menucon::run_script(run, input); }

struct NtpMenuTest : ::testing::Test {
  void SetUp() override {
    srv.on_any(MgmtAnswer::ok(14));
    ASSERT_TRUE(srv.start());
  }
  kit::ScopedCardRoot root;
  MgmtServer srv{"/tmp/.ntpsrv42"};
};

// Keys and answers, and the requests the daemon of port 2 gets (id, action, payload: the port,
// then the value), or none.
TEST_F(NtpMenuTest, KeysSendTheirRequests) {
  const menucon::ScriptCase cases[] = {
      {"4\n1\n\n", {"2 1 | 00 02 01 00"}},
      {"5\n257\n\n", {"8 1 | 00 02 01 00"}},
      {"6\n2\n", {}},
      {"6\n1\n\n", {"5 1 | 00 02 01 00"}},
      {"7\n0\n", {}},
      {"7\n8\n\n", {"6 1 | 00 02 08 00"}},
      {"8\n0\n", {}},
      {"8\n10\n", {}},
      {"8\n9\n\n", {"7 1 | 00 02 09 00"}},
      {"9\n-1\n\n", {"14 1 | 00 02 FF FF FF FF"}},
      {"10\n46\n\n", {"10 1 | 00 02 2E 00"}},
      {"11\n64\n\n", {"11 1 | 00 02 40 00"}},
      {"12\n5000\n\n", {"15 1 | 00 02 00 00 13 88"}},
      {"13\n3\n", {}, "Input selection error "},
      {"13\n2\n\n", {"17 1 | 00 02 00 01"}},
      {"14\n0\n", {}},
      {"14\n2\n", {}},
      {"14\n1\n\n", {"20 1 | 00 02"}},
      {"4\nx\n4\n0\n\n", {"2 1 | 00 02 00 00"}, "\n Input failed conversion or EOF!\n"},
      {"15\n4\n1\n\n", {}},  // 15 and -1 end the tool like 0
      {"-1\n4\n1\n\n", {}},
      {"0\n4\n1\n\n", {}},
  };
  for (const menucon::ScriptCase& c : cases) {
    // The NTP menu's pause reports no end of input.
    EXPECT_EQ(menucon::expect_script(run, srv, c).find("Failed to getchar"), std::string::npos);
  }
}

TEST_F(NtpMenuTest, PortNumberSelectsTheDaemon) {
  MgmtServer bonded("/tmp/.ntpsrv4255");
  bonded.on_any(MgmtAnswer::ok(14));
  ASSERT_TRUE(bonded.start());
  const std::string out = run_ntpmenu("1\n255\n4\n1\n\n");
  EXPECT_NE(out.find("Time: "), std::string::npos);
  ASSERT_TRUE(bonded.wait_idle());
  EXPECT_EQ(menucon::sent_requests(bonded), std::vector<std::string>{"2 1 | 00 FF 01 00"});
  EXPECT_TRUE(srv.requests().empty());
}

TEST(NtpMenuFormatTest, RootDispersionScale) {
  EXPECT_EQ(dispersion_text(65536), "0.983040");
  EXPECT_EQ(dispersion_text(0), "0.000000");
}

TEST_F(NtpMenuTest, Summary) {
  struct Case {
    std::uint8_t leap;
    std::uint8_t mode;
    std::vector<const char*> lines;
  } cases[] = {
      {0, 4, {"Leap Status:\t\t Normal, No Warning\n", "NTP Mode:\t\t Server\n"}},
      {192, 9, {"Leap Status:\t\t Not Sync'ed\n", "NTP Mode:\t\t Unknown (9)\n"}},
      {64, 3, {"Leap Status:\t\t 64\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leap);
    srv.clear_rules();
    srv.on(13, 0, MgmtAnswer::ok(12, {{10, {c.leap}}}));
    srv.on(3, 0, MgmtAnswer::ok(12, {{10, {c.mode}}}));
    srv.on(12, 0, MgmtAnswer::ok(14, {{10, {0, 1, 0, 0}}}));
    srv.on(7, 0, MgmtAnswer::ok(12, {{10, {9}}}));
    srv.on(4, 0, MgmtAnswer::with_status(2));
    srv.on_any(MgmtAnswer::ok(14));
    const std::string out = run_ntpmenu("2\n\n");
    for (const char* line : c.lines) {
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_NE(out.find("Root Dispersion:\t 0.983040\n"), std::string::npos);
    EXPECT_NE(out.find("System Mode:\t\t Extended Holdover\n"), std::string::npos);
    EXPECT_NE(out.find("NTP Stratum:\t error!\n"), std::string::npos);
  }
  srv.stop();
  const std::string out = run_ntpmenu("2\n\n");
  EXPECT_NE(out.find("Port enable:\t error!\nLeap Status:\t error!\n"), std::string::npos);
  EXPECT_NE(out.find("Packet Load:\t error!\n"), std::string::npos);
}

TEST_F(NtpMenuTest, LoadMonitorRunsUntilAKey) {
  srv.clear_rules();
  srv.on(16, 0, MgmtAnswer::ok(12, {{10, {37}}}));
  menucon::PtySession tool(run);
  ASSERT_TRUE(tool.ok());
  tool.type("3\n");
  ASSERT_TRUE(tool.wait_output("000002 Requests Load = 37% \n"));
  tool.type("0\n");  // the key ends the loop and is then the menu's choice
  // Ended by the 0, not by the end of input.
  EXPECT_TRUE(tool.wait_exit());
  EXPECT_EQ(tool.finish(), 0);
}

}  // namespace
}  // namespace ntpmenu
