// The Signaling messages the grandmaster sends, byte for byte, and the reading of a client's.
#include "ptpgm/signaling.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace sig = ptpgm::signaling;

namespace {

using Bytes = std::vector<std::uint8_t>;

sig::Header header(std::uint16_t sequenceId, std::uint16_t targetPort, std::uint8_t flags0 = 0x04) {
  sig::Header h;
  h.domainNumber = 24;
  h.flags0 = flags0;
  const std::uint8_t own[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03};
  const std::uint8_t client[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11};
  std::copy(own, own + 8, h.clockIdentity);
  std::copy(client, client + 8, h.targetClockIdentity);
  h.portNumber = 1;
  h.sequenceId = sequenceId;
  h.targetPortNumber = targetPort;
  return h;
}

// The 44 bytes before the first TLV, written out by hand.
Bytes start(std::uint16_t length, std::uint8_t flags0, std::uint16_t seq, std::uint16_t targetPort) {
  // Literal octets rather than the encoder's constants, so a wrong constant or offset shows up as
  // a difference. The 16-bit fields are split by hand, high octet first: a length of 56 becomes
  // 0x00, 0x38.
  return {0x0C, 0x02, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 24, 0x00, flags0, 0x00,
          0, 0, 0, 0, 0, 0, 0, 0,                          // correctionField
          0, 0, 0, 0,                                      // reserved
          0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03,  // own clockIdentity
          0x00, 0x01,                                      // portNumber
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0x05, 0x7F,
          0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11,  // target clockIdentity
          static_cast<std::uint8_t>(targetPort >> 8), static_cast<std::uint8_t>(targetPort)};
}

// The first operand is taken by value and extended, so calls can be nested to append several TLVs.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A failed encode gives n = 0 and so an empty vector, which cannot equal an expected message.
Bytes encoded(std::size_t n, const std::array<std::uint8_t, 128>& buf) { return Bytes(buf.begin(), buf.begin() + n); }

TEST(SignalingWire, GrantWithoutProfileTlv) {
  std::array<std::uint8_t, 128> buf{};
  // Interval -3 becomes 0xFD in two's complement and 300 s becomes 0x0000012C. The length is 44 +
  // 12 = 56.
  std::size_t n = sig::encodeGrant(buf, header(0x1234, 1), {0xB0, -3, 300, 1}, std::nullopt);
  Bytes tlv = {0x00, 0x05, 0x00, 0x08, 0xB0, 0xFD, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x01};
  EXPECT_EQ(encoded(n, buf), cat(start(56, 0x04, 0x1234, 1), tlv));
}

TEST(SignalingWire, GrantWithInterfaceRateTlv) {
  std::array<std::uint8_t, 128> buf{};
  // Target port 0x8001 has two different octets, so a swapped byte order would be noticed. The bit
  // period 1000000000 is 0x3B9ACA00, and the rate TLV's 22 octets bring the length from 56 to 78.
  std::size_t n = sig::encodeGrant(buf, header(7, 0x8001), {0x00, -7, 0, 0}, 1000000000ULL);
  Bytes grant = {0x00, 0x05, 0x00, 0x08, 0x00, 0xF9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes rate = {0x00, 0x03, 0x00, 0x12, 0x00, 0x19, 0xA7, 0x00, 0x00, 0x02,
                0x00, 0x00, 0x00, 0x00, 0x3B, 0x9A, 0xCA, 0x00,  // 1 ns in attoseconds
                0x00, 0x40, 0x02, 0xE0};                         // 64 and 736 bits
  EXPECT_EQ(encoded(n, buf), cat(cat(start(78, 0x04, 7, 0x8001), grant), rate));
}

TEST(SignalingWire, CancelAndAcknowledge) {
  std::array<std::uint8_t, 128> buf{};
  // Type 9 must arrive shifted into the high nibble, as 0x90, with the flags octet 0x05 passed
  // through from the header.
  std::size_t n = sig::encodeCancel(buf, header(0, 0xFFFF, 0x05), 9);
  EXPECT_EQ(encoded(n, buf), cat(start(50, 0x05, 0, 0xFFFF), {0x00, 0x06, 0x00, 0x02, 0x90, 0x00}));

  // The acknowledgement repeats the CANCEL's value octets as they came, reserved bits included.
  const std::array<std::uint8_t, 6> received = {0x00, 0x06, 0x00, 0x02, 0xB3, 0x5A};
  // The buffer still holds the 50 octets of the cancel above. The acknowledgement is just as long
  // and overwrites them all, with type 7 in place of 6.
  n = sig::encodeAckCancel(buf, header(0x0102, 2), received);
  EXPECT_EQ(encoded(n, buf), cat(start(50, 0x04, 0x0102, 2), {0x00, 0x07, 0x00, 0x02, 0xB3, 0x5A}));
}

TEST(SignalingWire, ShortBufferWritesNothing) {
  // Each buffer is one octet short: 77 for the 78 of a grant with rate TLV, 49 for the 50 of a
  // cancel or acknowledgement. This pins the exact limit of the size checks.
  std::array<std::uint8_t, 77> small{};
  EXPECT_EQ(sig::encodeGrant(small, header(1, 1), {0xB0, 0, 60, 1}, 100000000ULL), 0u);
  std::array<std::uint8_t, 49> tiny{};
  EXPECT_EQ(sig::encodeCancel(tiny, header(1, 1), 0), 0u);
  EXPECT_EQ(sig::encodeAckCancel(tiny, header(1, 1), std::array<std::uint8_t, 6>{}), 0u);
}

TEST(SignalingWire, ReadsOnlyWhatArrived) {
  // The request TLV has 4 + 6 = 10 octets, so the length is 54. Its value reads as type 9 in the
  // high nibble of 0x90, interval -2 from 0xFE and 3600 s from 0x0E10.
  Bytes frame = cat(start(54, 0x04, 0x4321, 0xFFFF), {0x00, 0x04, 0x00, 0x06, 0x90, 0xFE, 0x00, 0x00, 0x0E, 0x10});
  // A client's message: its own identity is where ours would be in a message we send.
  auto rx = sig::readReceived(frame);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->messageLength, 54);
  EXPECT_EQ(rx->sourceClockIdentity[0], 0x00);
  EXPECT_EQ(rx->sourceClockIdentity[7], 0x03);
  EXPECT_EQ(rx->sourcePortNumber, 1);
  EXPECT_EQ(rx->sequenceId, 0x4321);
  EXPECT_EQ(rx->targetClockIdentity[0], 0xAA);
  EXPECT_EQ(rx->targetPortNumber, 0xFFFF);
  // One octet less than the 44 needed up to the end of the target port.
  EXPECT_FALSE(sig::readReceived(std::span(frame).first(43)));

  auto req = sig::readRequest(std::span(frame).subspan(44));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->messageType(), 9);
  EXPECT_EQ(req->logInterval, -2);
  EXPECT_EQ(req->duration, 3600u);
  // Starting one octet late leaves 9 of the 10 octets a request TLV needs.
  EXPECT_FALSE(sig::readRequest(std::span(frame).subspan(45)));
}

}  // namespace
