/*
 * Pins the byte layout of an NTP answer and the exact text of the two line formats made from it.
 * One sample answer serves as raw bytes and as a decoded value, so decoding, encoding and
 * formatting are all held to the same numbers. The format cases add the edges: a day's last
 * second, the 2036 era wrap and a missing kernel time.
 */
#include "ntp/probe_lines.h"

#include <gtest/gtest.h>

#include <array>

#include "kit/hex.h"

namespace ntp {
namespace {

// 2024-01-01 00:00:00 UTC in NTP seconds, and in Unix seconds.
constexpr std::uint32_t kNewYearNtp = 3913056000u;
constexpr std::uint32_t kNewYearUnix = 1704067200u;

// An answer: originate 2024-01-01 00:00:00.5, received 2^-12 s later by the server, sent back
// 2^-14 s after that (the bytes before the originate are its header).
const char* const kAnswerHex =
    "24 01 00 E7  00 00 00 00  00 00 00 10  7F 7F 01 00  E9 3C 7E FF 00 00 00 00"
    "E9 3C 7F 00 80 00 00 00  E9 3C 7F 00 80 10 00 00  E9 3C 7F 00 80 14 00 00";
const NtpAnswer kAnswer{{kNewYearNtp, 0x80000000u}, {kNewYearNtp, 0x80100000u}, {kNewYearNtp, 0x80140000u}};

// The sample is 48 bytes, and the timestamps are its last 24: three pairs of big-endian seconds
// and fraction.
TEST(ProbeLines, AnswerTimestampsAreTheSixWordsAfterTheHeader) {
  const std::vector<std::uint8_t> bytes = kit::hex_bytes(kAnswerHex);
  ASSERT_EQ(bytes.size(), kNtpAnswerMinBytes);
  NtpAnswer decoded;
  ASSERT_TRUE(decodeNtpAnswer(bytes, decoded));
  EXPECT_EQ(decoded.originate, kAnswer.originate);
  EXPECT_EQ(decoded.receive, kAnswer.receive);
  EXPECT_EQ(decoded.transmit, kAnswer.transmit);

  // Only the bytes from kNtpAnswerTimestampsOffset on are compared, so the header that
  // encodeNtpAnswer writes need not match the sample's.
  std::array<std::uint8_t, kNtpAnswerMinBytes> encoded{};
  encodeNtpAnswer(kAnswer, encoded);
  EXPECT_TRUE(std::equal(encoded.begin() + kNtpAnswerTimestampsOffset, encoded.end(),
                         bytes.begin() + kNtpAnswerTimestampsOffset));

  // One byte short of the transmit fraction: no answer, and nothing written.
  NtpAnswer untouched{{1, 2}, {3, 4}, {5, 6}};
  EXPECT_FALSE(decodeNtpAnswer(std::span(bytes).first(kNtpAnswerMinBytes - 1), untouched));
  EXPECT_EQ(untouched.originate, (NtpTimestamp{1, 2}));
  EXPECT_EQ(untouched.transmit, (NtpTimestamp{5, 6}));
}

TEST(ProbeLines, CompactAndRawstatsLines) {
  const KernelRxTime rx{kNewYearUnix, 250000};
  struct Case {
    const char* what;
    NtpAnswer answer;
    KernelRxTime rx;
    bool compact;
    const char* line;
  };
  // The day number follows from the originate time: 1704067200 / 86400 = 19723 days since 1970,
  // plus 40587 gives MJD 60310. One second earlier is second 86399 of day 60309. Fraction
  // 0xFFF00000 is 0.999755859375 s, hence 999 ms. After the wrap, NTP second 16 gives 16 -
  // 2208988800 + 2^32 = 2085978512 in Unix time, while the day restarts at 15020, the MJD of
  // 1900-01-01.
  const Case cases[] = {
      {"Compact: the kernel time 1704067200 s 250000 us is 65920080 and 0003D090", kAnswer, rx, true,
       "N,E93C7F00,80000000,E93C7F00,80100000,E93C7F00,80140000,65920080,0003D090\n"},
      {"RAWSTATS: MJD 60310, second 0, 500 ms; T1 to T4 as Unix times", kAnswer, rx, false,
       "60310 0.500 fd00::999 fd00::111 1704067200.500000000 1704067200.500244141 1704067200.500305176 "
       "1704067200.250000000\n"},
      {"RAWSTATS: milliseconds rounded down, the last second of a day",
       {{kNewYearNtp - 1, 0xFFF00000u}, {kNewYearNtp, 0}, {kNewYearNtp, 0}},
       {kNewYearUnix, 500000},
       false,
       "60309 86399.999 fd00::999 fd00::111 1704067199.999755859 1704067200.000000000 1704067200.000000000 "
       "1704067200.500000000\n"},
      {"RAWSTATS: after the NTP era wraps (2036) the Unix seconds carry on modulo 2^32",
       {{16, 0}, {16, 0}, {16, 0}},
       {},
       false,
       "15020 16.000 fd00::999 fd00::111 2085978512.000000000 2085978512.000000000 2085978512.000000000 "
       "0.000000000\n"},
      {"Compact: an answer without a kernel time",
       kAnswer,
       {},
       true,
       "N,E93C7F00,80000000,E93C7F00,80100000,E93C7F00,80140000,00000000,00000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The compact line carries no addresses, so only the RAWSTATS formatter is given the two
    // texts.
    EXPECT_EQ(c.compact ? formatCompactLine(c.answer, c.rx)
                        : formatRawstatsLine(c.answer, c.rx, "fd00::999", "fd00::111"),
              c.line);
  }
}

}  // namespace
}  // namespace ntp
