/*
 * Feeds text lines to the console interpreter and checks three results: the printed text, the
 * port's grandmaster record, and the calls collected by the fakes. A command may only queue its
 * change, so the run helper executes the line and then processes the engine before it returns the
 * output. State lives as long as one test, so later lines in a test build on earlier ones, and
 * counters are compared with their previous value or with a running total.
 */
#include "probe/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "ptpstack/debug.h"

namespace probe {
namespace {

// Starting the engine here gives each test a fresh running port, with nothing requested from the
// grandmaster yet.
struct ConsoleFixture : testing::EngineFixture {
  ConsoleFixture() { start(); }
  // Runs a line as the dispatcher does and lets it apply what it queued; gives the output.
  std::string run(const std::string& line) {
    ::testing::internal::CaptureStdout();
    executeCommandLine(*api, line.c_str(), static_cast<std::uint32_t>(line.size()));
    process();
    return ::testing::internal::GetCapturedStdout();
  }
  const PTP2_GmSignalingDS_T& gm() { return port()->gm; }
};

TEST_F(ConsoleFixture, LinesSplitIntoCommands) {
  struct Case {
    const char* line;
    const char* expected;
    // Text that must not appear. It catches a command that ran although it should have been
    // skipped, which a search for expected text alone would miss.
    const char* absent;
  };
  const Case cases[] = {
      {"c;d", "*** Current Data set ***", nullptr},
      {"c;d", "*** Default data set ***", nullptr},
      {"   c", "*** Current Data set ***", nullptr},
      {"k", "k not defined\n", nullptr},
      {"v 17", "Key out of range: 17\n", nullptr},
      {"s 1:2:3 10.0.0.1", "<clock_id> too short\n", nullptr},
      {"s 1:2:3:4:5:6:7:8 1234567890123456", "<IP> not valid\n", nullptr},
      {"s 1:2:3:4:5:6:7:8", "Syntax error\n", nullptr},
      {"a", "Syntax error\n", nullptr},
      {"a 1 3", "Set log mean announce interval for port 1 to 3\n", nullptr},
      // While the port runs the setter queues whatever the port; port 0 then does nothing.
      {"a 0 3", "0 is not a valid value for port\nSet log mean announce interval for port 0 to 3\n", nullptr},
      {"w 0 on", "0 is not a valid value for port\n", "Set v1"},
      {"w 1", "Active v1 hardware compatibility mode in port 1 is 'off'\n", nullptr},
      {"w 1 automatic", "Set v1 hardware compatibility mode for port 1 to automatic\n", nullptr},
      {"u x r 1 1", "Syntax error\n", nullptr},
      {"u s q", "Syntax error\n", nullptr},
      {"u s c;c", nullptr, "*** Current Data set ***"},
      {";;  ;", nullptr, "not defined"},
      {"h", " u <s|a|d|p> <c>: Cancel unicast transmission\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string out = run(c.line);
    if (c.expected != nullptr) {
      EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
    if (c.absent != nullptr) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
  }
  // Checked after all the lines: mode 2 comes from "w 1 automatic" and interval 3 from "a 1 3".
  // The port 0 lines print their complaint without disturbing either.
  EXPECT_EQ(port()->v1HwCompatMode, 2u);
  EXPECT_EQ(port()->portDS.logAnnounceInterval, 3);
}

TEST_F(ConsoleFixture, TheCurrentDataSetComesBeforeTheDefaultOne) {
  const std::string out = run("c;d");
  EXPECT_LT(out.find("Current"), out.find("Default"));
}

TEST_F(ConsoleFixture, OnlyTheGivenLengthOfALineRuns) {
  const std::string line = "c;d";
  ::testing::internal::CaptureStdout();
  // A length of 1 covers just the "c", although the string goes on with ";d". The length ends the
  // line, not the terminating zero.
  executeCommandLine(*api, line.c_str(), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Default"), std::string::npos);
}

TEST_F(ConsoleFixture, UnicastRequestOfAllThreeStreams) {
  struct Case {
    std::uint8_t profile;
    std::int8_t announce;
  };
  // The announce interval depends on the clock's profile: with the same -4 on the command line,
  // profile 4 gives 1 and profile 5 gives -3. Sync and delay response take the -4 unchanged.
  for (const Case& c : {Case{4, 1}, Case{5, -3}}) {
    SCOPED_TRACE(c.profile);
    fake.clock.profile = c.profile;
    // Both passes share one fixture, so the reset count is compared with its value before the
    // command.
    const int resets = fake.measurement.resets;
    run("u s r -4 1;c");
    EXPECT_EQ(gm().logInterval[kGmAnnounce], c.announce);
    EXPECT_EQ(gm().logInterval[kGmSync], -4);
    EXPECT_EQ(gm().logInterval[kGmDelayResp], -4);
    for (unsigned slot : {kGmAnnounce, kGmSync, kGmDelayResp}) {
      EXPECT_EQ(gm().requested[slot], 1);
      EXPECT_EQ(gm().duration[slot], kProbeUnicastDuration);
    }
    EXPECT_EQ(fake.measurement.resets, resets + 1);
  }
  // The probe's own request asks the grandmaster nothing; the engine sends its Delay_Req.
  EXPECT_TRUE(messaging.calls.empty());
  // The total over the two passes, one call for each request.
  EXPECT_EQ(std::count(fake.engine.calls.begin(), fake.engine.calls.end(), "clientProgram 1 0"), 2);
  EXPECT_EQ(std::count(fake.engine.calls.begin(), fake.engine.calls.end(), "resetTxTimestampCache"), 2);
}

TEST_F(ConsoleFixture, AnIncompleteRequestRequestsNothing) {
  // The last argument of "u s r -4 1" is left out here. The line must be refused before any slot
  // is marked or the measurement is reset.
  EXPECT_NE(run("u s r -4").find("Syntax error"), std::string::npos);
  EXPECT_EQ(gm().requested[kGmSync], 0);
  EXPECT_EQ(fake.measurement.resets, 0);
}

TEST_F(ConsoleFixture, CancelStopsTheStreamsAndReportsTheLossesOnce) {
  run("u s r -4 1");
  run("u s c");
  for (unsigned slot : {kGmAnnounce, kGmSync, kGmDelayResp}) {
    EXPECT_EQ(gm().requested[slot], 0);
  }
  // 11, 0 and 9 are the PTP message types Announce, Sync and Delay_Resp, cancelled in that order
  // although the command names a single stream.
  EXPECT_EQ(messaging.calls, (std::vector<std::string>{"cancel 11", "cancel 0", "cancel 9"}));
  ASSERT_EQ(fake.report.lines.size(), 6u);
  EXPECT_EQ(fake.report.lines[4], "M,,,,,,,INFO: Lost Sync Events:\t\t 0 ,\n");
  run("u d c");
  // The first cancel left no stream requested, so another one adds nothing to the six lines
  // already reported.
  EXPECT_EQ(fake.report.lines.size(), 6u);
}

TEST_F(ConsoleFixture, SwitchesAndCategories) {
  run("x on");
  // The switch is expected to have no effect at the end of a line, and to take effect once another
  // command follows it.
  EXPECT_FALSE(fake.measurement.perPacket);
  run("x on;y");
  EXPECT_TRUE(fake.measurement.perPacket);
  EXPECT_FALSE(fake.measurement.format);
  // Starting from an empty mask makes the bits traceable: "v x" sets bit 0, then "v 16" adds bit
  // 16, which gives 0x10001.
  PTP2_Debug_setMask(0);
  run("v x");
  EXPECT_EQ(PTP2_Debug_getMask(), 1u);
  run("v 16");
  EXPECT_EQ(PTP2_Debug_getMask(), 0x10001u);
  const std::string table = run("v");
  EXPECT_NE(table.find(" PTP Environment:       0\n"), std::string::npos) << table;
  EXPECT_NE(table.find(" PTP Port DS:           16\n"), std::string::npos) << table;
}

TEST_F(ConsoleFixture, TheGrandmasterCommandSetsPortOne) {
  run("s a:7c:3e:ff:ff:0:0:6 224.0.1.129");
  // The single digit "a" must become the byte 0x0A, not 0xA0.
  const std::uint8_t id[8] = {0x0A, 0x7C, 0x3E, 0xFF, 0xFF, 0, 0, 6};
  EXPECT_EQ(std::memcmp(gm().clockIdentity, id, 8), 0);
  EXPECT_EQ(gm().address.addressLength, 11);
  const std::string out = run("m");
  EXPECT_NE(out.find(" IP address:\t\t 224.0.1.129 \n"), std::string::npos) << out;
}

}  // namespace
}  // namespace probe
