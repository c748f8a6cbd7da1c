/*
 * Turns PTP messages from octets into structs and back, using big-endian readers and writers. The
 * order of the calls is the wire layout, so moving a call changes the format. Decoders read into a
 * local struct, test ok() after the reads and copy to the caller's struct on success, so a failed
 * decode leaves that struct as it was. Encoders compare the output size with the length they need
 * before they write. The header helpers are shared by the timed, Announce and signaling messages,
 * which add their bodies behind the 34 octets.
 */
#include "probe/msg_wire.h"

#include "platform/codec.h"

namespace probe::wire {

namespace {

void writeHeader(plat::BeWriter& w, const Header& h) {
  // Two nibbles share the first octet: transportSpecific 1 and messageType 11 give 0x1B. The mask
  // keeps a larger type from spilling into the upper nibble.
  w.u8(static_cast<std::uint8_t>((h.transportSpecific << 4) | (h.messageType & 0x0F)));
  w.u8(h.versionPTP).u16(h.messageLength).u8(h.domainNumber).u8(0);
  w.u8(h.flagField[0]).u8(h.flagField[1]).i64(h.correctionField).zeros(4);
  w.bytes(h.source.clockIdentity).u16(h.source.portNumber).u16(h.sequenceId);
  w.u8(h.controlField).i8(h.logMessageInterval);
}

// Reads go on after a short input, and the single ok() test at the end catches it. The nibbles are
// split after that, when the octets are known to be there.
bool readHeader(plat::BeReader& r, Header& h) {
  Header out;
  std::uint8_t first = 0;
  std::uint8_t version = 0;
  std::uint8_t reserved = 0;
  r.u8(first);
  r.u8(version);
  r.u16(out.messageLength);
  r.u8(out.domainNumber);
  r.u8(reserved);
  r.u8(out.flagField[0]);
  r.u8(out.flagField[1]);
  r.i64(out.correctionField);
  r.skip(4);
  r.bytes(out.source.clockIdentity);
  r.u16(out.source.portNumber);
  r.u16(out.sequenceId);
  r.u8(out.controlField);
  r.i8(out.logMessageInterval);
  if (!r.ok()) {
    return false;
  }
  out.transportSpecific = static_cast<std::uint8_t>(first >> 4);
  out.messageType = static_cast<std::uint8_t>(first & 0x0F);
  // The low nibble is the version: an octet of 0x12 reads as version 2.
  out.versionPTP = static_cast<std::uint8_t>(version & 0x0F);
  h = out;
  return true;
}

// Seconds take 48 bits on the wire, 16 high and 32 low: 0x100000002 goes out as 0x0001 and
// 0x00000002. Bits above 48 are cut off.
void writeTimestamp(plat::BeWriter& w, const Timestamp& t) {
  w.u16(static_cast<std::uint16_t>(t.seconds >> 32)).u32(static_cast<std::uint32_t>(t.seconds)).u32(t.nanoseconds);
}

// Has no result of its own, so the caller must test r.ok() before using t.
void readTimestamp(plat::BeReader& r, Timestamp& t) {
  std::uint16_t high = 0;
  std::uint32_t low = 0;
  r.u16(high);
  r.u32(low);
  r.u32(t.nanoseconds);
  // The high part is widened first, since shifting a 16-bit value, promoted to int, by 32 would be
  // undefined.
  t.seconds = (std::uint64_t{high} << 32) | low;
}

void readPortIdentity(plat::BeReader& r, PortIdentity& p) {
  r.bytes(p.clockIdentity);
  r.u16(p.portNumber);
}

}  // namespace

// The messageLength read here is not compared with the size of the input. That is left to the
// caller.
bool decode_header(std::span<const std::uint8_t> in, Header& h) {
  plat::BeReader r(in);
  return readHeader(r, h);
}

bool encode_header(const Header& h, std::span<std::uint8_t> out) {
  if (out.size() < kHeaderLength) {
    return false;
  }
  plat::BeWriter w(out);
  writeHeader(w, h);
  return w.ok();
}

// Overwrites octets 8 to 15 of a finished message in place: type, version, length, domain, one
// reserved octet and two flag octets come before them. The rest of the message stays as it is.
bool encode_correction(std::int64_t correctionField, std::span<std::uint8_t> message) {
  if (message.size() < kHeaderLength) {
    return false;
  }
  plat::BeWriter w(message.subspan(8, 8));
  w.i64(correctionField);
  return w.ok();
}

bool decode_port_identity(std::span<const std::uint8_t> in, PortIdentity& p) {
  plat::BeReader r(in);
  PortIdentity out;
  readPortIdentity(r, out);
  if (!r.ok()) {
    return false;
  }
  p = out;
  return true;
}

// Needs 44 octets (34 of header, 10 of timestamp), or 54 with the requesting port identity. Octets
// beyond that are ignored.
bool decode_timed(std::span<const std::uint8_t> in, TimedMessage& m, bool withRequesting) {
  plat::BeReader r(in);
  TimedMessage out;
  if (!readHeader(r, out.header)) {
    return false;
  }
  readTimestamp(r, out.timestamp);
  if (withRequesting) {
    readPortIdentity(r, out.requesting);
  }
  if (!r.ok()) {
    return false;
  }
  m = out;
  return true;
}

bool encode_timed(const TimedMessage& m, bool withRequesting, std::span<std::uint8_t> out) {
  if (out.size() < (withRequesting ? kResponseLength : kEventLength)) {
    return false;
  }
  plat::BeWriter w(out);
  writeHeader(w, m.header);
  writeTimestamp(w, m.timestamp);
  if (withRequesting) {
    w.bytes(m.requesting.clockIdentity).u16(m.requesting.portNumber);
  }
  return w.ok();
}

// The body takes the message to 64 octets: 34 of header, 10 of timestamp and 20 of Announce
// fields. Anything behind them is not looked at.
bool decode_announce(std::span<const std::uint8_t> in, AnnounceBody& a) {
  plat::BeReader r(in);
  AnnounceBody out;
  if (!readHeader(r, out.header)) {
    return false;
  }
  readTimestamp(r, out.originTimestamp);
  r.i16(out.currentUtcOffset);
  // The reserved octet between UTC offset and priority 1, which the encoder writes as 0.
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

bool encode_announce(const AnnounceBody& a, std::span<std::uint8_t> out) {
  if (out.size() < kAnnounceLength) {
    return false;
  }
  plat::BeWriter w(out);
  writeHeader(w, a.header);
  writeTimestamp(w, a.originTimestamp);
  w.i16(a.currentUtcOffset).u8(0).u8(a.grandmasterPriority1).u8(a.grandmasterClockClass);
  w.u8(a.grandmasterClockAccuracy).u16(a.grandmasterOffsetScaledLogVariance).u8(a.grandmasterPriority2);
  w.bytes(a.grandmasterIdentity).u16(a.stepsRemoved).u8(a.timeSource);
  return w.ok();
}

// A request carries a 6-octet value (type, period, 4 octets of duration) and ends at 54 octets.
// Every other tlvType takes the short form with a 2-octet value and ends at 50. The header goes
// out as given, so the caller must have set its messageLength to match.
bool encode_unicast_signaling(const Header& h, const PortIdentity& target, const UnicastTlv& tlv,
                              std::span<std::uint8_t> out) {
  const bool request = tlv.tlvType == kTlvRequest;
  if (out.size() < (request ? kRequestLength : kCancelLength)) {
    return false;
  }
  plat::BeWriter w(out);
  writeHeader(w, h);
  w.bytes(target.clockIdentity).u16(target.portNumber);
  w.u16(tlv.tlvType).u16(request ? 6 : 2).u8(static_cast<std::uint8_t>(tlv.messageType << 4));
  if (request) {
    w.i8(tlv.logInterMessagePeriod).u32(tlv.durationField);
  } else {
    w.u8(0);
  }
  return w.ok();
}

// Reads the four octets of type and length without checking that lengthField fits the input. The
// caller has to do that before it goes to the value.
bool decode_tlv_head(std::span<const std::uint8_t> in, TlvHead& t) {
  plat::BeReader r(in);
  TlvHead out;
  r.u16(out.tlvType);
  r.u16(out.lengthField);
  if (!r.ok()) {
    return false;
  }
  t = out;
  return true;
}

// The input starts at the TLV's value, behind the head. The message type is in the upper nibble,
// so 0xB0 gives 11.
bool decode_grant_value(std::span<const std::uint8_t> in, GrantValue& g) {
  plat::BeReader r(in);
  GrantValue out;
  std::uint8_t type = 0;
  r.u8(type);
  r.i8(out.logInterMessagePeriod);
  r.u32(out.durationField);
  if (!r.ok()) {
    return false;
  }
  out.messageType = static_cast<std::uint8_t>(type >> 4);
  g = out;
  return true;
}

Timestamp timestampOf(const PTP2_Time_T& t) { return Timestamp{t.seconds, t.nanoseconds}; }

// The third member of PTP2_Time_T has no place in Timestamp: timestampOf drops it, and here it
// becomes 1.
PTP2_Time_T timeOf(const Timestamp& t) {
  PTP2_Time_T out{t.seconds, t.nanoseconds, 1};
  return out;
}

}  // namespace probe::wire
