/*
 * Builds whole Signaling messages in a caller's buffer and reads the fixed part and the request
 * TLV of received ones. Each encoder takes its own copy of the header, has packStart check the
 * full length and write everything before kBodyStart, then appends the TLVs and returns the
 * length, or 0 on failure. The readers return no value when the input is too short.
 */
#include "ptpgm/signaling.h"

#include "platform/codec.h"

namespace ptpgm::signaling {

bool packHeader(std::span<std::uint8_t> out, const Header& h) {
  if (out.size() < kHeaderLength) {
    return false;
  }
  plat::BeWriter w(out.first(kHeaderLength));
  w.u8(kMessageTypeSignaling)  // transportSpecific 0
      .u8(2)                   // versionPTP
      .u16(h.messageLength)
      .u8(h.domainNumber)
      .u8(0)
      .u8(h.flags0)
      .u8(0)
      .zeros(8)  // correctionField
      .zeros(4)
      .bytes(h.clockIdentity)
      .u16(h.portNumber)
      .u16(h.sequenceId)
      .u8(kControlOther)
      .u8(kLogIntervalUnused);
  return w.ok();
}

bool packTarget(std::span<std::uint8_t> out, const Header& h) {
  if (out.size() < kBodyStart) {
    return false;
  }
  // The target is the last 10 octets before the first TLV, 8 of identity and 2 of port, at offsets
  // 34 to 43.
  plat::BeWriter w(out.subspan(kOffTargetClock, kBodyStart - kOffTargetClock));
  w.bytes(h.targetClockIdentity).u16(h.targetPortNumber);
  return w.ok();
}

namespace {

bool packStart(std::span<std::uint8_t> out, Header& h, std::size_t length) {
  // Tested against the full message length before any write, so a short buffer is left as it was.
  if (out.size() < length) {
    return false;
  }
  h.messageLength = static_cast<std::uint16_t>(length);
  return packHeader(out, h) && packTarget(out, h);
}

}  // namespace

std::size_t encodeGrant(std::span<std::uint8_t> out, Header h, const Grant& g, std::optional<std::uint64_t> bitPeriod) {
  const std::size_t length = bitPeriod ? kGrantRateLength : kGrantLength;
  if (!packStart(out, h, length)) {
    return 0;
  }
  plat::BeWriter w(out.subspan(kBodyStart, length - kBodyStart));
  // The TLV length constants include type and length, hence the minus 4: a grant of 12 octets
  // announces 8.
  w.u16(kTlvGrant).u16(kGrantTlvLength - 4).u8(g.messageTypeOctet).i8(g.logInterval).u32(g.duration).u8(0).u8(
      g.renewalInvited);
  if (bitPeriod) {
    w.u16(kTlvOrganizationExtension)
        .u16(kInterfaceRateTlvLength - 4)
        .bytes(kItuOrganizationId)
        .bytes(kInterfaceRateSubType)
        .u64(*bitPeriod)
        .u16(kBitsBeforeTimestamp)
        .u16(kBitsAfterTimestamp);
  }
  return w.ok() ? length : 0;
}

std::size_t encodeAckCancel(std::span<std::uint8_t> out, Header h, std::span<const std::uint8_t, kCancelTlvLength> cancelTlv) {
  if (!packStart(out, h, kAckCancelLength)) {
    return 0;
  }
  plat::BeWriter w(out.subspan(kBodyStart, kCancelTlvLength));
  // Only the two type octets are replaced; the length and value of the received cancel are copied
  // unchanged.
  w.u16(kTlvAckCancel).bytes(cancelTlv.subspan(2));
  return w.ok() ? kAckCancelLength : 0;
}

std::size_t encodeCancel(std::span<std::uint8_t> out, Header h, std::uint8_t messageType) {
  if (!packStart(out, h, kCancelLength)) {
    return 0;
  }
  plat::BeWriter w(out.subspan(kBodyStart, kCancelTlvLength));
  // The message type sits in the high nibble, so type 9 is sent as 0x90.
  w.u16(kTlvCancel).u16(kCancelTlvLength - 4).u8(static_cast<std::uint8_t>(messageType << 4)).u8(0);
  return w.ok() ? kCancelLength : 0;
}

std::optional<Received> readReceived(std::span<const std::uint8_t> frame) {
  // Anything shorter than the 44 octets before the first TLV is refused. messageLength is returned
  // as received and not compared with the frame size.
  if (frame.size() < kBodyStart) {
    return std::nullopt;
  }
  Received r{};
  plat::BeReader msgLen(frame.subspan(kOffMessageLength, 2));
  msgLen.u16(r.messageLength);
  plat::BeReader src(frame.subspan(kOffSourceClock, kBodyStart - kOffSourceClock));
  src.bytes(r.sourceClockIdentity);
  src.u16(r.sourcePortNumber);
  src.u16(r.sequenceId);
  src.skip(2);  // controlField, logMessageInterval
  src.bytes(r.targetClockIdentity);
  src.u16(r.targetPortNumber);
  if (!msgLen.ok() || !src.ok()) {
    return std::nullopt;
  }
  return r;
}

std::optional<Request> readRequest(std::span<const std::uint8_t> tlv) {
  if (tlv.size() < kRequestTlvLength) {
    return std::nullopt;
  }
  // Type and length are skipped unread, so the caller must already have recognised the TLV as a
  // request.
  plat::BeReader r(tlv.subspan(4, kRequestTlvLength - 4));
  Request q{};
  r.u8(q.messageTypeOctet);
  r.i8(q.logInterval);
  r.u32(q.duration);
  if (!r.ok()) {
    return std::nullopt;
  }
  return q;
}

}  // namespace ptpgm::signaling
