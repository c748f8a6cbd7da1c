/*
 * Runs the clk_ calls against a fake todd daemon under a scoped card root and checks the exact
 * bytes sent, the values the getters hand out and the lines logged. Each test gets its own daemon,
 * root and log capture from the fixture. Getter tests first set the state or the raw replies the
 * daemon answers with, then make the calls; messages are read only after wait_messages has seen
 * enough of them.
 */
#include "korv_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/todd.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/paths.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(todd_.start()); }
  void TearDown() override { todd_.stop(); }

  // The logged texts; every line of this library goes out at LOG_LOCAL4 | LOG_DEBUG.
  std::vector<std::string> take_logs() {
    std::vector<std::string> out;
    // Taking empties the capture, so each call gives just the lines logged since the last one.
    for (const kit::LogCapture::Line& l : logs_.take()) {
      // LOG_LOCAL4 is 20 << 3 = 160 and LOG_DEBUG is 7, together 167.
      EXPECT_EQ(l.priority, 167) << l.text;
      out.push_back(l.text);
    }
    return out;
  }

  // Built first and destroyed last, so the log capture and the daemon live inside the card root.
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  fakes::FakeTodd todd_;
};

TEST_F(ClockTest, SetterMessages) {
  struct SetterCase {
    const char* name;
    std::function<int()> call;
    Bytes message;
  };
  // In each message the first byte is the command and the second the message's whole length; the
  // rest are arguments. The correction -1 travels as 0xFF, and 1483228800 is 0x58684680, sent high
  // byte first.
  const std::vector<SetterCase> cases = {
      {"tod source 4", [] { return clk_set_tod_source(4); }, {1, 4, 4, 0}},
      {"tod source 0", [] { return clk_set_tod_source(0); }, {1, 4, 0, 0}},
      {"leap from user", [] { return clk_set_leap_sec_from_user(37); }, {6, 4, 37, 0}},
      {"leap insertion", [] { return clk_set_leap_sec_corr(1, 1483228800u, 1); }, {8, 8, 1, 1, 0x58, 0x68, 0x46, 0x80}},
      {"leap deletion",
       [] { return clk_set_leap_sec_corr(-1, 0xFEDCBA98u, 0); },
       {8, 8, 0xFF, 0, 0xFE, 0xDC, 0xBA, 0x98}},
      {"time sync", [] { return clk_req_time_sync(); }, {9, 2}},
      {"auto timescale", [] { return clk_auto_timescale(1); }, {10, 4, 1, 0}},
      {"forward leap", [] { return clk_forward_leap_sec(37, 1); }, {105, 4, 37, 1}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].call(), 0);
    // Wait until i + 1 messages have come; a failure ends the test here, before messages()[i]
    // could read past the end.
    ASSERT_TRUE(todd_.wait_messages(i + 1, 5000));
    EXPECT_EQ(todd_.messages()[i], cases[i].message);
  }
  EXPECT_TRUE(take_logs().empty());
}

TEST_F(ClockTest, SourceAboveFourSendsNothing) {
  EXPECT_EQ(clk_set_tod_source(5), -1);
  // As a signed number this is -1, which a signed comparison with 4 would let through.
  EXPECT_EQ(clk_set_tod_source(0xFFFFFFFFu), -1);
  EXPECT_EQ(clk_set_tod_source(2), 0);
  ASSERT_TRUE(todd_.wait_messages(1, 5000));
  // Connections are served in order: had the refused calls sent anything, it came first.
  EXPECT_EQ(todd_.messages().front(), (Bytes{1, 4, 2, 0}));
}

TEST_F(ClockTest, GetterMessagesAndDecoding) {
  fakes::TodState s;
  s.source = 3;
  s.utc_seconds = 1483228799;  // 2016-12-31 23:59:59
  s.time_valid = 1;
  s.leap_sec = 37;
  s.leap_valid = 1;
  s.leap_correction = 1;
  s.leap_time = 1483228800;  // 2017-01-01 00:00:00, the leap second goes before it
  s.holdover = 0x01020304;
  todd_.set_state(s);

  // The presets here and below differ from the expected results, so an output left unwritten
  // shows.
  std::uint32_t source = 99;
  EXPECT_EQ(clk_get_tod_source(&source), 0);
  EXPECT_EQ(source, 3u);

  char text[20];
  std::uint8_t valid = 9;
  EXPECT_EQ(clk_get_sys_time(text, &valid), 0);
  EXPECT_STREQ(text, "2016-12-31 23:59:59");
  EXPECT_EQ(valid, 1);

  std::uint8_t leap = 0;
  std::uint8_t leap_valid = 9;
  EXPECT_EQ(clk_get_leap_sec(&leap, &leap_valid), 0);
  EXPECT_EQ(leap, 37);
  EXPECT_EQ(leap_valid, 1);

  std::int8_t corr = 0;
  char date[11];
  EXPECT_EQ(clk_get_leap_sec_corr(&corr, date), 0);
  EXPECT_EQ(corr, 1);
  // One second before 1483228800 is 2016-12-31 23:59:59, so the date is that of the day the leap
  // second ends, not 2017-01-01.
  EXPECT_STREQ(date, "2016-12-31");

  std::uint32_t holdover = 0;
  EXPECT_EQ(clk_get_holdover_time(&holdover), 0);
  EXPECT_EQ(holdover, 0x01020304u);

  ASSERT_TRUE(todd_.wait_messages(5, 5000));
  EXPECT_EQ(todd_.messages(), (std::vector<Bytes>{{0, 2}, {2, 2}, {5, 2}, {7, 2}, {11, 2}}));
  EXPECT_TRUE(take_logs().empty());
}

TEST_F(ClockTest, TimeAndDateTexts) {
  struct TimeCase {
    std::uint32_t seconds;
    const char* text;      // the time as the card's time
    const char* leap_day;  // the date when the leap event is at that time
  };
  // The time text is padded with zeros, the leap date is not: 951782400 gives 2000-02-29, and the
  // second before it falls on 2000-2-28. Time 0 steps back to 1969-12-31, so the subtraction must
  // not wrap in 32 unsigned bits.
  const TimeCase cases[] = {
      {0, "1970-01-01 00:00:00", "1969-12-31"},          {951782400, "2000-02-29 00:00:00", "2000-2-28"},
      {1230768000, "2009-01-01 00:00:00", "2008-12-31"}, {1435708800, "2015-07-01 00:00:00", "2015-6-30"},
      {2147483648u, "2038-01-19 03:14:08", "2038-1-19"},  // past a signed 32-bit time
      {0xFFFFFFFFu, "2106-02-07 06:28:15", "2106-2-7"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    fakes::TodState s;
    s.utc_seconds = c.seconds;
    s.time_valid = 0;
    s.leap_correction = -1;
    s.leap_time = c.seconds;
    todd_.set_state(s);
    char text[20];
    std::uint8_t valid = 9;
    ASSERT_EQ(clk_get_sys_time(text, &valid), 0);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(valid, 0);
    std::int8_t corr = 0;
    char date[11];
    ASSERT_EQ(clk_get_leap_sec_corr(&corr, date), 0);
    EXPECT_EQ(corr, -1);
    EXPECT_STREQ(date, c.leap_day);
  }
}

// A null text output is skipped and the call still succeeds; the other output is still written,
// here 0 over the preset 5.
TEST_F(ClockTest, OptionalOutputs) {
  fakes::TodState s;
  s.time_valid = 1;
  todd_.set_state(s);
  std::uint8_t valid = 0;
  EXPECT_EQ(clk_get_sys_time(nullptr, &valid), 0);
  EXPECT_EQ(valid, 1);
  std::int8_t corr = 5;
  EXPECT_EQ(clk_get_leap_sec_corr(&corr, nullptr), 0);
  EXPECT_EQ(corr, 0);
}

TEST_F(ClockTest, ShortOrMissingRepliesFail) {
  struct Getter {
    std::uint8_t cmd;
    std::size_t reply_size;
    std::function<int()> call;
  };
  // The getters share these outputs. The presets differ from the 0x55 reply bytes, so a value
  // taken from a failed reply would show in the checks after the loop.
  std::uint32_t u32 = 0xAAAAAAAA;
  std::uint8_t u8a = 0xAA;
  std::uint8_t u8b = 0xAA;
  std::int8_t i8 = 0x2A;
  char text[20] = "untouched";
  const std::vector<Getter> getters = {
      {0, 4, [&] { return clk_get_tod_source(&u32); }},     {2, 8, [&] { return clk_get_sys_time(text, &u8a); }},
      {5, 4, [&] { return clk_get_leap_sec(&u8a, &u8b); }}, {7, 8, [&] { return clk_get_leap_sec_corr(&i8, text); }},
      {11, 6, [&] { return clk_get_holdover_time(&u32); }},
  };
  for (const Getter& g : getters) {
    SCOPED_TRACE(static_cast<int>(g.cmd));
    // One byte short, and no answer at all (the daemon closes).
    for (std::size_t size : {g.reply_size - 1, std::size_t{0}}) {
      todd_.set_reply(g.cmd, Bytes(size, 0x55));
      EXPECT_EQ(g.call(), -1);
      EXPECT_EQ(take_logs(), std::vector<std::string>{"Failed to receive packet from todd\n"});
    }
    todd_.clear_replies();
  }
  EXPECT_EQ(u32, 0xAAAAAAAAu);
  EXPECT_EQ(u8a, 0xAA);
  EXPECT_EQ(u8b, 0xAA);
  EXPECT_EQ(i8, 0x2A);
  EXPECT_STREQ(text, "untouched");
}

TEST_F(ClockTest, NoDaemon) {
  todd_.stop();
  // With the socket file gone too, connecting has nothing to reach. TearDown stops the daemon a
  // second time, which stop() must bear.
  std::filesystem::remove(plat::card_path("/tmp/.todd"));
  EXPECT_EQ(clk_get_socket(), -1);
  EXPECT_EQ(take_logs(), std::vector<std::string>{"Failed to connect to todd socket\n"});
  std::uint32_t holdover = 7;
  EXPECT_EQ(clk_get_holdover_time(&holdover), -1);
  EXPECT_EQ(holdover, 7u);
  EXPECT_EQ(clk_req_time_sync(), -1);
  EXPECT_EQ(take_logs(),
            (std::vector<std::string>{"Failed to connect to todd socket\n", "Failed to connect to todd socket\n"}));
}

TEST_F(ClockTest, SocketIsConnectedToTheDaemon) {
  int fd = clk_get_socket();
  ASSERT_GE(fd, 0);
  const std::uint8_t msg[2] = {9, 2};
  // Not fatal, so that the descriptor, which the caller owns, is closed even when the write fails.
  EXPECT_EQ(::write(fd, msg, 2), 2);
  ::close(fd);
  ASSERT_TRUE(todd_.wait_messages(1, 5000));
  EXPECT_EQ(todd_.messages().front(), (Bytes{9, 2}));
}

}  // namespace
