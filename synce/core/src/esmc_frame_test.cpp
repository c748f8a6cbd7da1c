/*
 * Pins the ESMC frame byte for byte and the verdict for each kind of faulty frame. The encoder is
 * compared with complete golden frames and its CRC with known values. The receive check then runs
 * over a table: each case starts from the encoder's output for a neighbour's frame, alters it and
 * compares verdict and value, so the check tests also depend on the encoder.
 */
#include "synce/esmc_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kit/hex.h"

namespace synce {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// The receiver's address; it differs from the neighbour's source only in the last byte, 0x22
// against 0x11.
constexpr std::array<std::uint8_t, 6> kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x22};

std::vector<std::uint8_t> frame(const EsmcFrame& f) {
  std::array<std::uint8_t, kEsmcFrameSize> out{};
  encode_esmc_frame(f, out);
  return {out.begin(), out.end()};
}

// The check sequences below are the Ethernet CRC-32 of bytes 0-59 as zlib computes it
// (0xB42CFE3B and 0xED01EF0A), least significant byte first.
TEST(EsmcFrameTest, GoldenFrames) {
  EXPECT_EQ(hex_text(frame(EsmcFrame{})),
            "01 80 C2 00 00 02 00 00 00 00 00 00 88 09 0A 00 19 A7 00 01 10 00 00 00 01 00 04 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 3B FE 2C B4");
  // Against the default frame this changes the source, byte 20 from 0x10 to 0x18 for the event
  // flag, byte 27 to the SSM code, and with them the CRC.
  EsmcFrame event;
  event.source = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
  event.event = true;
  event.ssm = 0x0B;
  EXPECT_EQ(hex_text(frame(event)),
            "01 80 C2 00 00 02 02 00 00 00 00 11 88 09 0A 00 19 A7 00 01 18 00 00 00 01 00 04 0B "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 0A EF 01 ED");
}

TEST(EsmcFrameTest, CrcOfKnownTexts) {
  // The CRC-32 check value of "123456789" is 0xCBF43926; the function returns it byte-reversed.
  const std::string text = "123456789";
  EXPECT_EQ(esmcCrc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0x2639F4CBu);
  // With no data the two complements cancel out, which leaves 0.
  EXPECT_EQ(esmcCrc32({}), 0u);
}

struct CheckCase {
  const char* name;
  // Edits the good frame in place and may also resize it.
  std::function<void(std::vector<std::uint8_t>&)> change;
  EsmcVerdict verdict;
  // The number expected beside the verdict: the EtherType, length, subtype or TLV field that
  // failed, else 0.
  std::uint32_t value;
};

TEST(EsmcFrameTest, ReceiveChecksInOrder) {
  EsmcFrame neighbour;
  neighbour.source = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
  neighbour.ssm = 0x0B;
  using Frame = std::vector<std::uint8_t>;
  const CheckCase cases[] = {
      {"a good frame", [](Frame&) {}, EsmcVerdict::kAccepted, 0},
      {"13 bytes", [](Frame& f) { f.resize(13); }, EsmcVerdict::kIgnored, 0},
      {"14 bytes is looked at", [](Frame& f) { f.resize(14); }, EsmcVerdict::kTooShort, 14},
      {"another destination", [](Frame& f) { f[5] = 0x0E; }, EsmcVerdict::kNotEsmc, 0},
      {"our own MAC, before the EtherType",
       [](Frame& f) {
         // Two faults at once: an EtherType test placed first would give kWrongEtherType with
         // 0x88F7 instead.
         std::copy(kOwnMac.begin(), kOwnMac.end(), f.begin() + 6);
         f[12] = 0x88;
         f[13] = 0xF7;
       },
       EsmcVerdict::kOwnMac, 0},
      {"another EtherType", [](Frame& f) { f[13] = 0xF7; }, EsmcVerdict::kWrongEtherType, 0x88F7},
      {"63 bytes", [](Frame& f) { f.resize(63); }, EsmcVerdict::kTooShort, 63},
      {"another OUI", [](Frame& f) { f[17] = 0xA8; }, EsmcVerdict::kWrongOui, 0},
      {"another subtype", [](Frame& f) { f[14] = 0x01; }, EsmcVerdict::kWrongSubtype, 1},
      {"OUI looked at before the subtype",
       [](Frame& f) {
         // Both fields are wrong here, so the verdict shows which test runs first.
         f[14] = 0x01;
         f[15] = 0x01;
       },
       EsmcVerdict::kWrongOui, 0},
      {"another TLV type", [](Frame& f) { f[24] = 0x02; }, EsmcVerdict::kWrongTlvType, 2},
      {"another TLV length", [](Frame& f) { f[26] = 0x08; }, EsmcVerdict::kWrongTlvLength, 8},
      // What the receiver does not look at.
      {"another ITU-T subtype", [](Frame& f) { f[19] = 0x02; }, EsmcVerdict::kAccepted, 0},
      {"another version", [](Frame& f) { f[20] = 0x20; }, EsmcVerdict::kAccepted, 0},
      {"a corrupted check sequence", [](Frame& f) { f[63] ^= 0xFF; }, EsmcVerdict::kAccepted, 0},
      {"a long frame", [](Frame& f) { f.resize(kEsmcMaxReceive, 0xEE); }, EsmcVerdict::kAccepted, 0},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one change cannot leak into the next.
    Frame f = frame(neighbour);
    // The CRC is not recomputed after the change, so the accepted cases with altered fields carry
    // a stale one.
    c.change(f);
    const EsmcCheck check = check_esmc_frame(f, kOwnMac);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.value, c.value);
    // The SSM code is compared only on acceptance, the one path that fills it in.
    if (c.verdict == EsmcVerdict::kAccepted) {
      EXPECT_EQ(check.ssm, 0x0B);
    }
  }
}

}  // namespace
}  // namespace synce
