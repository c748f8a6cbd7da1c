/*
 * Turns the daemon's messages into bytes: a type byte, a 16-bit big-endian length and the payload.
 * Statistics travel as the counters in array order, 32 bits each, through one encoder shared by
 * both replies that carry them, and decode_statistics reads the same layout back.
 */
#include "cardlink/frame.h"

#include "platform/codec.h"

namespace cardlink {

StatisticsBytes encode_statistics(const CardLinkStatistics& s) {
  StatisticsBytes out{};
  plat::BeWriter w(out);
  for (std::uint32_t v : s.counters) {
    w.u32(v);
  }
  return out;
}

// Decodes into a local copy first, so input that is too short returns false and leaves out
// unchanged. Bytes after the last counter are not looked at.
bool decode_statistics(std::span<const std::uint8_t> in, CardLinkStatistics& out) {
  plat::BeReader r(in);
  CardLinkStatistics s;
  for (std::uint32_t& v : s.counters) {
    if (!r.u32(v)) {
      return false;
    }
  }
  out = s;
  return true;
}

ShortReply encode_short_reply(std::uint8_t status, std::uint8_t value) {
  ShortReply out{};
  plat::BeWriter w(out);
  w.u8(kReply).u16(2).u8(status).u8(value);
  return out;
}

StatisticReply encode_statistic_reply(std::uint8_t status, std::uint8_t value, const CardLinkStatistics& s) {
  StatisticReply out{};
  plat::BeWriter w(out);
  // The length counts status, value and the counters: 2 + 76 = 78, or 00 4E on the wire.
  w.u8(kReply).u16(2 + kStatisticsSize).u8(status).u8(value).bytes(encode_statistics(s));
  return out;
}

std::array<std::uint8_t, 4> encode_keep_alive(std::uint8_t ip_set) {
  std::array<std::uint8_t, 4> out{};
  plat::BeWriter w(out);
  // Flag and IP set share one byte: set 1 goes out as 0x81.
  w.u8(kKeepAlive).u16(1).u8(static_cast<std::uint8_t>(kKeepAliveSetFlag | ip_set));
  return out;
}

std::array<std::uint8_t, 4> encode_keep_alive_reply(std::uint8_t summary) {
  std::array<std::uint8_t, 4> out{};
  plat::BeWriter w(out);
  w.u8(kKeepAliveReply).u16(1).u8(summary);
  return out;
}

std::array<std::uint8_t, 4> encode_query(std::uint8_t what) {
  std::array<std::uint8_t, 4> out{};
  plat::BeWriter w(out);
  w.u8(kQuery).u16(1).u8(what);
  return out;
}

// Returns the bytes used, and only those belong to the frame: 5 for a status, the whole buffer for
// statistics, 3 for an unknown request, which is answered with length 0.
std::size_t encode_query_reply(std::span<std::uint8_t, kStatisticReplySize> out, std::uint8_t what,
                               std::uint8_t summary, const CardLinkStatistics& s) {
  plat::BeWriter w(out);
  if (what == kStatus) {
    w.u8(kQueryReply).u16(2).u8(kStatus).u8(summary);
  } else if (what == kStatistic) {
    w.u8(kQueryReply).u16(2 + kStatisticsSize).u8(kStatistic).u8(summary).bytes(encode_statistics(s));
  } else {
    w.u8(kQueryReply).u16(0);
  }
  return w.size();
}

std::array<std::uint8_t, kForwardReplySize> encode_forward_reply(std::uint8_t summary, std::uint8_t result) {
  std::array<std::uint8_t, kForwardReplySize> out{};
  plat::BeWriter w(out);
  // The length field says 2 although three bytes follow: the far daemons read it so.
  w.u8(kForwardReply).u16(2).u8(kReply).u8(summary).u8(result);
  return out;
}

}  // namespace cardlink
