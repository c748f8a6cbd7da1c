// The engine messages as exact bytes both ways, and the program file's header check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginelink/engine_msg.h"
#include "enginelink/route.h"
#include "kit/hex.h"

namespace enginelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares each message with a fixed byte string in both directions, so a swapped field or byte
// order that encoder and decoder share would still show.
TEST(EngineMessages, GoldenBytesBothWays) {
  // One buffer serves all the encoders. It is larger than the messages, so each check compares
  // only the leading bytes that the encoder reported.
  Bytes out(kFileBlockSize + 4);

  const EngineValueRequest get{kMsgValueGet, 0x00123405, 7, 1, 0xFFFE, 0};
  const Bytes getBytes = kit::hex_bytes("0130 00123405 0007 0001 FFFE");
  ASSERT_EQ(EncodeValueRequest(get, out), getBytes.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), getBytes);
  EngineValueRequest q;
  ASSERT_TRUE(DecodeValueRequest(getBytes, q));
  EXPECT_EQ(q.seq, 0x00123405u);
  EXPECT_EQ(q.idx2, 0xFFFE);

  const EngineValueRequest set{kMsgValueSet, 0x100, 3, 0, 0, 2};
  const Bytes setBytes = kit::hex_bytes("0131 00000100 0003 0000 0000 00000002");
  ASSERT_EQ(EncodeValueRequest(set, out), setBytes.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), setBytes);
  ASSERT_TRUE(DecodeValueRequest(setBytes, q));
  EXPECT_EQ(q.value, 2u);

  // Status is signed on the wire: FFFB decodes to -5. The value DEADBEEF has its top bit set and
  // must come back unsigned.
  const Bytes getReplyBytes = kit::hex_bytes("0130 00123405 FFFB 0007 0001 0002 DEADBEEF");
  EngineGetReply g;
  ASSERT_TRUE(DecodeGetReply(getReplyBytes, g));
  EXPECT_EQ(g.status, -5);
  EXPECT_EQ(g.value, 0xDEADBEEFu);
  ASSERT_EQ(EncodeGetReply(g, out), getReplyBytes.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), getReplyBytes);

  const Bytes ackBytes = kit::hex_bytes("0150 00000A01 0064");
  EngineStatusReply s;
  ASSERT_TRUE(DecodeStatusReply(ackBytes, s));
  EXPECT_EQ(s.type, kMsgFileBlock);
  EXPECT_EQ(s.status, 100);
  ASSERT_EQ(EncodeStatusReply(s, out), ackBytes.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), ackBytes);

  const Bytes data = {0x7E, 0x7D, 0x00, 0x01, 0x02};
  // Five data bytes still give a message of full block size. The 7E and 7D among them must appear
  // unchanged, as this layer does no escaping.
  ASSERT_EQ(EncodeFileBlock(EngineFileBlock{0x0A01, 100000, 99328, data}, out), kFileBlockSize);
  Bytes block = kit::hex_bytes("0150 00000A01 000186A0 00018400 7E7D000102");
  block.resize(kFileBlockSize);  // the rest of the last block is padding
  EXPECT_EQ(Bytes(out.begin(), out.begin() + kFileBlockSize), block);
  EngineFileBlock b;
  ASSERT_TRUE(DecodeFileBlock(block, b));
  EXPECT_EQ(b.offset, 99328u);
  // The decoder cannot tell padding from data, so it hands back the whole data field and not the
  // five bytes that went in.
  EXPECT_EQ(b.data.size(), kFileBlockData);

  const Bytes noticeBytes = kit::hex_bytes("0100 0013 01 00 04 0000000000");
  EngineNotice n;
  ASSERT_TRUE(DecodeNotice(noticeBytes, n));
  EXPECT_EQ(n.code, 19);
  EXPECT_EQ(n.state, 1);
  EXPECT_EQ(n.instance, 4);
  ASSERT_EQ(EncodeNotice(n, out), noticeBytes.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), noticeBytes);
}

TEST(EngineMessages, DecodersRefuseOtherSizesAndLeaveTheOutputAlone) {
  // The sequence 77 differs from the 1 in the bad inputs, so a decoder that wrote its output
  // before checking would be caught below.
  EngineValueRequest q{kMsgValueGet, 77, 1, 1, 1, 1};
  EXPECT_FALSE(DecodeValueRequest(kit::hex_bytes("0130 00000001 0007 0001 0002 00"), q));  // 13-byte get
  EXPECT_FALSE(DecodeValueRequest(kit::hex_bytes("0131 00000001 0007 0001 0002"), q));     // 12-byte set
  EXPECT_FALSE(DecodeValueRequest(kit::hex_bytes("00C8 00000001 0007 0001 0002"), q));     // type 200
  EXPECT_EQ(q.seq, 77u);
  EngineGetReply g;
  // 17 bytes, one short of a complete get reply.
  EXPECT_FALSE(DecodeGetReply(kit::hex_bytes("0130 00000001 0000 0007 0001 0002 000000"), g));
  EngineStatusReply s;
  // 7 bytes, with the status cut in half.
  EXPECT_FALSE(DecodeStatusReply(kit::hex_bytes("0131 00000001 00"), s));
  EngineNotice n{kMsgNotice, 5, 1, 1};
  EXPECT_FALSE(DecodeNotice(kit::hex_bytes("0100 0013 01 00 04 00000000"), n));  // 11 bytes
  EXPECT_EQ(n.code, 5);
  EXPECT_TRUE(DecodeNotice(kit::hex_bytes("0100 0013 01 00 04 0000000000 FFFF"), n));  // longer: 12 read
  EXPECT_EQ(PayloadType(kit::hex_bytes("01")), 0);
  EngineFileBlock b;
  EXPECT_FALSE(DecodeFileBlock(Bytes(kFileBlockSize - 1), b));
  Bytes big(2000);
  // One data byte over the limit gives 0, not a truncated block.
  EXPECT_EQ(EncodeFileBlock(EngineFileBlock{1, 1, 0, Bytes(kFileBlockData + 1)}, big), 0u);
}

// Builds a zeroed header with texts at offsets 0, 6 and 22. Each text is cut to its field of 6, 16
// or 42 bytes, and one that fills its field gets no NUL, so reading runs on into the next field.
Bytes header(const std::string& text0, const std::string& text6, const std::string& text22) {
  Bytes h(kRteHeaderBytes);
  std::memcpy(h.data(), text0.data(), std::min<std::size_t>(text0.size(), 6));
  std::memcpy(h.data() + 6, text6.data(), std::min<std::size_t>(text6.size(), 16));
  std::memcpy(h.data() + 22, text22.data(), std::min<std::size_t>(text22.size(), 42));
  return h;
}

// A good header yields its version packed one byte per part: 5.3.21 becomes 0x050315, since 21 is
// 0x15.
TEST(RteHeader, VersionOrBadHeader) {
  struct Case {
    const char* what;
    Bytes header;
    int result;
  };
  // The empty middle text leaves a NUL at byte 6, so the tag search sees an empty string although
  // the version itself is valid.
  Bytes tagLate = header("%", "", "5.3.21");
  std::memcpy(tagLate.data() + 40, "50321", 5);  // after the NUL that ends the text at byte 6
  // With no terminator in the input, the parser must stop at the header's end. The run of digits
  // also has no dots, so it is no three-part version.
  Bytes noNul(kRteHeaderBytes, '1');
  noNul[0] = '%';
  const Case cases[] = {
      {"valid", header("%RTE", "ENGINE 50321", "5.3.21"), 0x050315},
      {"no %", header("#RTE", "ENGINE 50321", "5.3.21"), kRteBadHeader},
      {"no 50321", header("%RTE", "ENGINE 50312", "5.3.21"), kRteBadHeader},
      {"version of two parts", header("%RTE", "ENGINE 50321", "5.3"), kRteBadHeader},
      {"version not a number", header("%RTE", "ENGINE 50321", "v5.3.21"), kRteBadHeader},
      {"text from 6 running on into the version", header("%", "ENGINE-TAG-FREE.", "1.2.3 50321"), 0x010203},
      {"50321 behind a NUL", tagLate, kRteBadHeader},
      {"no NUL anywhere", noNul, kRteBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseRteHeader(c.header), c.result);
  }
  // Ten bytes with the right first character: the length check alone must refuse them before the
  // later offsets are read.
  EXPECT_EQ(ParseRteHeader(Bytes(10, '%')), kRteBadHeader);
}

}  // namespace
}  // namespace enginelink
