/*
 * Checks the countdown timers and the timestamp records against fixed expectations. The timer
 * cases are small scripts: each step calls one timer function, and the digits after the ticks
 * build the expected string that the real tick results are compared with. The timestamp tests
 * build records through one helper, then change a single field or feed a hand-made header to see
 * which fields count and which stay untouched.
 */
#include "ptpstack/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ptpstack/timestamp.h"

namespace {

// A script of timer steps: 's' start, 'p' stop, 't' tick (expects '0' or '1' after it),
// 'T' followed by a digit: setTimeout to that value.
struct TimerCase {
  const char* name;
  std::uint32_t timeout;
  std::uint8_t oneShot;
  const char* script;
};

TEST(TimerTest, TickSequences) {
  // In the re-arm case the first tick takes 5 to 4, then T2 sets the count to 2 without stopping
  // the timer. The next ticks leave 1 and 0, so the second one expires and reloads 2, not 5.
  const TimerCase cases[] = {
      {"one-shot 3 expires on the third tick, then stays stopped", 3, 1, "st0t0t1t0t0"},
      {"periodic 2", 2, 0, "st0t1t0t1t0t1"},
      {"periodic 0 expires on every tick", 0, 0, "st1t1t1"},
      {"one-shot 0 expires on the first tick", 0, 1, "st1t0"},
      {"not started", 2, 0, "t0t0t0"},
      {"re-arm while running: new timeout counts from now", 5, 0, "st0t0T2t0t1t0t1"},
      {"setTimeout leaves a stopped timer stopped", 5, 1, "T2t0t0s t0t1"},
      {"restart reloads", 3, 1, "st0t0st0t0t1"},
      {"stop keeps the count, start reloads it", 3, 0, "st0pt0t0st0t0t1"},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    PTP2_Timer_T timer;
    PTP2_Timer_T_init(&timer, c.timeout, c.oneShot);
    std::string got;
    std::string want;
    // The 't' and 'T' steps also consume the character after them, so a script must not end in a
    // bare 't' or 'T': the loop would run past the terminator.
    for (const char* p = c.script; *p != '\0'; ++p) {
      switch (*p) {
        case 's':
          PTP2_Timer_T_start(&timer);
          break;
        case 'p':
          PTP2_Timer_T_stop(&timer);
          break;
        case 'T':
          ++p;
          // One character is the whole argument, so a script can only set timeouts from 0 to 9.
          PTP2_Timer_T_setTimeout(&timer, static_cast<std::uint32_t>(*p - '0'));
          break;
        case 't':
          ++p;
          want += *p;
          got += PTP2_Timer_T_tick(&timer) ? '1' : '0';
          break;
        // A space, as in "s t0t1", lands here and only separates steps.
        default:
          break;
      }
    }
    EXPECT_EQ(got, want);
  }
}

TEST(TimerTest, StopKeepsRemainingAndCleanStops) {
  PTP2_Timer_T timer;
  PTP2_Timer_T_init(&timer, 5, 0);
  EXPECT_EQ(timer.running, 0);
  EXPECT_EQ(timer.divisor, 1u);
  EXPECT_EQ(timer.normalizedTimeout, 5u);
  PTP2_Timer_T_start(&timer);
  PTP2_Timer_T_tick(&timer);
  PTP2_Timer_T_tick(&timer);
  PTP2_Timer_T_stop(&timer);
  // Two ticks took 5 down to 3, and stop leaves the count where it was.
  EXPECT_EQ(timer.remaining, 3u);
  PTP2_Timer_T_start(&timer);
  EXPECT_EQ(timer.remaining, 5u);
  PTP2_Timer_T_clean(&timer);
  EXPECT_EQ(timer.running, 0);
}

// Clock identity octets 0 to 6 are 0x10 to 0x16 and the caller picks the last; time and aging keep
// the values init gave them.
PTP2_Timestamp_T record(std::uint8_t lastIdOctet, std::uint16_t port, std::uint16_t seq, std::uint16_t local) {
  PTP2_Timestamp_T ts;
  PTP2_Timestamp_T_init(&ts);
  for (std::uint8_t i = 0; i < 8; ++i) {
    ts.sourceClockIdentity[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  ts.sourceClockIdentity[7] = lastIdOctet;
  ts.sourcePortNumber = port;
  ts.sequenceId = seq;
  ts.localPort = local;
  return ts;
}

TEST(TimestampTest, MatchComparesIdentityOnly) {
  const PTP2_Timestamp_T base = record(0x77, 1, 100, 1);
  struct Case {
    const char* name;
    PTP2_Timestamp_T other;
    int want;
  };
  PTP2_Timestamp_T time_differs = base;
  time_differs.time = PTP2_Time_T{5, 6, 0};
  time_differs.aging = 3;
  const Case cases[] = {
      {"same", base, 1},
      {"only time and aging differ", time_differs, 1},
      {"last clock identity octet", record(0x78, 1, 100, 1), 0},
      {"source port", record(0x77, 2, 100, 1), 0},
      {"sequence id", record(0x77, 1, 101, 1), 0},
      {"local port", record(0x77, 1, 100, 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PTP2_Timestamp_T_match(&base, &c.other), c.want);
    // Swapped arguments must give the same answer.
    EXPECT_EQ(PTP2_Timestamp_T_match(&c.other, &base), c.want);
  }
}

TEST(TimestampTest, SetFromHeaderReadsTheBigEndianIdentity) {
  // The 0xEE filler would show up in a field that was read from the wrong offset.
  std::vector<std::uint8_t> header(44, 0xEE);
  // Laid out as in the header from byte 20: eight clock identity octets, port 0x0005, then
  // sequence id 0x0102, which is 1 * 256 + 2 = 258.
  const std::uint8_t identity[12] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00, 0x05, 0x01, 0x02};
  std::copy(identity, identity + 12, header.begin() + 20);
  PTP2_Timestamp_T ts;
  PTP2_Timestamp_T_init(&ts);
  ts.time = PTP2_Time_T{9, 8, 1};
  ts.aging = 4;
  ASSERT_EQ(PTP2_Timestamp_T_setFromHeader(&ts, header, 1), 1);
  const std::uint8_t want_id[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(std::memcmp(ts.sourceClockIdentity, want_id, 8), 0);
  EXPECT_EQ(ts.sourcePortNumber, 5);
  EXPECT_EQ(ts.sequenceId, 258);
  EXPECT_EQ(ts.localPort, 1);
  EXPECT_EQ(ts.time.seconds, 9u);  // untouched
  EXPECT_EQ(ts.aging, 4);

  // A header that ends before the sequence id is not read.
  PTP2_Timestamp_T short_ts = record(1, 2, 3, 4);
  // 31 bytes cut the sequence id (bytes 30 and 31) in half, so the call must fail before it stores
  // even the local port 9.
  EXPECT_EQ(PTP2_Timestamp_T_setFromHeader(&short_ts, std::span(header).first(31), 9), 0);
  EXPECT_EQ(short_ts.localPort, 4);
  EXPECT_EQ(short_ts.sequenceId, 3);
}

TEST(TimestampTest, NewCopyPrint) {
  PTP2_Timestamp_T* ts = PTP2_Timestamp_T_new();
  ASSERT_NE(ts, nullptr);
  // new hands out a record that init has already filled, so the defaults are visible here.
  EXPECT_EQ(ts->aging, 10);
  EXPECT_EQ(ts->time.positive, 1);
  PTP2_Timestamp_T src = record(0x0A, 5, 258, 1);
  src.time = PTP2_Time_T{12, 34, 1};
  src.aging = 7;
  PTP2_Timestamp_T_copy(ts, &src);
  EXPECT_EQ(PTP2_Timestamp_T_match(ts, &src), 1);
  EXPECT_EQ(ts->aging, 7);
  ::testing::internal::CaptureStdout();
  // print writes through printf, so its text can only be checked by capturing stdout.
  PTP2_Timestamp_T_print(ts);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** Timestamp ***\n{\n Source port identity:\n  Clock identity:   10 11 12 13 14 15 16 A\n"
            "  Port number: 5\n Sequence ID: 258\n Port number: 1\n Time: sec: 12 nsec: 000000034\n"
            " Aging: 7\n}\n");
  PTP2_Timestamp_T_free(ts);
  PTP2_Timestamp_T_free(nullptr);
}

}  // namespace
