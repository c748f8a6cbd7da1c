/*
 * Converts between the 48-byte answer and NtpAnswer, and prints an answer as a result line. The
 * Compact form writes the raw words in hexadecimal; the RAWSTATS form derives the day, the time of
 * day and Unix times from them. The functions keep no state between calls.
 */
#include "ntp/probe_lines.h"

#include <cstdio>

#include "ntp/service_state.h"
#include "platform/codec.h"

namespace ntp {

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
// Modified Julian Day of 1900-01-01, the NTP epoch.
constexpr std::uint32_t kMjdOfNtpEpoch = 15020;
// A fraction of 2^32 over this gives milliseconds (rounded down).
constexpr std::uint32_t kFractionPerMillisecond = 4294967;
// Fractions count in units of 1/2^32 second, so 0x80000000 becomes 0.5.
constexpr double kFractionScale = 4294967296.0;

// An NTP timestamp as Unix time: the seconds moved to 1970 (modulo 2^32) and the fraction.
double unixTime(const NtpTimestamp& t) {
  const std::uint32_t seconds = t.seconds - kNtpUnixOffset;
  return static_cast<double>(seconds) + static_cast<double>(t.fraction) / kFractionScale;
}

}  // namespace

bool decodeNtpAnswer(std::span<const std::uint8_t> in, NtpAnswer& out) {
  plat::BeReader r(in);
  NtpAnswer a;
  std::uint8_t first = 0;
  // The reads cover 1 + 23 + 6 x 4 = 48 bytes and stop at the first that fails; bytes after them
  // are ignored. They fill a local answer, so a short datagram leaves out as it was.
  if (!r.u8(first) || !r.skip(kNtpAnswerTimestampsOffset - 1) || !r.u32(a.originate.seconds) ||
      !r.u32(a.originate.fraction) || !r.u32(a.receive.seconds) || !r.u32(a.receive.fraction) ||
      !r.u32(a.transmit.seconds) || !r.u32(a.transmit.fraction)) {
    return false;
  }
  a.mode = first & kNtpModeBits;
  out = a;
  return true;
}

void encodeNtpAnswer(const NtpAnswer& answer, std::span<std::uint8_t, kNtpAnswerMinBytes> out) {
  plat::BeWriter w(out);
  // The mask keeps a mode above 7 out of the version bits; mode 4 gives 0x24.
  w.u8(static_cast<std::uint8_t>(kNtpVersion4Bits | (answer.mode & kNtpModeBits)))
      .zeros(kNtpAnswerTimestampsOffset - 1)
      .u32(answer.originate.seconds)
      .u32(answer.originate.fraction)
      .u32(answer.receive.seconds)
      .u32(answer.receive.fraction)
      .u32(answer.transmit.seconds)
      .u32(answer.transmit.fraction);
}

std::string formatCompactLine(const NtpAnswer& a, const KernelRxTime& rx) {
  // The line has a fixed length: N, eight times a comma and eight digits, and the newline make 74
  // characters, 75 with the NUL.
  char line[96];
  std::snprintf(line, sizeof line, "N,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X\n", a.originate.seconds,
                a.originate.fraction, a.receive.seconds, a.receive.fraction, a.transmit.seconds, a.transmit.fraction,
                rx.seconds, rx.microseconds);
  return line;
}

std::string formatRawstatsLine(const NtpAnswer& a, const KernelRxTime& rx, std::string_view serverText,
                               std::string_view ownText) {
  // Seconds 2208988800 (1970-01-01) are 25567 whole days, which gives day 40587.
  const int mjd = static_cast<int>(a.originate.seconds / kSecondsPerDay + kMjdOfNtpEpoch);
  const unsigned secondOfDay = a.originate.seconds % kSecondsPerDay;
  const unsigned milliseconds = a.originate.fraction / kFractionPerMillisecond;
  const double t4 = static_cast<double>(rx.seconds) + static_cast<double>(rx.microseconds) / 1000000.0;
  // A string_view need not end in a NUL, which %s relies on, hence the copies.
  const std::string server(serverText);
  const std::string own(ownText);
  // This first pass only measures: it returns the length without the NUL. Format and arguments
  // must stay the same as in the second pass, or the line is cut or padded.
  const int n =
      std::snprintf(nullptr, 0, "%d %u.%03u %s %s %.09f %.09f %.09f %.09f\n", mjd, secondOfDay, milliseconds,
                    server.c_str(), own.c_str(), unixTime(a.originate), unixTime(a.receive), unixTime(a.transmit), t4);
  std::string line(static_cast<std::size_t>(n), '\0');
  // The extra byte is the string's own terminator, where snprintf puts its NUL; without it the
  // final newline would be lost.
  std::snprintf(line.data(), line.size() + 1, "%d %u.%03u %s %s %.09f %.09f %.09f %.09f\n", mjd, secondOfDay,
                milliseconds, server.c_str(), own.c_str(), unixTime(a.originate), unixTime(a.receive),
                unixTime(a.transmit), t4);
  return line;
}

}  // namespace ntp
