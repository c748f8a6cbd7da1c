/*
 * Converts PTP headers, signaling TLVs and Announce messages between structs and big-endian
 * octets. Each single structure is handled through a writer or reader bounded to its exact length,
 * with the fields in wire order and ok() tested after the last one, so a short buffer ends in a
 * false result. The decoders fill a local value and assign it to the caller's object only on
 * success. encode_grant and encode_cancel join these pieces into whole messages, set messageLength
 * themselves and return the octet count, or 0 on failure.
 */
#include "ptpgm/ptp_wire.h"

#include "platform/codec.h"

namespace ptpgm::wire {

namespace {

void putPortIdentity(plat::BeWriter& w, const PortIdentity& p) { w.bytes(p.clockIdentity).u16(p.portNumber); }

void getPortIdentity(plat::BeReader& r, PortIdentity& p) {
  r.bytes(p.clockIdentity);
  r.u16(p.portNumber);
}

void putCommonHeader(plat::BeWriter& w, const CommonHeader& h) {
  // transportSpecific takes the high nibble and messageType the low one, so 0 and 12 give 0x0C.
  // The cast drops what a transportSpecific above 15 would shift past the octet.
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
  r.skip(1);
  r.bytes(out.flagField);
  r.i64(out.correctionField);
  r.skip(4);
  getPortIdentity(r, out.source);
  r.u16(out.sequenceId);
  r.u8(out.controlField);
  r.i8(out.logMessageInterval);
  // This one test stands for all the reads above, so it relies on the reader remembering an
  // earlier failure.
  if (!r.ok()) {
    return false;
  }
  // An octet of 0x0C splits into transportSpecific 0 and messageType 12. Of the version octet only
  // the low nibble is kept, so 0x12 reads as version 2.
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
// Octets beyond n are ignored, so a decoder can be handed the rest of a whole message.
plat::BeReader readerOf(std::span<const std::uint8_t> in, std::size_t n) {
  return plat::BeReader(in.size() >= n ? in.first(n) : std::span<const std::uint8_t>());
}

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

bool encode_signaling_header(const SignalingHeader& h, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kSignalingHeaderLength);
  putCommonHeader(w, h.common);
  putPortIdentity(w, h.target);
  return w.ok();
}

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

// Reads type and length only. lengthField is not compared with in.size(), so the caller has to
// check it before stepping over the value.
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
  // The length field counts only the value behind it, here 1 + 1 + 4 = 6 octets, without the 4
  // octets of type and length.
  w.u16(kTlvRequest).u16(kRequestValueLength).u8(t.messageTypeOctet).i8(t.logInterMessagePeriod).u32(t.durationField);
  return w.ok();
}

// Here in starts at the value, just behind the 4 octets that decode_tlv_head reads.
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
  r.u8(out.renewalInvited);
  if (!r.ok()) {
    return false;
  }
  t = out;
  return true;
}

bool encode_cancel_tlv(const CancelTlv& t, std::span<std::uint8_t> out) {
  plat::BeWriter w = writerOf(out, kCancelTlvLength);
  // The type comes from the struct, unlike in the request and grant encoders, so one function can
  // write both a cancel and its acknowledgement.
  w.u16(t.tlvType).u16(kCancelValueLength).u8(t.messageTypeOctet).u8(t.reserved);
  return w.ok();
}

bool decode_cancel_value(std::span<const std::uint8_t> in, CancelTlv& t) {
  plat::BeReader r = readerOf(in, kCancelValueLength);
  // The value octets do not hold the type, so the caller's tlvType is carried over; otherwise the
  // assignment at the end would overwrite it.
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
  // The value is 3 + 3 + 8 + 2 + 2 = 18 octets: organization id, subtype, bit period and the two
  // bit counts.
  w.u16(kTlvOrganizationExtension)
      .u16(kInterfaceRateValueLength)
      .bytes(kItuOrganizationId)
      .bytes(kInterfaceRateSubType)
      .u64(t.interfaceBitPeriod)
      .u16(t.numberBitsBeforeTimestamp)
      .u16(t.numberBitsAfterTimestamp);
  return w.ok();
}

// messageType is decoded but not tested, so the caller must know that in holds an Announce.
bool decode_announce(std::span<const std::uint8_t> in, Announce& a) {
  plat::BeReader r = readerOf(in, kAnnounceLength);
  Announce out;
  if (!getCommonHeader(r, out.header)) {
    return false;
  }
  r.skip(10);  // originTimestamp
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

std::size_t encode_grant(SignalingHeader h, const GrantTlv& grant, const InterfaceRateTlv* rate,
                         std::span<std::uint8_t> out) {
  const std::size_t length = rate != nullptr ? kGrantRateLength : kGrantLength;
  // The whole length is checked before the first write, so a buffer with room for the header but
  // not the TLVs stays untouched.
  if (out.size() < length) {
    return 0;
  }
  // h is a copy, so the caller's header keeps its own messageLength.
  h.common.messageLength = static_cast<std::uint16_t>(length);
  bool ok = encode_signaling_header(h, out) && encode_grant_tlv(grant, out.subspan(kSignalingHeaderLength));
  if (rate != nullptr) {
    // The rate TLV starts where a plain grant ends: 34 + 10 octets of header and target plus 12 of
    // grant TLV put it at offset 56.
    ok = ok && encode_interface_rate_tlv(*rate, out.subspan(kGrantLength));
  }
  return ok ? length : 0;
}

std::size_t encode_cancel(SignalingHeader h, const CancelTlv& cancel, std::span<std::uint8_t> out) {
  if (out.size() < kCancelLength) {
    return 0;
  }
  h.common.messageLength = static_cast<std::uint16_t>(kCancelLength);
  return encode_signaling_header(h, out) && encode_cancel_tlv(cancel, out.subspan(kSignalingHeaderLength))
             ? kCancelLength
             : 0;
}

}  // namespace ptpgm::wire
