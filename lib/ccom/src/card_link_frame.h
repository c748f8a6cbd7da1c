// CardLinkFrame as the client library writes requests and reads replies.
//
// Request: type (8), length (16, the bytes after the length field), target (8: card id,
// address set or probe channel), then for forwarding the daemon id (8) and the payload; for
// register the daemon id takes the target byte and the socket path follows. Reply 0xB7: type,
// length, result, value and, for statistics, the 76-byte record. Every field is encoded and
// decoded one by one, big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ccom {

enum FrameType : std::uint8_t {
  kRegister = 0xB0,
  kGetStatus = 0xB1,
  kGetStatistic = 0xB2,
  kGetIpSet = 0xB3,
  kSetIpSet = 0xB4,
  kForward = 0xB6,
  kReply = 0xB7,
  kProbeEnable = 0xB8,
  kProbeDisable = 0xB9,
};

inline constexpr std::size_t kMaxPayload = 1014;
inline constexpr std::size_t kMaxRegisterPath = 60;
inline constexpr std::size_t kStatisticsSize = 76;
inline constexpr std::size_t kReplySize = 5;
inline constexpr std::size_t kStatisticReplySize = kReplySize + kStatisticsSize;  // 81
inline constexpr std::size_t kMaxRequestSize = 5 + kMaxPayload;                   // 1019

using RequestBuffer = std::array<std::uint8_t, kMaxRequestSize>;

// Each encoder writes the whole request into out and returns its size, or 0 when it does not
// fit (a payload or path above its limit).
std::size_t encode_query(std::span<std::uint8_t> out, FrameType type, std::uint8_t target);
std::size_t encode_register(std::span<std::uint8_t> out, std::uint8_t daemon_id, std::string_view path);
std::size_t encode_forward(std::span<std::uint8_t> out, std::uint8_t target, std::uint8_t daemon_id,
                           std::span<const std::uint8_t> payload);

// The fields of a 0xB7 reply the library reads. The type and length bytes are not checked.
struct Reply {
  std::uint8_t result = 0;
  std::uint8_t value = 0;
  std::array<std::uint8_t, kStatisticsSize> statistics{};
};

// Decode the received bytes; false when fewer than min_size arrived.
bool decode_reply(std::span<const std::uint8_t> in, std::size_t min_size, Reply& out);

}  // namespace ccom
