// PTP time values: a signed time kept as magnitude and sign, seconds and nanoseconds apart,
// with its arithmetic and the two PTP wire forms (the 10-octet Timestamp and the
// scaled-nanosecond TimeInterval, a signed 64-bit count of 2^-16 ns).
//
// No operation fails: overflow saturates to 2^48 - 1 s and 999999999 ns (sign kept) with a
// "TIME: " error on the debug output. Any output may be the same object as an input.
#pragma once

#include <cstdint>
#include <span>

struct PTP2_Time_T {
  std::uint64_t seconds;      // magnitude, 0 .. 2^48 - 1
  std::uint32_t nanoseconds;  // magnitude, 0 .. 999999999
  std::uint8_t positive;      // non-zero: zero or positive; 0: negative
};

inline constexpr std::uint64_t PTP2_TIME_MAX_SECONDS = 0xFFFFFFFFFFFFull;  // 2^48 - 1
inline constexpr std::uint32_t PTP2_NS_PER_SECOND = 1000000000u;
inline constexpr std::size_t PTP2_TIMESTAMP_LENGTH = 10;

void PTP2_Time_T_init(PTP2_Time_T* t);
void PTP2_Time_T_clean(PTP2_Time_T* t);
void PTP2_Time_T_copy(PTP2_Time_T* dst, const PTP2_Time_T* src);
void PTP2_Time_T_add(PTP2_Time_T* out, const PTP2_Time_T* a, const PTP2_Time_T* b);
void PTP2_Time_T_subtract(PTP2_Time_T* out, const PTP2_Time_T* a, const PTP2_Time_T* b);
void PTP2_Time_T_multiply(PTP2_Time_T* t, std::uint32_t k);
void PTP2_Time_T_divide(PTP2_Time_T* t, std::uint32_t d);
int PTP2_Time_T_isGreater(const PTP2_Time_T* a, const PTP2_Time_T* b);
// "sec: %llu nsec: %09u\n" (a minus sign before the seconds when negative), on standard output.
void PTP2_Time_T_print(const PTP2_Time_T* t);
// The wire Timestamp: 48-bit seconds then 32-bit nanoseconds, big-endian; the sign is dropped.
void PTP2_Time_T_toTimestamp(const PTP2_Time_T* t, std::span<std::uint8_t, PTP2_TIMESTAMP_LENGTH> out);
void PTP2_Time_T_fromTimestamp(PTP2_Time_T* t, std::span<const std::uint8_t, PTP2_TIMESTAMP_LENGTH> in);
// The TimeInterval (ns x 2^16), saturating to the int64 limits.
void PTP2_Time_T_toTimeInterval(const PTP2_Time_T* t, std::int64_t* out);
void PTP2_Time_T_fromTimeInterval(PTP2_Time_T* t, const std::int64_t* in);
// Whole seconds, halves rounded away from zero.
std::int64_t PTP2_Time_T_toSeconds(const PTP2_Time_T* t);
