/*
 * Pins the wire format by comparing encoded frames with literal hex text, then checks that
 * statistics survive encoding and decoding and that short input is refused.
 */
#include "cardlink/frame.h"

#include <gtest/gtest.h>

#include "kit/hex.h"

namespace cardlink {
namespace {

using kit::hex_text;

// Each counter gets its own index in the highest and lowest byte, so a misplaced one shows:
// counter 1 is 01 00 00 01 and counter 18 is 12 00 00 12.
CardLinkStatistics counting() {
  CardLinkStatistics s;
  for (std::size_t i = 0; i < s.counters.size(); ++i) {
    s.counters[i] = static_cast<std::uint32_t>(0x01000000 * i + i);
  }
  return s;
}

TEST(CardLinkFrame, GoldenBytesOfTheDaemonsFrames) {
  EXPECT_EQ(hex_text(encode_short_reply(2, 0)), "B7 00 02 02 00");
  EXPECT_EQ(hex_text(encode_keep_alive(1)), "E0 00 01 81");
  EXPECT_EQ(hex_text(encode_keep_alive_reply(0)), "E1 00 01 00");
  EXPECT_EQ(hex_text(encode_query(kStatistic)), "E2 00 01 B2");
  EXPECT_EQ(hex_text(encode_forward_reply(0, kNoRegistryRow)), "E7 00 02 B7 00 EE");

  std::array<std::uint8_t, kStatisticReplySize> out{};
  EXPECT_EQ(hex_text(std::span(out).first(encode_query_reply(out, kStatus, 0, {}))), "E3 00 02 B1 00");
  // 0x55 is neither kind of query, so just the header comes back, with length 0.
  EXPECT_EQ(hex_text(std::span(out).first(encode_query_reply(out, 0x55, 0, {}))), "E3 00 00");
  ASSERT_EQ(encode_query_reply(out, kStatistic, 0, counting()), kStatisticReplySize);
  // 13 bytes cover the 5-byte head and the first two counters.
  EXPECT_EQ(hex_text(std::span(out).first(13)), "E3 00 4E B2 00 00 00 00 00 01 00 00 01");
  EXPECT_EQ(hex_text(std::span(out).last(4)), "12 00 00 12");
}

TEST(CardLinkFrame, StatisticsReplyCarriesTheRecordInCounterOrder) {
  const StatisticReply r = encode_statistic_reply(0, 0, counting());
  EXPECT_EQ(hex_text(std::span(r).first(9)), "B7 00 4E 00 00 00 00 00 00");
  CardLinkStatistics back;
  // Skips the type, the length, status and value, 1 + 2 + 1 + 1 bytes, to reach the first counter.
  ASSERT_TRUE(decode_statistics(std::span(r).subspan(5), back));
  EXPECT_EQ(back, counting());
}

TEST(CardLinkFrame, ShortStatisticsAreRefusedAndLeaveTheOutputAlone) {
  const StatisticsBytes b = encode_statistics(counting());
  CardLinkStatistics out;
  // The encoded counter 0 is 0, so a 7 that survives proves that no partly decoded record was
  // copied out, although all counters but the last could be read.
  out.counters[0] = 7;
  EXPECT_FALSE(decode_statistics(std::span(b).first(kStatisticsSize - 1), out));
  EXPECT_EQ(out.counters[0], 7u);
}

}  // namespace
}  // namespace cardlink
