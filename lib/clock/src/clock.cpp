// Client side of the time-of-day daemon: one message per connection and, for the getters, one
// reply, laid out in korv_clock_wire.h. The reply's own first two bytes are not looked at: the
// daemon's length byte need not match what it sends.
#include "korv_clock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "korv_clock_wire.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

constexpr const char* kToddPath = "/tmp/.todd";
// The tries follow one another with no pause, so this bounds the attempts, not the time spent
// waiting for a daemon that is still starting.
constexpr int kConnectTries = 100;
constexpr std::uint32_t kMaxTodSource = 4;

using namespace todd_wire;

constexpr std::size_t kSysTimeText = 20;   // "YYYY-MM-DD hh:mm:ss" and the NUL
constexpr std::size_t kLeapDateText = 11;  // "YYYY-MM-DD" at most, and the NUL

struct Date {
  long long year;
  unsigned month;
  unsigned day;
};

// Gregorian date of a day count since 1970-01-01 (proleptic calendar, any sign).
Date civil_from_days(long long z) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of its
  // year and the month arithmetic needs no leap test. Day 0 (1970-01-01) becomes 719468: era 4,
  // day 135080 of the era, year 369 of the era, day 306 of that year, month index 10, which comes
  // out as 1 January 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes negative counts round
  // down, so doe stays within 0 to 146096.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives a year of 0 to 399.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March = 0; five months in a row from March span 153 days, which gives the
  // 153 and 5 here and in the next line.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Copies a text into a caller's buffer of out_size bytes, cut to fit, always terminated.
void copy_text(char* out, std::size_t out_size, const char* in) {
  // out_size must be at least 1, because 0 would wrap around in the subtraction. Stopping at
  // out_size - 1 leaves room for the NUL.
  std::size_t n = strnlen(in, out_size - 1);
  std::memcpy(out, in, n);
  out[n] = '\0';
}

// Rounds toward minus infinity, where plain division rounds toward zero: -1 / 86400 is 0 with
// remainder -1, and the differing signs bring it to -1, the day before 1970.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Sends msg on a fresh connection and, when reply is not empty, reads it with one receive.
int tod_call(std::span<const std::uint8_t> msg, std::span<std::uint8_t> reply) {
  plat::UniqueFd fd(clk_get_socket());
  if (!fd) {
    return -1;
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; otherwise SIGPIPE
    // could end the calling process.
    sent = ::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(msg.size())) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to send packet to todd\n");
    return -1;
  }
  if (reply.empty()) {
    return 0;
  }
  ssize_t got;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  // Also covers 0, the daemon closing without an answer. The decoders therefore get only
  // full-length replies.
  if (got < static_cast<ssize_t>(reply.size())) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to receive packet from todd\n");
    return -1;
  }
  return 0;
}

// A query and its reply of reply_size bytes (the reply's span then holds them).
int tod_get(Command cmd, std::size_t reply_size, std::array<std::uint8_t, kMaxReplySize>& buf,
            std::span<const std::uint8_t>& reply) {
  std::array<std::uint8_t, kQuerySize> msg{};
  // The view points into the caller's buf, so buf must outlive reply, and reply_size may not
  // exceed kMaxReplySize.
  const std::span<std::uint8_t> into(buf.data(), reply_size);
  if (tod_call(std::span(msg).first(encode_query(cmd, msg)), into) != 0) {
    return -1;
  }
  reply = into;
  return 0;
}

// Commands with one argument pass 0 as b. The empty reply span makes tod_call return right after
// sending.
int tod_set(Command cmd, std::uint8_t a, std::uint8_t b) {
  std::array<std::uint8_t, kBytePairSize> msg{};
  return tod_call(std::span(msg).first(encode_byte_pair(cmd, a, b, msg)), {});
}

}  // namespace

extern "C" int clk_get_socket(void) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to create socket\n");
    return -1;
  }
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (plat::card_path_into(kToddPath, addr.sun_path, sizeof addr.sun_path)) {
    // Counts the 2-byte address family and the path without its NUL: a 10-character path gives 12.
    auto len = static_cast<socklen_t>(std::strlen(addr.sun_path) + 2);
    for (int i = 0; i < kConnectTries; ++i) {
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        // Hands the descriptor to the caller; on the other ways out, UniqueFd closes it.
        return fd.release();
      }
    }
  }
  plat::log_msg(plat::kLogLocal4Debug, "Failed to connect to todd socket\n");
  return -1;
}

extern "C" int clk_get_tod_source(uint32_t* source) {
  std::array<std::uint8_t, kMaxReplySize> buf{};
  std::span<const std::uint8_t> reply;
  std::uint8_t value = 0;
  if (tod_get(kGetTodSource, kSourceReplySize, buf, reply) != 0 || !decode_source_reply(reply, value)) {
    return -1;
  }
  if (source != nullptr) {
    *source = value;
  }
  return 0;
}

extern "C" int clk_set_tod_source(uint32_t source) {
  // Checked before the narrowing to one byte, where 256 would turn into 0, a valid source.
  if (source > kMaxTodSource) {
    return -1;
  }
  return tod_set(kSetTodSource, static_cast<std::uint8_t>(source), 0);
}

extern "C" int clk_get_sys_time(char* text, uint8_t* time_valid) {
  std::array<std::uint8_t, kMaxReplySize> buf{};
  std::span<const std::uint8_t> reply;
  TimeReply time;
  if (tod_get(kGetSysTime, kTimeReplySize, buf, reply) != 0 || !decode_time_reply(reply, time)) {
    return -1;
  }
  // The text is written whatever the valid flag says, so a caller that needs a trustworthy time
  // must ask for time_valid too.
  if (text != nullptr) {
    long long secs = time.seconds;
    long long days = floor_div(secs, 86400);
    // Seconds within the day, 0 to 86399. For 1000000000, days is 11574 and rem 6400, giving
    // 2001-09-09 01:46:40.
    long long rem = secs - days * 86400;
    Date d = civil_from_days(days);
    // An unsigned 32-bit time is at most 2106: the text is always 19 characters.
    char buf[48];
    // This buf hides the reply buffer, whose values are already decoded into time.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year), static_cast<int>(d.month),
                  static_cast<int>(d.day), static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                  static_cast<int>(rem % 60));
    copy_text(text, kSysTimeText, buf);
  }
  if (time_valid != nullptr) {
    *time_valid = time.valid;
  }
  return 0;
}

extern "C" int clk_get_leap_sec(uint8_t* leap_sec, uint8_t* valid) {
  std::array<std::uint8_t, kMaxReplySize> buf{};
  std::span<const std::uint8_t> reply;
  LeapReply leap;
  if (tod_get(kGetLeapSec, kLeapReplySize, buf, reply) != 0 || !decode_leap_reply(reply, leap)) {
    return -1;
  }
  if (leap_sec != nullptr) {
    *leap_sec = leap.leap_sec;
  }
  if (valid != nullptr) {
    *valid = leap.valid;
  }
  return 0;
}

extern "C" int clk_set_leap_sec_from_user(uint8_t leap_sec) { return tod_set(kSetLeapSecFromUser, leap_sec, 0); }

extern "C" int clk_get_leap_sec_corr(int8_t* correction, char* date) {
  std::array<std::uint8_t, kMaxReplySize> buf{};
  std::span<const std::uint8_t> reply;
  CorrectionReply corr;
  if (tod_get(kGetLeapSecCorr, kCorrectionReplySize, buf, reply) != 0 || !decode_correction_reply(reply, corr)) {
    return -1;
  }
  if (correction != nullptr) {
    *correction = corr.correction;
  }
  if (date != nullptr) {
    // The leap second is inserted after the last second of this date.
    long long before = static_cast<long long>(corr.leap_time) - 1;
    // leap_time was widened to a signed type before the subtraction, so 0 gives -1 and the date
    // 1969-12-31 instead of wrapping. An event at 1483228800 (2017-01-01 00:00:00) gives
    // 2016-12-31. The date is filled in even when the correction is 0.
    Date d = civil_from_days(floor_div(before, 86400));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d-%d-%d", static_cast<int>(d.year), static_cast<int>(d.month),
                  static_cast<int>(d.day));
    copy_text(date, kLeapDateText, buf);
  }
  return 0;
}

extern "C" int clk_set_leap_sec_corr(int8_t correction, uint32_t leap_time, uint8_t source) {
  std::array<std::uint8_t, kCorrectionSize> msg{};
  // The correction travels as a signed byte, -1 as 0xFF, and is not range-checked here, nor is
  // source.
  return tod_call(std::span(msg).first(encode_correction(LeapCorrection{correction, source, leap_time}, msg)), {});
}

extern "C" int clk_req_time_sync(void) {
  std::array<std::uint8_t, kQuerySize> msg{};
  // Shaped like a query but has no reply, so it calls tod_call directly; tod_get would wait for an
  // answer.
  return tod_call(std::span(msg).first(encode_query(kReqTimeSync, msg)), {});
}

extern "C" int clk_auto_timescale(uint8_t flag) { return tod_set(kAutoTimescale, flag, 0); }

extern "C" int clk_forward_leap_sec(uint8_t leap_sec, uint8_t valid) {
  // Here the second byte carries a value as well, where the other tod_set callers send 0.
  return tod_set(kForwardLeapSec, leap_sec, valid);
}

extern "C" int clk_get_holdover_time(uint32_t* holdover) {
  std::array<std::uint8_t, kMaxReplySize> buf{};
  std::span<const std::uint8_t> reply;
  std::uint32_t value = 0;
  // The reply fills 6 of the 8 bytes in buf; the span passed to the decoder covers just those.
  if (tod_get(kGetHoldoverTime, kHoldoverReplySize, buf, reply) != 0 || !decode_holdover_reply(reply, value)) {
    return -1;
  }
  if (holdover != nullptr) {
    *holdover = value;
  }
  return 0;
}
