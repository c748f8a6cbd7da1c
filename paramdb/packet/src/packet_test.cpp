/*
 * Pins the packet format byte for byte and the limits of the packet functions. Golden packets are
 * built with the public functions, compared with their exact bytes, then decoded and encoded
 * again. The other tests feed in damaged packets, values on either side of a size limit, replies
 * changed in one field and ids at the range bounds. Most of them run a table of cases, each tagged
 * so that a failure names its case.
 */
#include "paramdb/packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kit/hex.h"

namespace paramdb {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// An encoding that fails returns 0 bytes and so gives an empty string, which no golden packet
// equals.
std::string encode_hex(const ParamPacket& p) {
  std::array<std::uint8_t, kParamPacketMax> buf{};
  std::size_t n = encode_param_packet(p, buf);
  return hex_text(std::span<const std::uint8_t>(buf.data(), n));
}

// Checks that the text fitted, so a faulty test case fails here and not later in a comparison of
// bytes.
ParamPacket request(ParamCommand cmd, std::uint16_t id, std::uint16_t i1, std::uint16_t i2, std::uint16_t i3,
                    std::string_view text = {}) {
  ParamPacket p;
  EXPECT_TRUE(make_param_request(p, cmd, id, i1, i2, i3, text));
  return p;
}

// build is a function, so the packets are made while the test runs and not during static
// initialisation, when the expectation inside request() would belong to no test.
struct GoldenCase {
  const char* what;
  std::function<ParamPacket()> build;
  const char* bytes;
};

// One case per command and per value encoding, with the exact bytes on the wire.
const GoldenCase kGolden[] = {
    {"SET carries the text without a NUL", [] { return request(SET_PARAM, 1026, 0, 1, 0, "100"); },
     "00 00 00 0d 00 00 04 02 00 00 00 01 00 00 00 00 31 30 30"},
    {"forwarded SET with route 2 and the sender slot",
     [] {
       // make_param_request leaves route and sender slot at 0, so a forwarded packet gets them
       // afterwards. One value byte makes the length 11, 0x0b.
       ParamPacket p = request(SET_PARAM, 117, 0, 0, 0, "1");
       p.route = kRouteIoc;
       p.sender_slot = 1;
       return p;
     },
     "00 02 00 0b 01 00 00 75 00 00 00 00 00 00 00 00 31"},
    {"SET reply", [] { return make_param_reply(request(SET_PARAM, 1026, 0, 1, 0, "100"), kParamStatusOk); },
     "01 02 00 0a 00 00 04 02 00 00 00 01 00 00 00 00"},
    {"high-priority GET",
     [] {
       // The priority shows up at offset 14, just before the status byte.
       ParamPacket p = request(GET_PARAM, 1152, 0, 1, 0);
       p.priority = 1;
       return p;
     },
     "02 00 00 0a 00 00 04 80 00 00 00 01 00 00 01 00"},
    {"GET reply of a text row carries the NUL",
     [] {
       // Three characters and the NUL are 4 value bytes, so the length is 14, 0x0e.
       ParamPacket p = make_param_reply(request(GET_PARAM, 1026, 0, 1, 0), kParamStatusOk);
       set_text_reply_value(p, "128");
       return p;
     },
     "03 02 00 0e 00 00 04 02 00 00 00 01 00 00 00 00 31 32 38 00"},
    {"GET reply of an empty text is one NUL",
     [] {
       // The NUL still counts as a value byte, which makes the length 11 and not 10.
       ParamPacket p = make_param_reply(request(GET_PARAM, 1041, 1, 1, 9), kParamStatusOk);
       set_text_reply_value(p, "");
       return p;
     },
     "03 02 00 0b 00 00 04 11 00 01 00 01 00 09 00 00 00"},
    {"GET reply of an action-only row",
     [] { return make_param_reply(request(GET_PARAM, 1048, 1, 0, 0), kParamStatusNothingStored); },
     "03 02 00 0a 00 00 04 18 00 01 00 00 00 00 00 01"},
    {"GET reply of a binary row: count, node address, VLAN id",
     [] {
       ParamPacket p = make_param_reply(request(GET_PARAM, 1079, 0, 0, 0), kParamStatusOk);
       // Nine bytes with a count of 8: the trailing 0xee must not reach the wire, and the length
       // is 10 + 8 = 18, 0x12.
       const std::uint8_t record[] = {0x00, 0x08, 0x0a, 0x01, 0x01, 0x05, 0x00, 0x02, 0xee};
       set_binary_reply_value(p, record);
       return p;
     },
     "03 02 00 12 00 00 04 37 00 00 00 00 00 00 00 00 00 08 0a 01 01 05 00 02"},
    {"TEST", [] { return request(TEST_PARAM, 1026, 0, 0, 0, "7"); },
     "04 00 00 0b 00 00 04 02 00 00 00 00 00 00 00 00 37"},
    {"TEST reply with status same value",
     [] { return make_param_reply(request(TEST_PARAM, 1026, 0, 0, 0, "7"), kParamStatusSameValue); },
     "05 02 00 0a 00 00 04 02 00 00 00 00 00 00 00 0b"},
    {"name query", [] { return request(GET_PARAM_NAME, 1164, 0, 0, 0); },
     "06 00 00 0a 00 00 04 8c 00 00 00 00 00 00 00 00"},
    {"name reply: a 20-character name gives length 33",
     [] {
       ParamPacket p = make_param_reply(request(GET_PARAM_NAME, 1034, 0, 0, 0), kParamStatusOk);
       // 20 characters, the NUL and two flag bytes are 23, and 10 more make 33, 0x21. The flags
       // end the packet as 80 08.
       set_name_reply_value(p, "PTP Multicast VlanId", 0x8008);
       return p;
     },
     "07 02 00 21 00 00 04 0a 00 00 00 00 00 00 00 00 50 54 50 20 4d 75 6c 74 69 63 61 73 74 20 56 6c 61 6e 49 64 "
     "00 80 08"},
    {"configuration CRC to the peer", [] { return make_notify_config_crc("0123456789abcdef0123456789ABCDEF"); },
     "08 02 00 2b 00 00 04 3c 00 00 00 00 00 00 00 00 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 30 31 32 33 "
     "34 35 36 37 38 39 41 42 43 44 45 46 00"},
    {"compatibility to the peer", [] { return make_notify_compat(kNotifyCompatId, 12); },
     "08 02 00 12 00 00 04 3f 00 00 00 00 00 00 00 00 00 00 00 0c 00 00 00 00"},
    {"reset of the peer's compatibility", [] { return make_notify_reset_compat(); },
     "08 02 00 0e 00 00 04 42 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"compatibility to the management card", [] { return make_notify_compat(kNotifyImcCompatId, 12); },
     "08 02 00 12 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 0c 00 00 00 00"},
};

// Runs each golden packet both ways, so an error made alike in encoder and decoder still shows
// against the fixed bytes.
TEST(ParamPacketTest, GoldenBytesEncodeAndDecodeBack) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.what);
    ParamPacket p = c.build();
    // The expected text goes through hex_bytes and hex_text as well, so both sides are formatted
    // alike.
    EXPECT_EQ(encode_hex(p), hex_text(hex_bytes(c.bytes)));
    std::vector<std::uint8_t> wire = hex_bytes(c.bytes);
    ParamPacket back;
    ASSERT_EQ(decode_param_packet(wire, back), ParamDecode::kOk);
    // Encoding the decoded packet again compares all fields and the value at once.
    EXPECT_EQ(encode_hex(back), hex_text(hex_bytes(c.bytes)));
    EXPECT_EQ(back.length(), p.length());
    EXPECT_EQ(back.sender_slot, p.sender_slot);
    EXPECT_EQ(back.priority, p.priority);
  }
}

TEST(ParamPacketTest, DecoderRefusesMalformedInputAndKeepsTheOutput) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ParamDecode expected;
  };
  std::vector<std::uint8_t> header = hex_bytes("00 00 00 0d 00 00 04 02 00 00 00 01 00 00 00 00");
  // Builds a packet whose length field and actual number of value bytes are chosen independently,
  // so the two can be made to disagree.
  auto with_length = [&](std::uint16_t len, std::size_t value_bytes) {
    std::vector<std::uint8_t> b = header;
    b[2] = static_cast<std::uint8_t>(len >> 8);
    b[3] = static_cast<std::uint8_t>(len);
    b.resize(header.size() + value_bytes, 'x');
    return b;
  };
  // The oversized cases reach different checks. Lengths 507 and 506 with 497 value bytes are both
  // 513 bytes in all and fail on the size offered; 0xffff comes with only 26 bytes and fails on
  // the length field. The valid cases sit at both limits, 10 and 506.
  const Case cases[] = {
      {"empty", {}, ParamDecode::kShort},
      {"15 bytes", std::vector<std::uint8_t>(header.begin(), header.end() - 1), ParamDecode::kShort},
      {"length below 10", with_length(9, 0), ParamDecode::kBadLength},
      {"length 0", with_length(0, 0), ParamDecode::kBadLength},
      {"length beyond the bytes received", with_length(13, 2), ParamDecode::kTruncated},
      {"length 507", with_length(507, 497), ParamDecode::kOversized},
      {"length 0xffff", with_length(0xffff, 10), ParamDecode::kOversized},
      {"more than 512 bytes", with_length(506, 497), ParamDecode::kOversized},
      {"length 10 with no value", with_length(10, 0), ParamDecode::kOk},
      {"largest packet", with_length(506, 496), ParamDecode::kOk},
      {"bytes after the packet are ignored", with_length(11, 5), ParamDecode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamPacket out;
    // A marker that decoding would overwrite: the case header carries id 1026, so 4242 surviving
    // shows that out was not touched.
    out.id = 4242;
    ParamDecode r = decode_param_packet(c.bytes, out);
    EXPECT_EQ(r, c.expected);
    if (r == ParamDecode::kOk) {
      // The length field leaves out the first 6 bytes of the packet.
      EXPECT_EQ(out.wire_size(), out.length() + 6u);
      // The packet may be smaller than the input, since trailing bytes are allowed.
      EXPECT_LE(out.wire_size(), c.bytes.size());
    } else {
      EXPECT_EQ(out.id, 4242);
    }
  }
}

TEST(ParamPacketTest, HeaderOfARefusedPacketStillNamesTheRequest) {
  // The length 0x20 promises 22 value bytes and none follow, so the packet is truncated although
  // its header is whole.
  std::vector<std::uint8_t> b = hex_bytes("00 01 00 20 00 00 04 02 00 01 00 01 00 03 00 00");
  ParamPacket p;
  EXPECT_EQ(decode_param_packet(b, p), ParamDecode::kTruncated);
  ASSERT_TRUE(decode_param_header(b, p));
  EXPECT_EQ(p.route, kRouteImc);
  EXPECT_EQ(p.id, 1026);
  EXPECT_EQ(p.ind3, 3);
  // One byte short of a header, nothing can be read any more.
  EXPECT_FALSE(decode_param_header(std::span<const std::uint8_t>(b.data(), 15), p));
}

TEST(ParamPacketTest, ValueEncodingsRefuseWhatDoesNotFit) {
  ParamPacket p;
  // A request text has no NUL, so all 496 bytes can be characters; one more is refused and leaves
  // the value empty.
  EXPECT_TRUE(make_param_request(p, SET_PARAM, 1018, 0, 0, 0, std::string(kParamValueMax, 'a')));
  EXPECT_EQ(p.length(), kParamLengthMax);
  EXPECT_FALSE(make_param_request(p, SET_PARAM, 1018, 0, 0, 0, std::string(kParamValueMax + 1, 'a')));
  EXPECT_EQ(p.value_len, 0);

  // A reply text loses one byte to its NUL: 495 characters fill the value exactly and 496 no
  // longer fit.
  EXPECT_TRUE(set_text_reply_value(p, std::string(kParamValueMax - 1, 'b')));
  EXPECT_EQ(p.value_len, kParamValueMax);
  EXPECT_FALSE(set_text_reply_value(p, std::string(kParamValueMax, 'b')));
  EXPECT_EQ(p.value_len, 0);

  struct BinCase {
    std::vector<std::uint8_t> record;
    bool ok;
  };
  // 600 bytes are more than either count claims, so the 497 case fails on the value limit and not
  // for want of record bytes.
  std::vector<std::uint8_t> big(600, 0);
  big[0] = 0x01;
  big[1] = 0xf0;  // 496
  std::vector<std::uint8_t> too_big = big;
  too_big[1] = 0xf1;  // 497
  const BinCase bins[] = {
      {{0x00, 0x02}, true},         // only the count
      {{0x00, 0x01, 0xaa}, false},  // count below its own size
      {{0x00, 0x05, 0xaa}, false},  // count beyond the record
      {{0x00}, false},
      {big, true},
      {too_big, false},
  };
  for (const BinCase& b : bins) {
    ParamPacket r;
    EXPECT_EQ(set_binary_reply_value(r, b.record), b.ok)
        << hex_text(std::span(b.record).first(std::min<std::size_t>(2, b.record.size())));
  }
  // 494 characters plus NUL and flags are 497 bytes, one too many; 493 characters give exactly
  // 496.
  EXPECT_FALSE(set_name_reply_value(p, std::string(kParamValueMax - 2, 'n'), 0));
  EXPECT_TRUE(set_name_reply_value(p, std::string(kParamValueMax - 3, 'n'), 0));
}

TEST(ParamPacketTest, ValueTextIsTerminatedAndCutAtAnEmbeddedNul) {
  ParamPacket p;
  // value_len covers all four bytes, yet the text must stop at the NUL and leave out the 'x'.
  const std::uint8_t v[] = {'1', '0', 0, 'x'};
  std::copy(std::begin(v), std::end(v), p.value.begin());
  p.value_len = 4;
  EXPECT_EQ(param_value_text(p), "10");
  std::array<char, kParamValueMax + 1> buf;
  // Filled with a visible character, so a missing terminator would show as a 'z' after the sevens.
  buf.fill('z');
  ASSERT_TRUE(make_param_request(p, SET_PARAM, 1026, 0, 0, 0, std::string(kParamValueMax, '7')));
  copy_value_text(p, buf);
  EXPECT_EQ(std::string(buf.data()), std::string(kParamValueMax, '7'));
}

TEST(ParamPacketTest, ReplyGoesBackTheWayTheRequestCame) {
  struct Case {
    std::uint8_t route;
    std::uint8_t peer_slot;
    ReplyDestination::Kind kind;
    std::uint8_t card;
    std::uint8_t daemon;
  };
  // The peer slot matters only for route 2, where it becomes the card id less one. The unlisted
  // route 7 is handled like a local request.
  const Case cases[] = {
      {kRouteLocal, 1, ReplyDestination::kSameConnection, 0, 0},
      {kRouteImc, 1, ReplyDestination::kCard, 0, 6},
      {kRouteIoc, 0, ReplyDestination::kCard, 1, 3},
      {kRouteIoc, 1, ReplyDestination::kCard, 2, 3},
      {7, 1, ReplyDestination::kSameConnection, 0, 0},
  };
  for (const Case& c : cases) {
    ParamPacket req = request(GET_PARAM, 1026, 0, 0, 0);
    req.route = c.route;
    ReplyDestination d = param_reply_destination(req, c.peer_slot);
    EXPECT_EQ(d.kind, c.kind) << int(c.route);
    EXPECT_EQ(d.card, c.card) << int(c.route);
    EXPECT_EQ(d.daemon_id, c.daemon) << int(c.route);
  }
}

TEST(ParamPacketTest, ReplyBuiltHereCarriesRoute2AndNoSenderFields) {
  ParamPacket req = request(GET_PARAM, 1041, 1, 1, 9);
  // Sets the fields that a reply must not take over to nonzero values, so a reply that copied them
  // would fail.
  req.route = kRouteImc;
  req.sender_slot = 1;
  req.priority = 1;
  ParamPacket r = make_param_reply(req, kParamStatusInvalidIndex);
  EXPECT_EQ(r.command, GET_PARAM_RESP);
  EXPECT_EQ(r.route, kRouteIoc);
  EXPECT_EQ(r.sender_slot, 0);
  EXPECT_EQ(r.priority, 0);
  EXPECT_EQ(r.status, kParamStatusInvalidIndex);
  EXPECT_EQ(r.length(), 10);
  EXPECT_TRUE(param_reply_matches(req, r, true));
}

TEST(ParamPacketTest, ReplyMatching) {
  ParamPacket req = request(GET_PARAM, 1041, 1, 1, 9);
  // change is applied to a correct reply, so each row shows the effect of a single field. The two
  // results are without and with the demand for route 2, and only the route 1 row tells them
  // apart.
  struct Case {
    const char* what;
    std::function<void(ParamPacket&)> change;
    bool matches;
    bool matches_with_route;
  };
  const Case cases[] = {
      {"own reply", [](ParamPacket&) {}, true, true},
      {"route 1", [](ParamPacket& r) { r.route = kRouteImc; }, true, false},
      {"command + 2", [](ParamPacket& r) { r.command = TEST_PARAM; }, false, false},
      {"same command", [](ParamPacket& r) { r.command = GET_PARAM; }, false, false},
      {"other id", [](ParamPacket& r) { r.id = 1042; }, false, false},
      {"other ind1", [](ParamPacket& r) { r.ind1 = 0; }, false, false},
      {"other ind2", [](ParamPacket& r) { r.ind2 = 0; }, false, false},
      {"other ind3", [](ParamPacket& r) { r.ind3 = 8; }, false, false},
      {"other status", [](ParamPacket& r) { r.status = kParamStatusFailed; }, true, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh reply, so changes do not add up.
    ParamPacket r = make_param_reply(req, kParamStatusOk);
    c.change(r);
    EXPECT_EQ(param_reply_matches(req, r), c.matches) << c.what;
    EXPECT_EQ(param_reply_matches(req, r, true), c.matches_with_route) << c.what;
  }
}

TEST(ParamPacketTest, NotificationsReadBack) {
  std::array<char, kConfigCrcChars + 1> crc{};
  // 40 characters go in and the 32 that fit come back.
  ASSERT_TRUE(read_notify_config_crc(make_notify_config_crc(std::string(40, 'c')), crc));
  EXPECT_EQ(std::string(crc.data()), std::string(32, 'c'));
  ParamPacket shortened = make_notify_config_crc("");
  // An empty CRC still takes its 33 bytes: 10 + 33 = 43.
  EXPECT_EQ(shortened.length(), 43);
  ASSERT_TRUE(read_notify_config_crc(shortened, crc));
  // crc held 32 characters from the read before, so the empty text shows that the new terminator
  // was written at the front.
  EXPECT_EQ(std::string(crc.data()), "");
  // Shortens the packet by its count alone; the array still holds all its bytes, so the reader has
  // to go by value_len.
  shortened.value_len = 10;
  EXPECT_FALSE(read_notify_config_crc(shortened, crc));

  std::int32_t level = 0;
  // A negative level checks that the sign survives the trip.
  ASSERT_TRUE(read_notify_compat(make_notify_compat(kNotifyCompatId, -5), level));
  EXPECT_EQ(level, -5);
  // A reply without a value has no four bytes to read, so the level is refused even though the id
  // is the right one.
  ParamPacket empty = make_param_reply(request(GET_PARAM, 1087, 0, 0, 0), 0);
  EXPECT_FALSE(read_notify_compat(empty, level));
}

TEST(ParamPacketTest, IdRanges) {
  struct Case {
    std::uint16_t id;
    ParamIdRange range;
  };
  // Takes the ids on both sides of each bound, so a limit moved by one makes a case fail.
  const Case cases[] = {
      {0, ParamIdRange::kImc},        {999, ParamIdRange::kImc},      {1000, ParamIdRange::kCard},
      {1207, ParamIdRange::kCard},    {1208, ParamIdRange::kUnknown}, {1500, ParamIdRange::kUnknown},
      {1999, ParamIdRange::kUnknown}, {2000, ParamIdRange::kEngine},  {2038, ParamIdRange::kEngine},
      {2039, ParamIdRange::kUnknown}, {2999, ParamIdRange::kUnknown}, {3000, ParamIdRange::kImc},
      {65535, ParamIdRange::kImc},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param_id_range(c.id), c.range) << c.id;
  }
}

}  // namespace
}  // namespace paramdb
