// CardLinkFrame on the daemon's side: the client requests it answers and the frames it exchanges
// with the daemons of the other cards.
//
// Every frame: kind (8), length (16, the bytes after the three-byte header), body.
//
//   short reply        B7 00 02 status value                              5 bytes
//   statistics reply   B7 00 4E status value statistics(76)               81 bytes
//   keep-alive         E0 00 01 (0x80 | IP set)                            4 bytes
//   keep-alive reply   E1 00 01 summary                                    4 bytes
//   query              E2 00 01 (B1 | B2)                                  4 bytes
//   query reply        E3 00 02 B1 summary                                 5 bytes
//                      E3 00 4E B2 summary statistics(76)                  81 bytes
//                      E3 00 00                                            3 bytes (other query)
//   forward            E5/E6 length card daemon data                       the client's request
//   forward reply      E7 00 02 B7 summary result                          6 bytes (length says 2)
//
// CardLinkStatistics: nineteen unsigned 32-bit counters in the order of StatField.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace cardlink {

enum Kind : std::uint8_t {
  kRegister = 0xB0,
  kStatus = 0xB1,
  kStatistic = 0xB2,
  kGetIpSet = 0xB3,
  kSetIpSet = 0xB4,
  kForwardAck = 0xB5,
  kForward = 0xB6,
  kReply = 0xB7,
  kProbeEnable = 0xB8,
  kProbeDisable = 0xB9,
  kKeepAlive = 0xE0,
  kKeepAliveReply = 0xE1,
  kQuery = 0xE2,
  kQueryReply = 0xE3,
  kLinkUp = 0xE4,
  kChannelForward = 0xE5,
  kChannelForwardAck = 0xE6,
  kForwardReply = 0xE7,
};

inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kShortReplySize = 5;
inline constexpr std::size_t kStatisticsSize = 76;
inline constexpr std::size_t kStatisticReplySize = kShortReplySize + kStatisticsSize;  // 81
inline constexpr std::size_t kForwardReplySize = 6;
inline constexpr std::size_t kStatisticWords = 19;
// The largest client request: header, card, daemon id and 1014 data bytes.
inline constexpr std::size_t kMaxRequestSize = 1019;
// Inter-card datagrams are received into 1024 bytes; a forward carries at most 1024 data bytes.
inline constexpr std::size_t kDatagramMax = 1024;
inline constexpr std::size_t kForwardDataMax = 1024;

inline constexpr std::uint8_t kRefused = 255;
inline constexpr std::uint8_t kNoRegistryRow = 0xEE;
inline constexpr std::uint8_t kProbeDaemonId = 8;
inline constexpr std::uint8_t kKeepAliveSetFlag = 0x80;

// Counter positions in CardLinkStatistics (byte offset = 4 x position).
enum StatField : std::size_t {
  kServiceSent = 0,    //  0 "Local service send message count"
  kServiceRcv,         //  4 "Local service rcv message count"
  kEth0Sent,           //  8
  kEth0Rcv,            // 12
  kEth1Sent,           // 16
  kEth1Rcv,            // 20
  kEth0Lost,           // 24
  kEth1Lost,           // 28
  kEth0KeepAliveSent,  // 32 the eth0 keep-alive sent count
  kEth0KeepAliveMark,  // 36 the eth0 keep-alive mark
  kEth1KeepAliveSent,  // 40
  kEth1KeepAliveMark,  // 44
  kIpSetSwitches,      // 48
  kAlarms,             // 52
  kReserved,           // 56 always 0
  kProbe1Received,     // 60
  kProbe1Sent,         // 64
  kProbe2Received,     // 68
  kProbe2Sent,         // 72
};

struct CardLinkStatistics {
  std::array<std::uint32_t, kStatisticWords> counters{};
  bool operator==(const CardLinkStatistics&) const = default;
};

using StatisticsBytes = std::array<std::uint8_t, kStatisticsSize>;

StatisticsBytes encode_statistics(const CardLinkStatistics& s);
// False (out untouched) when fewer than 76 bytes are given.
bool decode_statistics(std::span<const std::uint8_t> in, CardLinkStatistics& out);

using ShortReply = std::array<std::uint8_t, kShortReplySize>;
using StatisticReply = std::array<std::uint8_t, kStatisticReplySize>;

ShortReply encode_short_reply(std::uint8_t status, std::uint8_t value);
StatisticReply encode_statistic_reply(std::uint8_t status, std::uint8_t value, const CardLinkStatistics& s);

std::array<std::uint8_t, 4> encode_keep_alive(std::uint8_t ip_set);
std::array<std::uint8_t, 4> encode_keep_alive_reply(std::uint8_t summary);
std::array<std::uint8_t, 4> encode_query(std::uint8_t what);
// The reply to a query: 5, 81 or 3 bytes by the query byte; the size written into out.
std::size_t encode_query_reply(std::span<std::uint8_t, kStatisticReplySize> out, std::uint8_t what,
                               std::uint8_t summary, const CardLinkStatistics& s);
std::array<std::uint8_t, kForwardReplySize> encode_forward_reply(std::uint8_t summary, std::uint8_t result);

}  // namespace cardlink
