/*
 * Runs the tool's run() in process against a fake health monitor and checks its exit status and
 * both output streams. The helper hmonstat() captures the streams in memory, and the fixture
 * supplies the card root and a monitor that each test starts when it needs one. The tests cover
 * the full printout, the words for link values, and the failure texts, both from the table
 * directly and through real failed calls.
 */
#include "hmonstat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_hmon.h"
#include "kit/card_root.h"

namespace hmonstat {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// One run of the tool. The memory streams allocate their buffers themselves and leave them to the
// caller, hence the two free() calls once the text is copied.
Outcome hmonstat() {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_len = 0;
  std::size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  const int status = run(out, err);
  // Closing comes before the buffers are read, because a memory stream brings its pointer and
  // length up to date only on a flush or close.
  std::fclose(out);
  std::fclose(err);
  Outcome o{status, std::string(out_buf, out_len), std::string(err_buf, err_len)};
  std::free(out_buf);
  std::free(err_buf);
  return o;
}

// The monitor is not started here, so a test can first meet a card without one. The root is
// declared first and therefore outlives the monitor.
class HmonstatTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_;
  fakes::FakeHealthMonitor monitor_;
};

// The monitor's words in their places; the kill counts in the printout's own order.
TEST_F(HmonstatTest, GoldenPrintout) {
  ASSERT_TRUE(monitor_.start());
  // The nine kill counts, 13 to 21, all differ, so two swapped rows would show. The first of them,
  // 13, belongs to DTISRV, which is printed fifth. An eth3 value of 7 checks that Up does not
  // depend on the value being 1.
  monitor_.set_stats({41, 55, -5, 1000, 1012, 998, 2500, 2510, 2490, 1, 7, 2, 3,  //
                      13, 14, 15, 16,   17,   18,  19,   20,   21,   60});
  const Outcome o = hmonstat();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "\n"
            "FPGA Register |   cur   |   max   |   min\n"
            "--------------+---------+---------+---------\n"
            "Temp          :   41 C  |   55 C  |   -5 C\n"
            "VCCint        : 1000 mV | 1012 mV |  998 mV\n"
            "VCCaux        : 2500 mV | 2510 mV | 2490 mV\n"
            "\n"
            "Ethernet Status\n"
            "---------------\n"
            "eth2 : Up\n"
            "eth3 : Up\n"
            "\n"
            "DTI Status\n"
            "---------------\n"
            "dtisrv output link 1 : Disabled\n"
            "dtisrv output link 2 : Error\n"
            "\n"
            "Daemon Kill Count\n"
            "-----------------\n"
            "PARAMD : 14\n"
            "ALARMSRV  : 15\n"
            "CARDLINKD   : 16\n"
            "TODD  : 17\n"
            "DTISRV    : 13\n"
            "ENGINELINKD   : 18\n"
            "GMBASE 0  : 19\n"
            "GMBASE 1  : 20\n"
            "HSBD     : 21\n"
            "\n"
            "Watchdog\n"
            "-------------\n"
            "Timeout : 60s\n"
            "\n");
  ASSERT_TRUE(monitor_.wait_for_requests(1));  // the monitor records a request once it has answered
  ASSERT_EQ(monitor_.requests().size(), 1u);
  // The whole request is this single byte.
  EXPECT_EQ(monitor_.requests()[0], std::vector<std::uint8_t>{173});
}

// Link states outside the four named ones are shown by number, never read past the names.
TEST_F(HmonstatTest, LinkStatesAndEthernetWords) {
  struct Case {
    std::int32_t eth2, eth3, link1, link2;
    const char* printed;
  };
  // Both sides of the name table's limits: 4 is the first state past its end and -1 lies below its
  // start. The same -1 as an Ethernet value is simply nonzero and prints Up.
  const Case cases[] = {
      {0, 0, 0, 1,
       "eth2 : Down\neth3 : Down\n\nDTI Status\n---------------\n"
       "dtisrv output link 1 : Down\ndtisrv output link 2 : Up\n"},
      {-1, 0, 4, -1,
       "eth2 : Up\neth3 : Down\n\nDTI Status\n---------------\n"
       "dtisrv output link 1 : Unknown (4)\ndtisrv output link 2 : Unknown (-1)\n"},
  };
  ASSERT_TRUE(monitor_.start());
  for (const Case& c : cases) {
    // Only the four link fields vary. The nine zeros before them fill the temperatures and
    // voltages, the ten after them the kill counts and the timeout.
    monitor_.set_stats({0, 0, 0, 0, 0, 0, 0, 0, 0, c.eth2, c.eth3, c.link1, c.link2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const Outcome o = hmonstat();
    EXPECT_NE(o.out.find(c.printed), std::string::npos) << o.out;
  }
}

// Every failure the call can report, and the two that the running tool meets most: no monitor,
// and a monitor that hangs up without statistics. The tool ends with the call's result.
TEST_F(HmonstatTest, Failures) {
  const struct {
    int result;
    const char* text;
  } table[] = {
      {-1, "Socket creation failed"},
      {-2, "Connect failed"},
      {-3, "Unable to gather stats."},
      {-4, "Timeout while sending stats cmd."},
      {-5, "Unable to retrieve stats."},
      {-6, "Timeout while retrieving stats."},
      {-20, "Connect failed"},
      {-40, "Unable to gather stats."},
      {-50, "Unable to retrieve stats."},
  };
  for (const auto& row : table) {
    ASSERT_NE(failure_text(row.result), nullptr) << row.result;
    EXPECT_STREQ(failure_text(row.result), row.text);
  }
  // Values between the known results have no text, so the lookup is by exact match and not by
  // range.
  EXPECT_EQ(failure_text(-7), nullptr);
  EXPECT_EQ(failure_text(-30), nullptr);

  Outcome o = hmonstat();
  EXPECT_EQ(o.status, -20);
  EXPECT_EQ(o.out, "");
  // Only the beginning is compared, as what follows the colon is the system's own error text.
  EXPECT_EQ(o.err.rfind("Connect failed: ", 0), 0u) << o.err;

  ASSERT_TRUE(monitor_.start());
  // The connection now succeeds and the reply is what fails, which moves the result from -20 to
  // -50.
  monitor_.set_stats_mode(fakes::FakeHealthMonitor::StatsMode::hang_up);
  o = hmonstat();
  EXPECT_EQ(o.status, -50);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Unable to retrieve stats.: ", 0), 0u) << o.err;
}

}  // namespace
}  // namespace hmonstat
