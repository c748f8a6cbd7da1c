/*
 * Computes with times kept as a magnitude in seconds and nanoseconds plus a separate sign flag,
 * and converts them to and from wire timestamps and scaled 64-bit intervals. Addition is the
 * centre: subtraction mostly flips a sign and calls it, and division joins its partial results
 * with it, while operands of unlike sign go to subtract_magnitudes(). Results too large for 48-bit
 * seconds are clamped and reported through the debug output, not through a return code.
 * Nanoseconds are expected below 1000000000 and aren't checked.
 */
#include "ptpstack/ptp_time.h"

#include <cinttypes>
#include <cstdio>

#include "platform/codec.h"
#include "ptpstack/debug.h"

namespace {

constexpr std::uint32_t kTimeError = PTP2_DEBUG_ERROR | PTP2_DEBUG_GENERAL;  // 0xE0000020
constexpr std::uint32_t kTimeInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_GENERAL;    // 0x40000020
constexpr std::uint64_t kSecondsLimit = PTP2_TIME_MAX_SECONDS + 1;           // 2^48

// Largest magnitude that fits a TimeInterval: 140737488355327 ns.
constexpr std::uint64_t kIntervalMaxSeconds = 140737;
constexpr std::uint32_t kIntervalMaxNanoseconds = 488355327;

bool is_positive(const PTP2_Time_T& t) { return t.positive != 0; }

PTP2_Time_T make(std::uint64_t s, std::uint32_t ns, bool positive) {
  return PTP2_Time_T{s, ns, static_cast<std::uint8_t>(positive ? 1 : 0)};
}

void saturate(PTP2_Time_T* t, bool positive) { *t = make(PTP2_TIME_MAX_SECONDS, PTP2_NS_PER_SECOND - 1, positive); }

// |a| - |b| for two magnitudes, following the sign rules of the subtraction table.
PTP2_Time_T subtract_magnitudes(const PTP2_Time_T& a, const PTP2_Time_T& b) {
  bool a_larger = a.seconds > b.seconds;
  bool b_larger = b.seconds > a.seconds;
  std::uint64_t s = a_larger ? a.seconds - b.seconds : b.seconds - a.seconds;
  // The unsigned difference may wrap, and the cast turns it back into a signed one. That holds
  // because both operands are below 1000000000, so the difference fits 32 bits.
  std::int32_t dn = static_cast<std::int32_t>(a.nanoseconds - b.nanoseconds);
  if (dn > 0) {
    if (b_larger) {
      // Borrows one second: 5 s 100 ns minus 6 s 50 ns has s = 1 and dn = 50, giving -(0 s
      // 999999950 ns). Here b is larger, so s is at least 1 and can't wrap.
      return make(s - 1, PTP2_NS_PER_SECOND - static_cast<std::uint32_t>(dn), false);
    }
    return make(s, static_cast<std::uint32_t>(dn), true);
  }
  if (dn == 0) {
    // Equal magnitudes come out as +0, never -0.
    return make(s, 0, !b_larger);
  }
  if (a_larger) {
    return make(s - 1, static_cast<std::uint32_t>(static_cast<std::int64_t>(PTP2_NS_PER_SECOND) + dn), true);
  }
  return make(s, static_cast<std::uint32_t>(-static_cast<std::int64_t>(dn)), false);
}

}  // namespace

void PTP2_Time_T_init(PTP2_Time_T* t) { *t = make(0, 0, true); }

void PTP2_Time_T_clean(PTP2_Time_T*) {}

void PTP2_Time_T_copy(PTP2_Time_T* dst, const PTP2_Time_T* src) { *dst = *src; }

void PTP2_Time_T_add(PTP2_Time_T* out, const PTP2_Time_T* a_in, const PTP2_Time_T* b_in) {
  // Both inputs are copied first, so out may point at either of them.
  const PTP2_Time_T a = *a_in;
  const PTP2_Time_T b = *b_in;
  if (a.seconds >= kSecondsLimit) {
    // An oversized input is only reported; the sum is still worked out and the range check at the
    // end decides whether to clamp.
    PTP2_DEBUG(kTimeError, "TIME: in_1 too large in addition routine\n");
  }
  if (b.seconds >= kSecondsLimit) {
    PTP2_DEBUG(kTimeError, "TIME: in_2 too large in addition routine\n");
  }
  PTP2_Time_T r;
  bool overflow = false;
  if (is_positive(a) == is_positive(b)) {
    // Widened to 64 bits before adding; the sum of two valid nanosecond parts carries at most one
    // second.
    std::uint64_t ns = std::uint64_t{a.nanoseconds} + b.nanoseconds;
    std::uint64_t s = a.seconds + b.seconds;
    overflow = s < a.seconds;  // only reachable with oversized inputs
    std::uint64_t carry = ns / PTP2_NS_PER_SECOND;
    overflow = overflow || s + carry < s;
    r = make(s + carry, static_cast<std::uint32_t>(ns % PTP2_NS_PER_SECOND), is_positive(a));
  } else if (is_positive(a)) {
    r = subtract_magnitudes(a, b);  // a - |b|
  } else {
    r = subtract_magnitudes(b, a);  // b - |a|
  }
  if (overflow || r.seconds >= kSecondsLimit) {
    // The sign is kept, so a negative overflow ends at the most negative value.
    saturate(&r, is_positive(r));
    PTP2_DEBUG(kTimeError, "TIME: Overflow in addition\n");
  }
  *out = r;
}

void PTP2_Time_T_subtract(PTP2_Time_T* out, const PTP2_Time_T* a_in, const PTP2_Time_T* b_in) {
  const PTP2_Time_T a = *a_in;
  PTP2_Time_T b = *b_in;
  if (is_positive(a) && is_positive(b)) {
    *out = subtract_magnitudes(a, b);
    return;
  }
  // Both negative, or a positive and b negative: a + |b|. a negative, b positive: a + (-b).
  b.positive = is_positive(b) ? 0 : 1;
  PTP2_Time_T_add(out, &a, &b);
}

void PTP2_Time_T_multiply(PTP2_Time_T* t, std::uint32_t k) {
  if (k == 0) {
    PTP2_Time_T_init(t);
    return;
  }
  // Tests by division whether seconds * k would wrap 64 bits, since a wrapped product could look
  // small enough to pass the limit check.
  bool fits = t->seconds <= UINT64_MAX / k;
  std::uint64_t p = fits ? t->seconds * k : 0;
  if (fits && p < kSecondsLimit) {
    std::uint64_t ns = std::uint64_t{t->nanoseconds} * k;
    std::uint64_t c = ns / PTP2_NS_PER_SECOND;
    // The comparison is strict, so a result of exactly 2^48 - 1 seconds is clamped too, even with
    // zero nanoseconds and a factor of 1.
    if (c < PTP2_TIME_MAX_SECONDS - p) {
      t->seconds = p + c;
      t->nanoseconds = static_cast<std::uint32_t>(ns % PTP2_NS_PER_SECOND);
      return;
    }
  }
  saturate(t, is_positive(*t));
  PTP2_DEBUG(kTimeError, "TIME: Overflow in multiplication\n");
}

void PTP2_Time_T_divide(PTP2_Time_T* t, std::uint32_t d) {
  if (d == 0) {
    PTP2_DEBUG(kTimeError, "TIME: 0 division\n");
    return;
  }
  if (d > PTP2_NS_PER_SECOND) {
    PTP2_DEBUG(kTimeInfo, "TIME: Bad precision because div is bigger than 1000000000\n");
  }
  // For 10 s / 7, q is 1 and r is 3; one second's share is 142857142 ns, times 3 gives 428571426
  // ns, so the result is 1 s 428571426 ns. The share is truncated before multiplying, so the error
  // grows with r.
  std::uint64_t q = t->seconds / d;
  std::uint64_t r = t->seconds % d;
  PTP2_Time_T part1 = make(0, 0, true);
  if (r != 0) {
    // The seconds remainder is spread with the truncated share of one second.
    part1 = make(0, PTP2_NS_PER_SECOND / d, true);
    PTP2_Time_T_multiply(&part1, static_cast<std::uint32_t>(r));
  }
  PTP2_Time_T whole = make(q, 0, true);
  PTP2_Time_T_add(&part1, &part1, &whole);
  PTP2_Time_T part2 = make(0, t->nanoseconds / d, true);
  // Both parts are built as positive magnitudes and get the sign only now. Being equal in sign,
  // they are added and not subtracted, and -7 s / 2 becomes -(3 s 500000000 ns).
  part1.positive = t->positive != 0 ? 1 : 0;
  part2.positive = part1.positive;
  PTP2_Time_T_add(t, &part2, &part1);
}

// Among negatives the smaller magnitude is the greater value, so -1 s is greater than -2 s.
int PTP2_Time_T_isGreater(const PTP2_Time_T* a, const PTP2_Time_T* b) {
  bool a_pos = is_positive(*a);
  bool b_pos = is_positive(*b);
  if (a_pos && b_pos) {
    return (a->seconds > b->seconds || (a->seconds == b->seconds && a->nanoseconds > b->nanoseconds)) ? 1 : 0;
  }
  if (!a_pos && !b_pos) {
    return (a->seconds < b->seconds || (a->seconds == b->seconds && a->nanoseconds < b->nanoseconds)) ? 1 : 0;
  }
  if (!a_pos) {
    return 0;
  }
  // +0 is not greater than -0.
  bool both_zero = a->seconds == 0 && a->nanoseconds == 0 && b->seconds == 0 && b->nanoseconds == 0;
  return both_zero ? 0 : 1;
}

void PTP2_Time_T_print(const PTP2_Time_T* t) {
  // The minus comes from the flag, not from the number, so that -(0 s 5 ns) prints as "sec: -0"
  // and keeps its sign.
  std::printf(is_positive(*t) ? "sec: %" PRIu64 " nsec: %09" PRIu32 "\n" : "sec: -%" PRIu64 " nsec: %09" PRIu32 "\n",
              t->seconds, t->nanoseconds);
}

void PTP2_Time_T_toTimestamp(const PTP2_Time_T* t, std::span<std::uint8_t, PTP2_TIMESTAMP_LENGTH> out) {
  // Big-endian layout: six bytes of seconds, then four of nanoseconds. The sign and any seconds
  // bits above 48 are dropped.
  plat::put_be16(out.data(), static_cast<std::uint16_t>(t->seconds >> 32));
  plat::put_be32(out.data() + 2, static_cast<std::uint32_t>(t->seconds));
  plat::put_be32(out.data() + 6, t->nanoseconds);
}

void PTP2_Time_T_fromTimestamp(PTP2_Time_T* t, std::span<const std::uint8_t, PTP2_TIMESTAMP_LENGTH> in) {
  t->seconds = (std::uint64_t{plat::get_be16(in.data())} << 32) | plat::get_be32(in.data() + 2);
  t->nanoseconds = plat::get_be32(in.data() + 6);
  t->positive = 1;
}

void PTP2_Time_T_toTimeInterval(const PTP2_Time_T* t, std::int64_t* out) {
  bool positive = is_positive(*t);
  if (t->seconds > kIntervalMaxSeconds ||
      (t->seconds == kIntervalMaxSeconds && t->nanoseconds > kIntervalMaxNanoseconds)) {
    *out = positive ? INT64_MAX : INT64_MIN;
    return;
  }
  // The result counts units of 2^-16 ns, so 1 ns becomes 65536. The bound above keeps the
  // nanosecond total at or below 2^47 - 1, so the shift stays inside the positive int64 range.
  std::uint64_t x = (t->seconds * PTP2_NS_PER_SECOND + t->nanoseconds) << 16;
  *out = positive ? static_cast<std::int64_t>(x) : -static_cast<std::int64_t>(x);
}

void PTP2_Time_T_fromTimeInterval(PTP2_Time_T* t, const std::int64_t* in) {
  std::int64_t x = *in;
  // |x| as an unsigned number, so that INT64_MIN has the magnitude 2^63.
  std::uint64_t m = x < 0 ? ~static_cast<std::uint64_t>(x) + 1 : static_cast<std::uint64_t>(x);
  // Drops the fraction of a nanosecond from the magnitude, which rounds toward zero: -98304 is
  // -1.5 ns and becomes -1 ns.
  std::uint64_t n = m >> 16;
  t->seconds = n / PTP2_NS_PER_SECOND;
  t->nanoseconds = static_cast<std::uint32_t>(n % PTP2_NS_PER_SECOND);
  t->positive = x >= 0 ? 1 : 0;
}

std::int64_t PTP2_Time_T_toSeconds(const PTP2_Time_T* t) {
  std::int64_t m = static_cast<std::int64_t>(t->seconds);
  // Halves round away from zero, because the magnitude is rounded before the sign is applied: 2.5
  // s gives 3 and -2.5 s gives -3.
  if (t->nanoseconds >= PTP2_NS_PER_SECOND / 2) {
    m += 1;
  }
  return is_positive(*t) ? m : -m;
}
