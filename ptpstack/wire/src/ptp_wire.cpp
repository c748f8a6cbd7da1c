/*
 * Turns PTP messages into structs and back through a big-endian writer and reader. The put and get
 * helpers handle the pieces that several messages share, and each public function strings them
 * together over a span cut to the exact layout length. Errors collect in the writer or reader and
 * are checked by ok() at the end. Decoders fill a local struct and copy it out only on success, so
 * a failed decode leaves the caller's struct as it was. Message types and lengths are carried, not
 * checked against the layout.
 */
#include "ptpwire/ptp_wire.h"

#include "platform/codec.h"

namespace ptp2::wire {

namespace {

void putPortIdentity(plat::BeWriter& w, const PortIdentity& p) { w.bytes(p.clockIdentity).u16(p.portNumber); }

void getPortIdentity(plat::BeReader& r, PortIdentity& p) {
  r.bytes(p.clockIdentity);
  r.u16(p.portNumber);
}

void putTimestamp(plat::BeWriter& w, const Timestamp& t) {
  // Only the low 48 bits of the seconds travel: 0x123456789 is written as 0x0001 and then
  // 0x23456789.
  w.u16(static_cast<std::uint16_t>(t.seconds >> 32)).u32(static_cast<std::uint32_t>(t.seconds)).u32(t.nanoseconds);
}

void getTimestamp(plat::BeReader& r, Timestamp& t) {
  std::uint16_t high = 0;
  std::uint32_t low = 0;
  r.u16(high);
  r.u32(low);
  r.u32(t.nanoseconds);
  // The high part is widened before the shift, because a 16-bit value promotes to int, which is
  // too narrow to shift by 32.
  t.seconds = (std::uint64_t{high} << 32) | low;
}

void putCommonHeader(plat::BeWriter& w, const CommonHeader& h) {
  // The cast drops what the shift pushes above the octet, and the mask keeps messageType out of
  // the high nibble. transportSpecific 1 with messageType 12 gives 0x1C.
  w.u8(static_cast<std::uint8_t>((h.transportSpecific << 4) | (h.messageType & 0x0F)))
      .u8(static_cast<std::uint8_t>(h.versionPTP & 0x0F))
      .u16(h.messageLength)
      .u8(h.domainNumber)
      .u8(0)
      .bytes(h.flagField)
      .i64(h.correctionField)
      .u32(0);
  putPortIdentity(w, h.source);
  w.u16(h.sequenceId).u8(h.controlField).i8(h.logMessageInterval);
}

bool getCommonHeader(plat::BeReader& r, CommonHeader& h) {
  CommonHeader out;
  std::uint8_t first = 0;
  std::uint8_t version = 0;
  r.u8(first);
  r.u8(version);
  r.u16(out.messageLength);
  r.u8(out.domainNumber);
  // Reserved octets are stepped over whatever they hold, while the encoder writes them as zero.
  r.skip(1);
  r.bytes(out.flagField);
  r.i64(out.correctionField);
  r.skip(4);
  getPortIdentity(r, out.source);
  r.u16(out.sequenceId);
  r.u8(out.controlField);
  r.i8(out.logMessageInterval);
  // One check after the last read covers all the reads above it, so the nibbles are split and h is
  // assigned only for a complete header.
  if (!r.ok()) {
    return false;
  }
  out.transportSpecific = static_cast<std::uint8_t>(first >> 4);
  out.messageType = static_cast<std::uint8_t>(first & 0x0F);
  out.versionPTP = static_cast<std::uint8_t>(version & 0x0F);
  h = out;
  return true;
}

// A writer over exactly n bytes of out; an empty one (which fails at once) when out is shorter.
plat::BeWriter writerOf(std::span<std::uint8_t> out, std::size_t n) {
  return plat::BeWriter(out.size() >= n ? out.first(n) : std::span<std::uint8_t>());
}
// The counterpart for reading: octets beyond n are out of reach and ignored, and input shorter
// than n yields an empty reader, so the first read fails.
plat::BeReader readerOf(std::span<const std::uint8_t> in, std::size_t n) {
  return plat::BeReader(in.size() >= n ? in.first(n) : std::span<const std::uint8_t>());
}

// A Signaling message of one TLV: the header (messageLength set to length), then the TLV.
template <typename Tlv>
std::size_t withOneTlv(SignalingHeader h, std::size_t length, bool (*encodeTlv)(const Tlv&, std::span<std::uint8_t>),
                       const Tlv& tlv, std::span<std::uint8_t> out) {
  // This must come before subspan below, whose offset may not exceed the span's size. It also
  // keeps out untouched when the whole message does not fit.
  if (out.size() < length) {
    return 0;
  }
  // h is a copy, so the caller's header keeps its own messageLength.
  h.common.messageLength = static_cast<std::uint16_t>(length);
  return encode_signaling_header(h, out) && encodeTlv(tlv, out.subspan(kSignalingHeaderLength)) ? length : 0;
}

std::size_t timedLength(bool withRequesting) { return withRequesting ? kResponseLength : kEventLength; }

}  // namespace

bool encode_common_header(const CommonHeader& h, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kCommonHeaderLength);
  putCommonHeader(w, h);
  return w.ok();
}

bool decode_common_header(std::span<const std::uint8_t> in, CommonHeader& h) {
  plat::BeReader r = readerOf(in, kCommonHeaderLength);
  return getCommonHeader(r, h);
}

bool encode_correction(std::int64_t correctionField, std::span<std::uint8_t> message) {
  if (message.size() < kCommonHeaderLength) {
    return false;
  }
  // The writer covers octets 8 to 15 only, so the correction can be replaced in a finished message
  // without encoding the rest again.
  plat::BeWriter w(message.subspan(kCorrectionOffset, sizeof correctionField));
  w.i64(correctionField);
  return w.ok();
}

bool decode_port_identity(std::span<const std::uint8_t> in, PortIdentity& p) {
  plat::BeReader r = readerOf(in, kPortIdentityLength);
  PortIdentity out;
  getPortIdentity(r, out);
  if (!r.ok()) {
    return false;
  }
  p = out;
  return true;
}

// The caller picks withRequesting to suit the message type, which is not looked at here. A
// 54-octet message read without it still decodes, and its last ten octets are ignored.
bool decode_timed(std::span<const std::uint8_t> in, TimedMessage& m, bool withRequesting) {
  plat::BeReader r = readerOf(in, timedLength(withRequesting));
  TimedMessage out;
  if (!getCommonHeader(r, out.header)) {
    return false;
  }
  getTimestamp(r, out.timestamp);
  if (withRequesting) {
    getPortIdentity(r, out.requesting);
  }
  if (!r.ok()) {
    return false;
  }
  // The whole struct is replaced, so without withRequesting an identity left in m from an earlier
  // decode becomes zero.
  m = out;
  return true;
}

// messageLength goes out as the caller set it in the header; it is not derived from
// withRequesting.
bool encode_timed(const TimedMessage& m, bool withRequesting, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, timedLength(withRequesting));
  putCommonHeader(w, m.header);
  putTimestamp(w, m.timestamp);
  if (withRequesting) {
    putPortIdentity(w, m.requesting);
  }
  return w.ok();
}

// Octets after the first 64, such as appended TLVs, are neither read nor reported.
bool decode_announce(std::span<const std::uint8_t> in, Announce& a) {
  plat::BeReader r = readerOf(in, kAnnounceLength);
  Announce out;
  if (!getCommonHeader(r, out.header)) {
    return false;
  }
  getTimestamp(r, out.originTimestamp);
  r.i16(out.currentUtcOffset);
  r.skip(1);
  r.u8(out.grandmasterPriority1);
  r.u8(out.grandmasterClockClass);
  r.u8(out.grandmasterClockAccuracy);
  r.u16(out.grandmasterOffsetScaledLogVariance);
  r.u8(out.grandmasterPriority2);
  r.bytes(out.grandmasterIdentity);
  r.u16(out.stepsRemoved);
  r.u8(out.timeSource);
  if (!r.ok()) {
    return false;
  }
  a = out;
  return true;
}

bool encode_announce(const Announce& a, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kAnnounceLength);
  putCommonHeader(w, a.header);
  putTimestamp(w, a.originTimestamp);
  w.i16(a.currentUtcOffset)
      .u8(0)
      .u8(a.grandmasterPriority1)
      .u8(a.grandmasterClockClass)
      .u8(a.grandmasterClockAccuracy)
      .u16(a.grandmasterOffsetScaledLogVariance)
      .u8(a.grandmasterPriority2)
      .bytes(a.grandmasterIdentity)
      .u16(a.stepsRemoved)
      .u8(a.timeSource);
  return w.ok();
}

bool encode_signaling_header(const SignalingHeader& h, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kSignalingHeaderLength);
  putCommonHeader(w, h.common);
  putPortIdentity(w, h.target);
  return w.ok();
}

// Stops at octet 44, where the first TLV head begins; decode_tlv_head can carry on from there.
bool decode_signaling_header(std::span<const std::uint8_t> in, SignalingHeader& h) {
  plat::BeReader r = readerOf(in, kSignalingHeaderLength);
  SignalingHeader out;
  if (!getCommonHeader(r, out.common)) {
    return false;
  }
  getPortIdentity(r, out.target);
  if (!r.ok()) {
    return false;
  }
  h = out;
  return true;
}

// lengthField is returned as read and not compared with the octets that follow, so that comparison
// is left to the caller.
bool decode_tlv_head(std::span<const std::uint8_t> in, TlvHead& t) {
  plat::BeReader r = readerOf(in, kTlvHeadLength);
  TlvHead out;
  r.u16(out.tlvType);
  r.u16(out.lengthField);
  if (!r.ok()) {
    return false;
  }
  t = out;
  return true;
}

bool encode_request_tlv(const RequestTlv& t, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kRequestTlvLength);
  w.u16(kTlvRequest).u16(kRequestValueLength).u8(t.messageTypeOctet).i8(t.logInterMessagePeriod).u32(t.durationField);
  return w.ok();
}

// The input must start behind the four-octet head. A value longer than six octets is accepted and
// its tail ignored.
bool decode_request_value(std::span<const std::uint8_t> in, RequestTlv& t) {
  plat::BeReader r = readerOf(in, kRequestValueLength);
  RequestTlv out;
  r.u8(out.messageTypeOctet);
  r.i8(out.logInterMessagePeriod);
  r.u32(out.durationField);
  if (!r.ok()) {
    return false;
  }
  t = out;
  return true;
}

bool encode_grant_tlv(const GrantTlv& t, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kGrantTlvLength);
  w.u16(kTlvGrant)
      .u16(kGrantValueLength)
      .u8(t.messageTypeOctet)
      .i8(t.logInterMessagePeriod)
      .u32(t.durationField)
      .u8(0)
      .u8(t.renewalInvited);
  return w.ok();
}

bool decode_grant_value(std::span<const std::uint8_t> in, GrantTlv& t) {
  plat::BeReader r = readerOf(in, kGrantValueLength);
  GrantTlv out;
  r.u8(out.messageTypeOctet);
  r.i8(out.logInterMessagePeriod);
  r.u32(out.durationField);
  r.skip(1);
  // Keeps the whole flags octet, not just bit 0x01, so a nonzero renewalInvited may also come from
  // other bits.
  r.u8(out.renewalInvited);
  if (!r.ok()) {
    return false;
  }
  t = out;
  return true;
}

bool encode_cancel_tlv(const CancelTlv& t, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kCancelTlvLength);
  // The type comes from the struct, unlike in the other TLV encoders, because CANCEL and its
  // acknowledgement differ only there.
  w.u16(t.tlvType).u16(kCancelValueLength).u8(t.messageTypeOctet).u8(t.reserved);
  return w.ok();
}

bool decode_cancel_value(std::span<const std::uint8_t> in, CancelTlv& t) {
  plat::BeReader r = readerOf(in, kCancelValueLength);
  // The value does not carry the TLV type, so the one already in t is taken over; otherwise the
  // final assignment would turn an acknowledgement into a CANCEL.
  CancelTlv out{t.tlvType, 0, 0};
  r.u8(out.messageTypeOctet);
  r.u8(out.reserved);
  if (!r.ok()) {
    return false;
  }
  t = out;
  return true;
}

bool encode_interface_rate_tlv(const InterfaceRateTlv& t, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kInterfaceRateTlvLength);
  // The value adds up to 3 + 3 + 8 + 2 + 2 = 18 octets, which with the head makes the 22 reserved
  // above.
  w.u16(kTlvOrganizationExtension)
      .u16(kInterfaceRateValueLength)
      .bytes(kItuOrganizationId)
      .bytes(kInterfaceRateSubType)
      .u64(t.interfaceBitPeriod)
      .u16(t.numberBitsBeforeTimestamp)
      .u16(t.numberBitsAfterTimestamp);
  return w.ok();
}

std::size_t encode_request(SignalingHeader h, const RequestTlv& request, std::span<std::uint8_t> out) {
  return withOneTlv(h, kRequestLength, encode_request_tlv, request, out);
}

std::size_t encode_grant(SignalingHeader h, const GrantTlv& grant, const InterfaceRateTlv* rate,
                         std::span<std::uint8_t> out) {
  const std::size_t length = rate != nullptr ? kGrantRateLength : kGrantLength;
  // Checked for both TLVs at once: with a rate, a 60-octet buffer would hold the header and grant
  // but not the rate, and is refused before anything is written.
  if (out.size() < length) {
    return 0;
  }
  h.common.messageLength = static_cast<std::uint16_t>(length);
  bool ok = encode_signaling_header(h, out) && encode_grant_tlv(grant, out.subspan(kSignalingHeaderLength));
  if (rate != nullptr) {
    // The rate TLV follows the grant directly, at octet 44 + 12 = 56.
    ok = ok && encode_interface_rate_tlv(*rate, out.subspan(kGrantLength));
  }
  return ok ? length : 0;
}

std::size_t encode_cancel(SignalingHeader h, const CancelTlv& cancel, std::span<std::uint8_t> out) {
  return withOneTlv(h, kCancelLength, encode_cancel_tlv, cancel, out);
}

Timestamp timestampOf(const PTP2_Time_T& t) { return Timestamp{t.seconds, t.nanoseconds}; }

PTP2_Time_T timeOf(const Timestamp& t) {
  PTP2_Time_T out{t.seconds, t.nanoseconds, 1};
  return out;
}

}  // namespace ptp2::wire
