// The NTP probe's measurements: the server's answer as the probe reads it, the kernel's receive
// time, and the two forms of the result line (Compact and RAWSTATS) that go to the management
// card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ntp {

// The part of an NTP answer the probe reads (big-endian, offsets in bytes):
//    0   1  LI/VN/mode: the low three bits the association mode (4 for a server's answer)
//    1  23  stratum, poll, precision, root delay, root dispersion, reference id, reference
//           timestamp (not read)
//   24   4  originate seconds (the engine's transmit time of the request, echoed)
//   28   4  originate fraction
//   32   4  receive seconds (the server's receive time)
//   36   4  receive fraction
//   40   4  transmit seconds (the server's transmit time)
//   44   4  transmit fraction
// A datagram shorter than the 48 bytes up to the transmit timestamp is not an answer.
inline constexpr std::size_t kNtpAnswerTimestampsOffset = 24;
inline constexpr std::size_t kNtpAnswerMinBytes = 48;
inline constexpr std::uint8_t kNtpModeBits = 0x07;
// The first byte encodeNtpAnswer writes above the mode: version 4, no leap warning.
inline constexpr std::uint8_t kNtpVersion4Bits = 0x20;

struct NtpTimestamp {
  std::uint32_t seconds = 0;  // since 1900
  std::uint32_t fraction = 0;
  bool operator==(const NtpTimestamp&) const = default;
};

struct NtpAnswer {
  NtpTimestamp originate;
  NtpTimestamp receive;
  NtpTimestamp transmit;
  std::uint8_t mode = 4;  // the association mode of the first byte
};

// true with the three timestamps, or false (out untouched) when fewer than 48 bytes arrived.
bool decodeNtpAnswer(std::span<const std::uint8_t> in, NtpAnswer& out);
// The 48 bytes of an answer carrying these timestamps and mode (version 4; the rest of the header
// zero).
void encodeNtpAnswer(const NtpAnswer& answer, std::span<std::uint8_t, kNtpAnswerMinBytes> out);

// The kernel's receive time of a datagram, Unix seconds and microseconds (0 and 0 when the
// datagram came without one).
struct KernelRxTime {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
};

// "N,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X\n": the six answer words, then the kernel time.
std::string formatCompactLine(const NtpAnswer& answer, const KernelRxTime& rx);

// "%d %u.%03u %s %s %.09f %.09f %.09f %.09f\n": the Modified Julian Day, second of the day and
// milliseconds of the originate time, the server's and the probe's address texts, then T1, T2,
// T3 (originate, receive, transmit) and T4 (kernel receive time) as Unix times.
std::string formatRawstatsLine(const NtpAnswer& answer, const KernelRxTime& rx, std::string_view serverText,
                               std::string_view ownText);

}  // namespace ntp
