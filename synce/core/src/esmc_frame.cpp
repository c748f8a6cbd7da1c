/*
 * Builds and checks the 64-byte ESMC frame. Encoding writes the fields in wire order, then appends
 * a CRC taken over the bytes already in the buffer. Checking reads the same layout back and
 * returns the verdict of the first test that fails, with the offending number for some verdicts,
 * or the SSM code on acceptance. No state is kept between calls.
 */
#include "synce/esmc_frame.h"

#include <algorithm>

#include "platform/codec.h"

namespace synce {

namespace {

// The CRC of each nibble value under the reflected polynomial 0xEDB88320.
constexpr std::array<std::uint32_t, 16> make_nibble_table() {
  std::array<std::uint32_t, 16> t{};
  for (std::uint32_t n = 0; n < 16; ++n) {
    // For n = 1 the first shift gives 0xEDB88320; three more, each dropping a 0 bit, give
    // 0x1DB71064.
    std::uint32_t c = n;
    for (int bit = 0; bit < 4; ++bit) {
      c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    t[n] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 16> kNibbleTable = make_nibble_table();

constexpr std::uint32_t byte_reversed(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

constexpr std::size_t kMinInspected = 14;  // a frame must hold more than its Ethernet header

}  // namespace

std::uint32_t esmcCrc32(std::span<const std::uint8_t> data) {
  // The running value starts at 0: the all-ones start and the final complement are the two
  // complements around the loop.
  std::uint32_t crc = 0;
  crc = ~crc;
  for (std::uint8_t b : data) {
    // The reflected CRC takes the least significant bits first, so the low nibble must go before
    // the high one.
    crc = (crc >> 4) ^ kNibbleTable[(crc ^ b) & 0x0F];
    crc = (crc >> 4) ^ kNibbleTable[(crc ^ (b >> 4)) & 0x0F];
  }
  // The big-endian writer would send the high byte first, but the wire wants the low one:
  // 0xB42CFE3B is returned as 0x3BFE2CB4.
  return byte_reversed(~crc);
}

void encode_esmc_frame(const EsmcFrame& f, std::span<std::uint8_t, kEsmcFrameSize> out) {
  plat::BeWriter w(out);
  w.bytes(kSlowProtocolsAddress)
      .bytes(f.source)
      .u16(kEsmcEtherType)
      .u8(kEsmcSubtype)
      .bytes(kItuOui)
      .u16(kItuSubtype)
      .u8(static_cast<std::uint8_t>(kEsmcVersion | (f.event ? kEsmcEventFlag : 0)))
      .zeros(3)
      .u8(kQlTlvType)
      .u16(kQlTlvLength)
      .u8(f.ssm)
      .zeros(kEsmcCrcOffset - 28);
  // Must come last: the CRC covers the padding too.
  w.u32(esmcCrc32(std::span<const std::uint8_t>(out).first(kEsmcCrcOffset)));
}

EsmcCheck check_esmc_frame(std::span<const std::uint8_t> frame, std::span<const std::uint8_t, 6> ownMac) {
  EsmcCheck c;
  if (frame.size() < kMinInspected) {
    return c;
  }
  plat::BeReader r(frame);
  std::array<std::uint8_t, 6> destination{};
  std::array<std::uint8_t, 6> source{};
  std::uint16_t etherType = 0;
  r.bytes(destination);
  r.bytes(source);
  r.u16(etherType);
  if (destination != kSlowProtocolsAddress) {
    c.verdict = EsmcVerdict::kNotEsmc;
    return c;
  }
  // Tested before the EtherType, so a frame of our own is reported as such whatever it carries.
  if (std::equal(source.begin(), source.end(), ownMac.begin())) {
    c.verdict = EsmcVerdict::kOwnMac;
    return c;
  }
  if (etherType != kEsmcEtherType) {
    c.verdict = EsmcVerdict::kWrongEtherType;
    c.value = etherType;
    return c;
  }
  // From here on the reads need no result checks, as every field lies within these 64 bytes.
  if (frame.size() < kEsmcFrameSize) {
    c.verdict = EsmcVerdict::kTooShort;
    c.value = static_cast<std::uint32_t>(frame.size());
    return c;
  }
  std::uint8_t subtype = 0;
  std::array<std::uint8_t, 3> oui{};
  std::uint16_t ituSubtype = 0;
  std::uint8_t flags = 0;
  std::uint8_t tlvType = 0;
  std::uint16_t tlvLength = 0;
  std::uint8_t ssm = 0;
  r.u8(subtype);
  r.bytes(oui);
  r.u16(ituSubtype);
  r.u8(flags);
  r.skip(3);
  r.u8(tlvType);
  r.u16(tlvLength);
  r.u8(ssm);
  if (oui != kItuOui) {
    c.verdict = EsmcVerdict::kWrongOui;
    return c;
  }
  if (subtype != kEsmcSubtype) {
    c.verdict = EsmcVerdict::kWrongSubtype;
    c.value = subtype;
    return c;
  }
  if (tlvType != kQlTlvType) {
    c.verdict = EsmcVerdict::kWrongTlvType;
    c.value = tlvType;
    return c;
  }
  if (tlvLength != kQlTlvLength) {
    c.verdict = EsmcVerdict::kWrongTlvLength;
    c.value = tlvLength;
    return c;
  }
  c.verdict = EsmcVerdict::kAccepted;
  c.ssm = ssm;
  return c;
}

}  // namespace synce
