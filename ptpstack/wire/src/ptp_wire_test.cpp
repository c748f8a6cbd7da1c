// The PTP messages of the stack, byte for byte in both directions: the grandmaster's GRANT (with
// and without the interface-rate TLV), CANCEL and ACKNOWLEDGE_CANCEL, the REQUEST and CANCEL it
// reads, the Announce fields of the best master comparison, and the probe's REQUEST, timed
// messages and Announce.
#include "ptpwire/ptp_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kit/hex.h"

namespace wire = ptp2::wire;

namespace {

// Header of this clock's Signaling messages to client AA BB CC DD EE FF 00 11 (domain 24).
wire::SignalingHeader header(std::uint16_t sequenceId, std::uint16_t targetPort, std::uint8_t flags0 = 0x04) {
  // The message length is left unset. The encoders must work it out, since this same header yields
  // 56, 78, 50 and 54 in the expected bytes depending on the TLVs behind it.
  wire::SignalingHeader h;
  h.common.messageType = 12;
  h.common.domainNumber = 24;
  // The default 0x04 is the unicast flag in the first flag octet. The cancel test passes 0x05 to
  // show that a further bit in that octet is carried through.
  h.common.flagField = {flags0, 0};
  h.common.source = {{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}, 1};
  h.common.sequenceId = sequenceId;
  h.common.controlField = 5;
  h.common.logMessageInterval = 0x7F;
  h.target = {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}, targetPort};
  return h;
}

// Gives the first n bytes as hex text, so a mismatch prints readable bytes. A refused encode
// returns 0 and yields empty text, which then fails the comparison; n must not exceed 128.
std::string encoded(std::size_t n, const std::array<std::uint8_t, 128>& buf) {
  return kit::hex_text(std::span(buf).first(n));
}

// clang-format off
const char kGrant[] =
    "0C 02 00 38 18 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"  // header, messageLength 56
    " 00 1B 21 FF FE 01 02 03 00 01 12 34 05 7F"                      // source, sequenceId, control
    " AA BB CC DD EE FF 00 11 00 01"                                  // target port identity
    " 00 05 00 08 B0 FD 00 00 01 2C 00 01";                           // Announce, -3, 300 s, renewal
// Length 0x4E is 78: the 56 bytes of a plain grant plus a second TLV of 22, made of a 4-byte head
// and a value of 0x12 = 18 bytes.
const char kGrantWithRate[] =
    "0C 02 00 4E 18 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    " 00 1B 21 FF FE 01 02 03 00 01 00 07 05 7F"
    " AA BB CC DD EE FF 00 11 80 01"
    " 00 05 00 08 00 F9 00 00 00 00 00 00"                            // Sync, -7, 0 s, no renewal
    " 00 03 00 12 00 19 A7 00 00 02 00 00 00 00 3B 9A CA 00 00 40 02 E0";  // 1 ns, 64, 736 bits
// Length 0x32 is 50: 44 bytes of header with target port, a 4-byte TLV head and a 2-byte value.
// Target port FF FF addresses all ports.
const char kCancel[] =
    "0C 02 00 32 18 00 05 00  00 00 00 00 00 00 00 00  00 00 00 00"
    " 00 1B 21 FF FE 01 02 03 00 01 00 00 05 7F"
    " AA BB CC DD EE FF 00 11 FF FF"
    " 00 06 00 02 90 00";                                             // Delay_Resp
// The value's first octet B3 holds message type 11 in its high four bits and reserved bits 3 in
// its low four; 5A is the reserved octet after it.
const char kAckCancel[] =
    "0C 02 00 32 18 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    " 00 1B 21 FF FE 01 02 03 00 01 01 02 05 7F"
    " AA BB CC DD EE FF 00 11 00 02"
    " 00 07 00 02 B3 5A";                                             // as received, reserved bits kept
// clang-format on

TEST(PtpWire, GrantWithoutInterfaceRate) {
  std::array<std::uint8_t, 128> buf{};
  std::size_t n = wire::encode_grant(header(0x1234, 1), {0xB0, -3, 300, 1}, nullptr, buf);
  // The expected text goes through bytes and back, so the spacing in the constants has no effect
  // on the comparison.
  EXPECT_EQ(encoded(n, buf), kit::hex_text(kit::hex_bytes(kGrant)));

  const std::vector<std::uint8_t> bytes = kit::hex_bytes(kGrant);
  wire::SignalingHeader h;
  ASSERT_TRUE(wire::decode_signaling_header(bytes, h));
  EXPECT_EQ(h.common.messageType, 12);
  EXPECT_EQ(h.common.messageLength, 56);
  EXPECT_EQ(h.common.domainNumber, 24);
  EXPECT_EQ(h.common.sequenceId, 0x1234);
  EXPECT_EQ(h.common.logMessageInterval, 0x7F);
  EXPECT_EQ(h.target.portNumber, 1);
  wire::TlvHead head;
  // The first TLV starts at 44, after the 34-byte common header and the 10-byte target port
  // identity.
  ASSERT_TRUE(wire::decode_tlv_head(std::span(bytes).subspan(44), head));
  EXPECT_EQ(head.tlvType, wire::kTlvGrant);
  EXPECT_EQ(head.lengthField, 8);
  wire::GrantTlv g;
  // The value decoder takes the bytes after the 4-byte TLV head, hence 44 + 4 = 48. The caller has
  // to read the head first to know which value decoder fits.
  ASSERT_TRUE(wire::decode_grant_value(std::span(bytes).subspan(48), g));
  EXPECT_EQ(g.messageTypeOctet, 0xB0);
  // The octet FD is read as signed: 253 - 256 = -3, a period of 2^-3 s or eight messages a second.
  EXPECT_EQ(g.logInterMessagePeriod, -3);
  EXPECT_EQ(g.durationField, 300u);
  EXPECT_EQ(g.renewalInvited, 1);
}

TEST(PtpWire, GrantWithInterfaceRate) {
  std::array<std::uint8_t, 128> buf{};
  wire::InterfaceRateTlv rate;
  // Only the bit period is set. The 64 and 736 in the expected bytes come from the struct's own
  // initial values, so changing those defaults changes what goes on the wire.
  rate.interfaceBitPeriod = 1000000000ULL;
  // A non-null rate pointer is what adds the second TLV. Port 0x8001 has its top bit set and two
  // different octets, so a sign or byte order mistake would show.
  std::size_t n = wire::encode_grant(header(7, 0x8001), {0x00, -7, 0, 0}, &rate, buf);
  EXPECT_EQ(encoded(n, buf), kit::hex_text(kit::hex_bytes(kGrantWithRate)));
}

TEST(PtpWire, CancelAndAcknowledge) {
  std::array<std::uint8_t, 128> buf{};
  // One encoder serves both messages; the TLV type in the struct decides between 00 06 and 00 07.
  std::size_t n = wire::encode_cancel(header(0, 0xFFFF, 0x05), {wire::kTlvCancel, 0x90, 0}, buf);
  EXPECT_EQ(encoded(n, buf), kit::hex_text(kit::hex_bytes(kCancel)));
  n = wire::encode_cancel(header(0x0102, 2), {wire::kTlvAckCancel, 0xB3, 0x5A}, buf);
  EXPECT_EQ(encoded(n, buf), kit::hex_text(kit::hex_bytes(kAckCancel)));

  const std::vector<std::uint8_t> bytes = kit::hex_bytes(kAckCancel);
  // The type is given beforehand because the decoder sees only the two value bytes, which do not
  // contain it.
  wire::CancelTlv c{wire::kTlvAckCancel};
  ASSERT_TRUE(wire::decode_cancel_value(std::span(bytes).subspan(48), c));
  EXPECT_EQ(c.messageTypeOctet, 0xB3);
  EXPECT_EQ(c.reserved, 0x5A);
}

TEST(PtpWire, Request) {
  const char kRequest[] = "00 04 00 06 90 FE 00 00 0E 10";  // Delay_Resp, -2, 3600 s
  std::array<std::uint8_t, 128> buf{};
  // This encodes the bare TLV without a Signaling header: a 4-byte head and a 6-byte value, 10
  // bytes in all.
  ASSERT_TRUE(wire::encode_request_tlv({0x90, -2, 3600}, buf));
  EXPECT_EQ(encoded(wire::kRequestTlvLength, buf), kit::hex_text(kit::hex_bytes(kRequest)));
  const std::vector<std::uint8_t> bytes = kit::hex_bytes(kRequest);
  wire::RequestTlv r;
  ASSERT_TRUE(wire::decode_request_value(std::span(bytes).subspan(4), r));
  // The message type is the high half of the octet, so 0x90 gives 9.
  EXPECT_EQ(r.messageType(), 9);
  EXPECT_EQ(r.logInterMessagePeriod, -2);
  EXPECT_EQ(r.durationField, 3600u);
}

// A probe's REQUEST to every port of its grandmaster.
TEST(PtpWire, RequestMessage) {
  // clang-format off
  const char kRequestMessage[] =
      "0C 02 00 36 18 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"  // messageLength 54
      " 00 1B 21 FF FE 01 02 03 00 01 00 05 05 7F"
      " AA BB CC DD EE FF 00 11 FF FF"
      " 00 04 00 06 90 FE 00 00 0E 10";                                 // Delay_Resp, -2, 3600 s
  // clang-format on
  std::array<std::uint8_t, 128> buf{};
  const std::size_t n = wire::encode_request(header(5, 0xFFFF), {0x90, -2, 3600}, buf);
  EXPECT_EQ(encoded(n, buf), kit::hex_text(kit::hex_bytes(kRequestMessage)));
  // The message needs 44 + 10 = 54 bytes. With room for 53 the encoder reports 0 instead of a
  // shortened message.
  EXPECT_EQ(wire::encode_request(header(5, 0xFFFF), {0x90, -2, 3600}, std::span(buf).first(53)), 0u);
}

// The timed messages: a two-step Sync (44 bytes) and a Delay_Resp with its requesting port (54).
TEST(PtpWire, TimedMessages) {
  struct Case {
    const char* name;
    // Selects the 10-byte port identity after the timestamp, which makes the difference between 44
    // and 54 bytes. Encoder and decoder must be told the same.
    bool withRequesting;
    wire::TimedMessage message;
    const char* bytes;
  };
  // Message type and control field keep their initial values, which must be 0 to match the
  // expected Sync bytes.
  wire::TimedMessage sync;
  sync.header.messageLength = 44;
  sync.header.domainNumber = 24;
  sync.header.flagField = {wire::kFlagTwoStep | wire::kFlagUnicast, 0};
  // The correction counts nanoseconds in units of 2^-16, so 0x18000 / 65536 = 1.5.
  sync.header.correctionField = 0x18000;  // 1.5 ns
  sync.header.source = {{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}, 1};
  sync.header.sequenceId = 0x2A;
  sync.header.logMessageInterval = wire::kLogIntervalUnused;
  // The seconds take six octets on the wire; 999999999 is the largest nanosecond value below a
  // full second.
  sync.timestamp = {0x000165432100ULL, 999999999};
  // Copied only after sync is filled in, because the domain number and source identity are taken
  // over unchanged.
  wire::TimedMessage resp = sync;
  resp.header.messageType = 9;
  resp.header.messageLength = 54;
  resp.header.flagField = {wire::kFlagUnicast, 0};
  // A negative correction must fill all eight octets with FF, which a 32-bit or unsigned shortcut
  // would not survive on the way back.
  resp.header.correctionField = -1;
  resp.header.sequenceId = 0x1234;
  resp.header.controlField = 3;
  resp.header.logMessageInterval = -4;
  // The low 32 bits of these seconds are zero, so code that dropped the upper 16 bits would give
  // 0.
  resp.timestamp = {0x600000000000ULL, 1};
  resp.requesting = {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}, 0x8001};
  // clang-format off
  const Case kCases[] = {
      {"Sync", false, sync,
       "00 02 00 2C 18 00 06 00  00 00 00 00 00 01 80 00  00 00 00 00"
       " 00 1B 21 FF FE 01 02 03 00 01 00 2A 00 7F"
       " 00 01 65 43 21 00 3B 9A C9 FF"},                               // originTimestamp
      {"Delay_Resp", true, resp,
       "09 02 00 36 18 00 04 00  FF FF FF FF FF FF FF FF  00 00 00 00"
       " 00 1B 21 FF FE 01 02 03 00 01 12 34 03 FC"
       " 60 00 00 00 00 00 00 00 00 01"                                 // receiveTimestamp
       " AA BB CC DD EE FF 00 11 80 01"},                               // requestingPortIdentity
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = kit::hex_bytes(c.bytes);
    std::array<std::uint8_t, 128> buf{};
    ASSERT_TRUE(wire::encode_timed(c.message, c.withRequesting, buf));
    EXPECT_EQ(encoded(bytes.size(), buf), kit::hex_text(bytes));
    EXPECT_FALSE(wire::encode_timed(c.message, c.withRequesting, std::span(buf).first(bytes.size() - 1)));

    wire::TimedMessage m;
    ASSERT_TRUE(wire::decode_timed(bytes, m, c.withRequesting));
    EXPECT_EQ(m.header.messageType, c.message.header.messageType);
    EXPECT_EQ(m.header.flagField, c.message.header.flagField);
    EXPECT_EQ(m.header.correctionField, c.message.header.correctionField);
    EXPECT_EQ(m.header.sequenceId, c.message.header.sequenceId);
    EXPECT_EQ(m.header.logMessageInterval, c.message.header.logMessageInterval);
    EXPECT_EQ(m.timestamp.seconds, c.message.timestamp.seconds);
    EXPECT_EQ(m.timestamp.nanoseconds, c.message.timestamp.nanoseconds);
    // For the Sync, both sides still hold the initial identity, which shows that decoding without
    // the requesting port leaves that field alone.
    EXPECT_EQ(m.requesting, c.message.requesting);
    // Runs after the field checks because it decodes into the same object.
    EXPECT_FALSE(wire::decode_timed(std::span(bytes).first(bytes.size() - 1), m, c.withRequesting));

    // The correction rewritten in place, nothing else.
    std::vector<std::uint8_t> corrected = bytes;
    // Eight different octets make any swap in the byte order visible. The field lies at offsets 8
    // to 15.
    ASSERT_TRUE(wire::encode_correction(0x0102030405060708, corrected));
    EXPECT_EQ(kit::hex_text(std::span(corrected).subspan(8, 8)),
              kit::hex_text(kit::hex_bytes("01 02 03 04 05 06 07 08")));
    EXPECT_EQ(kit::hex_text(std::span(corrected).subspan(16)), kit::hex_text(std::span(bytes).subspan(16)));
    // The field ends at offset 16, yet 33 bytes are refused: the whole 34-byte common header must
    // be present.
    EXPECT_FALSE(wire::encode_correction(0, std::span(corrected).first(wire::kCommonHeaderLength - 1)));
  }
}

TEST(PtpWire, AnnounceFields) {
  // clang-format off
  const std::vector<std::uint8_t> bytes = kit::hex_bytes(
      "0B 02 00 40 00 00 08 01  00 00 00 00 00 00 00 00  00 00 00 00"
      " 00 1D C1 FF FE 12 34 56 00 01 01 10 05 01"
      " 00 00 00 00 00 00 00 00 00 00 00 25 00"     // originTimestamp, currentUtcOffset 37
      " 64 06 21 4E 5D 80 00 1D C1 FF FE 12 34 56"   // priority1 100, quality, priority2, identity
      " 00 00 20");                                  // stepsRemoved, timeSource GPS
  // clang-format on
  wire::Announce a;
  ASSERT_TRUE(wire::decode_announce(bytes, a));
  EXPECT_EQ(a.header.messageType, 11);
  EXPECT_EQ(a.header.flagField[0], 0x08);
  EXPECT_EQ(a.header.sequenceId, 0x0110);
  EXPECT_EQ(a.header.logMessageInterval, 1);
  EXPECT_EQ(a.currentUtcOffset, 37);
  EXPECT_EQ(a.grandmasterPriority1, 100);
  EXPECT_EQ(a.grandmasterClockClass, 6);
  EXPECT_EQ(a.grandmasterClockAccuracy, 0x21);
  EXPECT_EQ(a.grandmasterOffsetScaledLogVariance, 0x4E5D);
  EXPECT_EQ(a.grandmasterPriority2, 128);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(a.grandmasterIdentity, (wire::ClockIdentity{0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56}));
  EXPECT_EQ(a.timeSource, 0x20);

  std::array<std::uint8_t, 128> buf{};
  // Encoding the decoded struct also covers what is not compared above, such as the second flag
  // octet 01 and the source identity.
  ASSERT_TRUE(wire::encode_announce(a, buf));
  EXPECT_EQ(encoded(wire::kAnnounceLength, buf), kit::hex_text(bytes));
  EXPECT_FALSE(wire::encode_announce(a, std::span(buf).first(wire::kAnnounceLength - 1)));
}

// Nothing is read past what arrived, nothing written past the room given.
TEST(PtpWire, ShortInputAndOutput) {
  const std::vector<std::uint8_t> grant = kit::hex_bytes(kGrant);
  wire::SignalingHeader h;
  EXPECT_FALSE(wire::decode_signaling_header(std::span(grant).first(43), h));
  wire::CommonHeader c;
  // Exactly 34 bytes must be accepted, which together with the refusal of 33 pins the limit.
  EXPECT_TRUE(wire::decode_common_header(std::span(grant).first(34), c));
  EXPECT_FALSE(wire::decode_common_header(std::span(grant).first(33), c));
  wire::TlvHead t;
  EXPECT_FALSE(wire::decode_tlv_head(std::span(grant).subspan(44, 3), t));
  wire::RequestTlv r;
  // A grant's bytes serve here as a request value, since only the length matters: 5 of the 6 bytes
  // needed.
  EXPECT_FALSE(wire::decode_request_value(std::span(grant).subspan(48, 5), r));
  wire::GrantTlv g;
  EXPECT_FALSE(wire::decode_grant_value(std::span(grant).subspan(48, 7), g));
  wire::CancelTlv k;
  EXPECT_FALSE(wire::decode_cancel_value(std::span(grant).subspan(48, 1), k));
  wire::Announce a;
  EXPECT_FALSE(wire::decode_announce(std::vector<std::uint8_t>(63), a));

  // One byte less than the 78 of a grant with the rate TLV.
  std::array<std::uint8_t, 77> room{};
  wire::InterfaceRateTlv rate;
  // A plain grant of 56 bytes would fit, but the encoder must refuse rather than leave the rate
  // TLV out.
  EXPECT_EQ(wire::encode_grant(header(1, 1), {0xB0, 0, 60, 1}, &rate, room), 0u);
  EXPECT_EQ(wire::encode_grant(header(1, 1), {0xB0, 0, 60, 1}, nullptr, std::span(room).first(55)), 0u);
  EXPECT_EQ(wire::encode_cancel(header(1, 1), {}, std::span(room).first(49)), 0u);
}

}  // namespace
