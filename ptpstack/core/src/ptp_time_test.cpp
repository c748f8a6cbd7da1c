/*
 * Checks the time arithmetic, comparisons and conversions, mostly with tables of inputs and exact
 * expected results. Values are compared as text that includes the sign, so +0 and -0 count as
 * different. The arithmetic tables also capture standard output around each call, since clamping
 * and bad divisors are reported there and not by a return value. The debug mask is global state,
 * so tests that depend on it set it themselves.
 */
#include "ptpstack/ptp_time.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ptpstack/debug.h"

namespace {

constexpr std::uint64_t kMaxS = PTP2_TIME_MAX_SECONDS;
constexpr std::uint32_t kMaxNs = 999999999;

// Shorthands for a positive and a negative time; both take the magnitude, so N(0, 5) is minus 5
// ns.
PTP2_Time_T P(std::uint64_t s, std::uint32_t ns) { return PTP2_Time_T{s, ns, 1}; }
PTP2_Time_T N(std::uint64_t s, std::uint32_t ns) { return PTP2_Time_T{s, ns, 0}; }

// Nanoseconds are printed without padding: P(2, 5) reads "+2s5ns".
std::string show(const PTP2_Time_T& t) {
  return (t.positive ? "+" : "-") + std::to_string(t.seconds) + "s" + std::to_string(t.nanoseconds) + "ns";
}

void expect_time(const PTP2_Time_T& got, const PTP2_Time_T& want) { EXPECT_EQ(show(got), show(want)); }

enum class Op { kAdd, kSub };

struct ArithCase {
  const char* name;
  Op op;
  // The inputs are the operands in order: kSub means a - b.
  PTP2_Time_T a, b, want;
  const char* report;  // expected debug output ("" for none)
};

TEST(PtpTimeTest, AddAndSubtract) {
  // The oversized rows differ for a reason. P(kMaxS + 1, 0) plus zero is already at the 2^48
  // limit, while the row with N(0, 5) needs kMaxS + 2: taking off 5 ns borrows one second, and
  // what is left still has to reach 2^48 to be clamped. The dn rows cover the branches of the
  // magnitude subtraction, where dn is the difference of the nanosecond parts.
  const ArithCase cases[] = {
      {"carry into seconds", Op::kAdd, P(1, 999999999), P(0, 1), P(2, 0), ""},
      {"two negatives", Op::kAdd, N(1, 500000000), N(0, 600000000), N(2, 100000000), ""},
      {"positive plus larger negative", Op::kAdd, P(1, 0), N(2, 500000000), N(1, 500000000), ""},
      {"negative plus larger positive", Op::kAdd, N(1, 0), P(2, 500000000), P(1, 500000000), ""},
      {"minus zero plus minus zero keeps the sign", Op::kAdd, N(0, 0), N(0, 0), N(0, 0), ""},
      {"positive saturation", Op::kAdd, P(kMaxS, kMaxNs), P(0, 1), P(kMaxS, kMaxNs), "TIME: Overflow in addition\n"},
      {"negative saturation keeps the sign", Op::kAdd, N(kMaxS, 0), N(1, 0), N(kMaxS, kMaxNs),
       "TIME: Overflow in addition\n"},
      {"oversized input reported then saturated", Op::kAdd, P(kMaxS + 1, 0), P(0, 0), P(kMaxS, kMaxNs),
       "TIME: in_1 too large in addition routine\nTIME: Overflow in addition\n"},
      {"oversized second input", Op::kAdd, N(0, 5), P(kMaxS + 2, 0), P(kMaxS, kMaxNs),
       "TIME: in_2 too large in addition routine\nTIME: Overflow in addition\n"},
      {"equal values give +0", Op::kSub, P(5, 0), P(5, 0), P(0, 0), ""},
      {"dn<0, equal seconds", Op::kSub, P(5, 100), P(5, 200), N(0, 100), ""},
      {"dn>0, b larger", Op::kSub, P(5, 100), P(6, 50), N(0, 999999950), ""},
      {"dn<0, a larger", Op::kSub, P(6, 50), P(5, 100), P(0, 999999950), ""},
      {"dn>0, a larger", Op::kSub, P(7, 300), P(5, 100), P(2, 200), ""},
      {"dn=0, b larger", Op::kSub, P(3, 100), P(5, 100), N(2, 0), ""},
      {"dn<0, b larger", Op::kSub, P(3, 100), P(5, 200), N(2, 100), ""},
      {"both negative", Op::kSub, N(5, 0), N(2, 0), N(3, 0), ""},
      {"negative minus positive", Op::kSub, N(1, 500000000), P(0, 600000000), N(2, 100000000), ""},
      {"positive minus negative", Op::kSub, P(1, 500000000), N(0, 600000000), P(2, 100000000), ""},
      {"positive minus negative saturates", Op::kSub, P(kMaxS, 0), N(1, 0), P(kMaxS, kMaxNs),
       "TIME: Overflow in addition\n"},
  };
  for (const ArithCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts just before the operation and is read right after it, so a report can only
    // come from this case; an unexpected message fails the rows with an empty report.
    PTP2_Time_T out{};
    ::testing::internal::CaptureStdout();
    if (c.op == Op::kAdd) {
      PTP2_Time_T_add(&out, &c.a, &c.b);
    } else {
      PTP2_Time_T_subtract(&out, &c.a, &c.b);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.report);
    expect_time(out, c.want);
  }
}

// The output is written over the first operand, then over the second. An implementation that
// stored its seconds before reading all inputs would give a wrong result here.
TEST(PtpTimeTest, OutputMayAliasAnInput) {
  PTP2_Time_T a = P(5, 100);
  PTP2_Time_T b = P(6, 50);
  PTP2_Time_T_subtract(&a, &a, &b);
  expect_time(a, N(0, 999999950));
  a = P(5, 100);
  PTP2_Time_T_subtract(&b, &a, &b);
  expect_time(b, N(0, 999999950));
  a = N(1, 0);
  b = P(3, 0);
  PTP2_Time_T_add(&b, &a, &b);
  expect_time(b, P(2, 0));
}

TEST(PtpTimeTest, MultiplyAndDivide) {
  struct Case {
    const char* name;
    bool divide;
    PTP2_Time_T t;
    std::uint32_t k;
    PTP2_Time_T want;
    const char* report;
  };
  // With the mask at 0 the precision message stays silent, which is why the last row expects no
  // report, while the overflow and zero-division errors are still expected.
  PTP2_Debug_setMask(0);  // the precision report is only printed when enabled
  // Three rows probe the upper edge. (kMaxS - 1) seconds times 1 passes through unchanged; kMaxS
  // times 1 is clamped; and (kMaxS - 1) / 2 seconds with 600000000 ns, doubled, gives kMaxS - 1
  // plus a carry of 1, which lands on kMaxS and is clamped as well. Dividing 5 s by 2000000000
  // gives 0, because one second's share truncates to 0 ns.
  const Case cases[] = {
      {"times zero gives +0", false, N(3, 7), 0, P(0, 0), ""},
      {"nanoseconds carry", false, P(1, 600000000), 3, P(4, 800000000), ""},
      {"sign kept", false, N(1, 600000000), 3, N(4, 800000000), ""},
      {"seconds overflow", false, P(1ull << 47, 0), 2, P(kMaxS, kMaxNs), "TIME: Overflow in multiplication\n"},
      {"just below the limit", false, P(kMaxS - 1, 500000000), 1, P(kMaxS - 1, 500000000), ""},
      {"landing exactly on 2^48-1 seconds saturates", false, P(kMaxS, 0), 1, P(kMaxS, kMaxNs),
       "TIME: Overflow in multiplication\n"},
      {"carry to 2^48-1 saturates", false, N((kMaxS - 1) / 2, 600000000), 2, N(kMaxS, kMaxNs),
       "TIME: Overflow in multiplication\n"},
      {"huge factor", false, P(1ull << 40, 0), 0xFFFFFFFFu, P(kMaxS, kMaxNs), "TIME: Overflow in multiplication\n"},
      {"half", true, P(7, 0), 2, P(3, 500000000), ""},
      {"share of a second truncates", true, P(10, 0), 7, P(1, 428571426), ""},
      {"nanoseconds divided", true, P(0, 999999999), 3, P(0, 333333333), ""},
      {"negative keeps sign", true, N(7, 0), 2, N(3, 500000000), ""},
      {"by zero unchanged", true, N(4, 5), 0, N(4, 5), "TIME: 0 division\n"},
      {"divisor above 1e9 loses the remainder", true, P(5, 0), 2000000000u, P(0, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PTP2_Time_T t = c.t;
    ::testing::internal::CaptureStdout();
    if (c.divide) {
      PTP2_Time_T_divide(&t, c.k);
    } else {
      PTP2_Time_T_multiply(&t, c.k);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.report);
    expect_time(t, c.want);
  }
}

TEST(PtpTimeTest, DivisionPrecisionReportFollowsTheMask) {
  // The mask value equals the info level combined with the general area, the pair that the
  // precision message is reported under.
  PTP2_Debug_setMask(0x40000020);
  PTP2_Time_T t = P(5, 0);
  ::testing::internal::CaptureStdout();
  PTP2_Time_T_divide(&t, 2000000000u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "TIME: Bad precision because div is bigger than 1000000000\n");
  // Puts the mask back to 0, so that later tests don't print the precision message.
  PTP2_Debug_setMask(0);
}

TEST(PtpTimeTest, IsGreater) {
  struct Case {
    PTP2_Time_T a, b;
    int want;
  };
  // The mixed-sign rows matter most: +0 and -0 are not greater than each other in either order,
  // yet +0 is greater than -1 ns.
  const Case cases[] = {
      {P(0, 0), N(0, 0), 0}, {N(0, 0), P(0, 0), 0}, {N(1, 0), N(2, 0), 1}, {N(2, 0), N(1, 0), 0},
      {N(1, 5), N(1, 6), 1}, {P(1, 6), P(1, 5), 1}, {P(1, 5), P(1, 5), 0}, {P(2, 0), P(1, 999999999), 1},
      {P(0, 1), N(5, 0), 1}, {N(0, 1), P(0, 0), 0}, {P(0, 0), N(0, 1), 1}, {N(0, 0), N(0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.a) + " > " + show(c.b));
    EXPECT_EQ(PTP2_Time_T_isGreater(&c.a, &c.b), c.want);
  }
}

TEST(PtpTimeTest, TimeIntervalConversions) {
  struct To {
    PTP2_Time_T t;
    std::int64_t want;
  };
  // One nanosecond is 65536 units. 140737 s 488355327 ns is the largest magnitude converted
  // exactly; one nanosecond more is clamped to INT64_MAX or, when negative, to INT64_MIN.
  const To to_cases[] = {
      {P(0, 1), 65536},
      {N(0, 1), -65536},
      {N(0, 0), 0},
      {P(140737, 488355327), 9223372036854710272LL},
      {P(140737, 488355328), INT64_MAX},
      {P(140738, 0), INT64_MAX},
      {N(140737, 488355328), INT64_MIN},
      {N(200000, 0), INT64_MIN},
      {P(1, 500000000), 1500000000LL * 65536},
  };
  for (const To& c : to_cases) {
    SCOPED_TRACE(show(c.t));
    std::int64_t x = 0;
    PTP2_Time_T_toTimeInterval(&c.t, &x);
    EXPECT_EQ(x, c.want);
  }
  struct From {
    std::int64_t x;
    PTP2_Time_T want;
  };
  // Converting back truncates toward zero: 65535 units is just under 1 ns and gives 0, and -98304
  // gives -1 ns. INT64_MIN has a magnitude of 2^63 units, one nanosecond more than INT64_MAX
  // yields.
  const From from_cases[] = {
      {65535, P(0, 0)},
      {65536, P(0, 1)},
      {-98304, N(0, 1)},
      {INT64_MIN, N(140737, 488355328)},
      {INT64_MAX, P(140737, 488355327)},
      {3000000001LL * 65536 + 7, P(3, 1)},
  };
  for (const From& c : from_cases) {
    SCOPED_TRACE(c.x);
    // Starts from an unrelated value so that a field the conversion forgot to write would show.
    PTP2_Time_T t = P(9, 9);
    PTP2_Time_T_fromTimeInterval(&t, &c.x);
    expect_time(t, c.want);
  }
}

TEST(PtpTimeTest, RoundingToSeconds) {
  struct Case {
    PTP2_Time_T t;
    std::int64_t want;
  };
  // Both sides of the half-second edge are tried for each sign: 499999999 ns rounds down in
  // magnitude, 500000000 ns rounds up.
  const Case cases[] = {
      {P(2, 499999999), 2}, {P(2, 500000000), 3}, {N(2, 500000000), -3}, {N(2, 499999999), -2}, {N(0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.t));
    EXPECT_EQ(PTP2_Time_T_toSeconds(&c.t), c.want);
  }
}

TEST(PtpTimeTest, TimestampWireForm) {
  std::array<std::uint8_t, 10> buf{};
  // Each byte of the value is different, so a swapped or shifted byte shows up. The time is
  // negative, but the wire form has no place for the sign.
  PTP2_Time_T t = N(0x123456789ABCull, 0x01020304);
  PTP2_Time_T_toTimestamp(&t, buf);
  const std::array<std::uint8_t, 10> want = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(buf, want);

  // Seconds above 48 bits are not written; reading back gives a positive value.
  t = P(0xFFFF000000000005ull, 7);
  PTP2_Time_T_toTimestamp(&t, buf);
  // Preset to a negative time, so the check below also proves that reading sets the sign to
  // positive.
  PTP2_Time_T back = N(1, 1);
  PTP2_Time_T_fromTimestamp(&back, buf);
  expect_time(back, P(5, 7));

  // All 48 seconds bits are set, and 0x3B9AC9FF is 999999999, the largest valid nanosecond part.
  const std::array<std::uint8_t, 10> max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3B, 0x9A, 0xC9, 0xFF};
  PTP2_Time_T_fromTimestamp(&back, max);
  expect_time(back, P(kMaxS, kMaxNs));
}

TEST(PtpTimeTest, PrintForms) {
  struct Case {
    PTP2_Time_T t;
    const char* want;
  };
  // The -0 row shows that a negative time below one second still prints its minus sign, and the
  // first row that nanoseconds are padded to nine digits.
  const Case cases[] = {
      {P(12, 5), "sec: 12 nsec: 000000005\n"},
      {N(0, 999999950), "sec: -0 nsec: 999999950\n"},
      {P(kMaxS, kMaxNs), "sec: 281474976710655 nsec: 999999999\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    PTP2_Time_T_print(&c.t);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

}  // namespace
