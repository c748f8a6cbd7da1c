/*
 * Turns parameter packets into bytes and back, and builds and reads the values they carry. A
 * request starts in make_param_request and goes out through encode_param_packet; the receiver
 * decodes it, has make_param_reply copy its id and indexes, and then fills in a value with one of
 * the set_*_reply_value functions. The sender pairs the two with param_reply_matches. value_len
 * alone says how much of the fixed value array counts, so whatever writes the array must set it
 * too. The functions keep no state between calls.
 */
#include "paramdb/packet.h"

#include <algorithm>
#include <cstring>

#include "platform/codec.h"

namespace paramdb {

namespace {

// The reads must stay in wire order. The length is handed back separately because ParamPacket
// derives it from value_len and has no field for it.
void read_header(plat::BeReader& r, ParamPacket& p, std::uint16_t& length) {
  r.u8(p.command);
  r.u8(p.route);
  r.u16(length);
  r.u8(p.sender_slot);
  r.u8(p.zero);
  r.u16(p.id);
  r.u16(p.ind1);
  r.u16(p.ind2);
  r.u16(p.ind3);
  r.u8(p.priority);
  r.u8(p.status);
}

// A value that is too long leaves value_len at 0, so the packet can still be sent as a bare
// header.
bool set_value(ParamPacket& pkt, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kParamValueMax) {
    pkt.value_len = 0;
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), pkt.value.begin());
  pkt.value_len = static_cast<std::uint16_t>(bytes.size());
  return true;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ParamPacket notify(std::uint16_t id) {
  ParamPacket p;
  p.command = NOTIFY_PARAM;
  p.route = kRouteIoc;
  p.id = id;
  return p;
}

}  // namespace

bool decode_param_header(std::span<const std::uint8_t> bytes, ParamPacket& out) {
  if (bytes.size() < kParamHeaderSize) {
    return false;
  }
  // Reads the header alone and drops its length field, so value_len stays 0 even if value bytes
  // did arrive.
  plat::BeReader r(bytes.first(kParamHeaderSize));
  ParamPacket p;
  std::uint16_t length = 0;
  read_header(r, p, length);
  if (!r.ok()) {
    return false;
  }
  out = p;
  return true;
}

ParamDecode decode_param_packet(std::span<const std::uint8_t> bytes, ParamPacket& out) {
  if (bytes.size() < kParamHeaderSize) {
    return ParamDecode::kShort;
  }
  // Applies to the bytes offered, whatever the length field says: 513 bytes are refused even when
  // the packet inside them is short.
  if (bytes.size() > kParamPacketMax) {
    return ParamDecode::kOversized;
  }
  plat::BeReader r(bytes);
  ParamPacket p;
  std::uint16_t length = 0;
  read_header(r, p, length);
  if (length < kParamLengthBase) {
    return ParamDecode::kBadLength;
  }
  if (length > kParamLengthMax) {
    return ParamDecode::kOversized;
  }
  // The lower bound tested above keeps this subtraction from wrapping, and the upper bound keeps
  // the result within the value array. A length of 13 asks for 3 value bytes; if only 2 follow the
  // header, the packet is truncated.
  std::size_t value_len = length - kParamLengthBase;
  if (value_len > r.remaining()) {
    return ParamDecode::kTruncated;
  }
  if (!r.bytes(std::span<std::uint8_t>(p.value.data(), value_len)) || !r.ok()) {
    return ParamDecode::kTruncated;
  }
  p.value_len = static_cast<std::uint16_t>(value_len);
  // Decoding goes into a local packet and is copied out only here, which is what leaves out
  // untouched on a refusal.
  out = p;
  return ParamDecode::kOk;
}

bool decode_param_length(std::span<const std::uint8_t> lead, std::uint16_t& length) {
  plat::BeReader r(lead);
  std::uint8_t command = 0;
  std::uint8_t route = 0;
  return r.u8(command) && r.u8(route) && r.u16(length);
}

std::size_t encode_param_packet(const ParamPacket& pkt, std::span<std::uint8_t> out) {
  // Must come before value_bytes(), which would otherwise span past the end of the array.
  if (pkt.value_len > kParamValueMax) {
    return 0;
  }
  plat::BeWriter w(out);
  w.u8(pkt.command)
      .u8(pkt.route)
      .u16(pkt.length())
      .u8(pkt.sender_slot)
      .u8(pkt.zero)
      .u16(pkt.id)
      .u16(pkt.ind1)
      .u16(pkt.ind2)
      .u16(pkt.ind3)
      .u8(pkt.priority)
      .u8(pkt.status)
      .bytes(pkt.value_bytes());
  // The writes above are not checked one by one; this single test decides for all of them.
  return w.ok() ? w.size() : 0;
}

// Starts from an empty packet, so the route is local and sender slot and priority are 0; a caller
// that needs others sets them afterwards.
bool make_param_request(ParamPacket& pkt, ParamCommand command, std::uint16_t id, std::uint16_t ind1,
                        std::uint16_t ind2, std::uint16_t ind3, std::string_view text) {
  pkt = ParamPacket{};
  pkt.command = command;
  pkt.id = id;
  pkt.ind1 = ind1;
  pkt.ind2 = ind2;
  pkt.ind3 = ind3;
  if (command == SET_PARAM || command == TEST_PARAM) {
    return set_value(pkt, as_bytes(text));
  }
  return true;
}

bool set_text_reply_value(ParamPacket& pkt, std::string_view text) {
  // The NUL takes one of the 496 bytes, so the longest text is 495 characters.
  if (text.size() + 1 > kParamValueMax) {
    pkt.value_len = 0;
    return false;
  }
  set_value(pkt, as_bytes(text));
  pkt.value[text.size()] = 0;
  // set_value counted the text alone; the length is set again to take in the NUL.
  pkt.value_len = static_cast<std::uint16_t>(text.size() + 1);
  return true;
}

bool set_binary_reply_value(ParamPacket& pkt, std::span<const std::uint8_t> record) {
  if (record.size() < 2) {
    pkt.value_len = 0;
    return false;
  }
  // The count includes its own two bytes. A nine-byte record that starts with 00 08 gives an
  // eight-byte value, and its last byte is dropped.
  std::size_t n = plat::get_be16(record.data());
  if (n < 2 || n > kParamValueMax || n > record.size()) {
    pkt.value_len = 0;
    return false;
  }
  return set_value(pkt, record.first(n));
}

bool set_name_reply_value(ParamPacket& pkt, std::string_view name, std::uint16_t flags) {
  pkt.value_len = 0;
  // The 3 is the NUL plus the two flag bytes, so a name can have at most 493 characters.
  if (name.size() + 3 > kParamValueMax) {
    return false;
  }
  plat::BeWriter w(pkt.value);
  w.bytes(as_bytes(name)).u8(0).u16(flags);
  pkt.value_len = static_cast<std::uint16_t>(w.size());
  return w.ok();
}

// A value that ends one byte after the NUL yields the name but no flags.
NameReply read_name_reply_value(std::span<const std::uint8_t> value) {
  NameReply out;
  plat::BeReader r(value);
  if (!r.cstring(out.name)) {
    out.name.assign(reinterpret_cast<const char*>(value.data()), value.size());
    return out;
  }
  std::uint16_t flags = 0;
  if (r.u16(flags)) {
    out.flags = flags;
  }
  return out;
}

// The view points into pkt, so it must not outlive the packet or a change of its value.
std::string_view param_value_text(const ParamPacket& pkt) {
  std::size_t n = std::min<std::size_t>(pkt.value_len, kParamValueMax);
  const char* s = reinterpret_cast<const char*>(pkt.value.data());
  return {s, strnlen(s, n)};
}

void copy_value_text(const ParamPacket& pkt, std::array<char, kParamValueMax + 1>& out) {
  std::string_view t = param_value_text(pkt);
  std::memcpy(out.data(), t.data(), t.size());
  // The buffer is one byte longer than a value, so even a text of 496 characters leaves room for
  // the NUL.
  out[t.size()] = '\0';
}

ParamPacket make_param_reply(const ParamPacket& request, std::uint8_t status) {
  ParamPacket p;
  p.command = static_cast<std::uint8_t>(request.command + 1);
  p.route = kRouteIoc;
  p.id = request.id;
  p.ind1 = request.ind1;
  p.ind2 = request.ind2;
  p.ind3 = request.ind3;
  p.status = status;
  return p;
}

// Any route other than the two tested, known or not, is answered on the same connection.
ReplyDestination param_reply_destination(const ParamPacket& request, std::uint8_t peer_slot) {
  ReplyDestination d;
  if (request.route == kRouteImc) {
    d.kind = ReplyDestination::kCard;
    d.card = 0;
    d.daemon_id = 6;
  } else if (request.route == kRouteIoc) {
    d.kind = ReplyDestination::kCard;
    // Card ids of the I/O cards start at 1: slot 0 is card 1 and slot 1 is card 2.
    d.card = static_cast<std::uint8_t>(peer_slot + 1);
    d.daemon_id = 3;
  }
  return d;
}

bool param_reply_matches(const ParamPacket& request, const ParamPacket& reply, bool require_route_ioc) {
  // The cast wraps as the one in make_param_reply does; without it, command 255 would give 256 and
  // never match. The status is not compared, so an error reply matches too.
  if (reply.command != static_cast<std::uint8_t>(request.command + 1)) {
    return false;
  }
  if (require_route_ioc && reply.route != kRouteIoc) {
    return false;
  }
  return reply.id == request.id && reply.ind1 == request.ind1 && reply.ind2 == request.ind2 &&
         reply.ind3 == request.ind3;
}

ParamPacket make_notify_config_crc(std::string_view crc) {
  ParamPacket p = notify(kNotifyConfigCrcId);
  plat::BeWriter w(p.value);
  // Writes 33 bytes whatever the text's length, because the reader refuses a shorter value.
  w.fixed_string(crc, kConfigCrcChars + 1);
  p.value_len = static_cast<std::uint16_t>(w.size());
  return p;
}

ParamPacket make_notify_compat(std::uint16_t id, std::int32_t level) {
  ParamPacket p = notify(id);
  plat::BeWriter w(p.value);
  w.i32(level).u32(0);
  p.value_len = static_cast<std::uint16_t>(w.size());
  return p;
}

ParamPacket make_notify_reset_compat() {
  ParamPacket p = notify(kNotifyResetCompatId);
  plat::BeWriter w(p.value);
  w.u32(0);
  p.value_len = static_cast<std::uint16_t>(w.size());
  return p;
}

bool read_notify_config_crc(const ParamPacket& pkt, std::array<char, kConfigCrcChars + 1>& crc) {
  if (pkt.value_len < kConfigCrcChars + 1) {
    return false;
  }
  const char* s = reinterpret_cast<const char*>(pkt.value.data());
  // Looks at no more than 32 characters, so the terminator lands inside crc even when the sender
  // put no NUL.
  std::size_t n = strnlen(s, kConfigCrcChars);
  std::memcpy(crc.data(), s, n);
  crc[n] = '\0';
  return true;
}

// Only the first four bytes are needed; the second word is not looked at. level changes only on
// success.
bool read_notify_compat(const ParamPacket& pkt, std::int32_t& level) {
  plat::BeReader r(pkt.value_bytes());
  std::int32_t v = 0;
  if (!r.i32(v)) {
    return false;
  }
  level = v;
  return true;
}

// The card and engine bounds are inclusive. An id added after 1207 or 2038 comes out as kUnknown
// until its bound here is raised.
ParamIdRange param_id_range(std::uint16_t id) {
  if (id >= 1000 && id <= 1207) {
    return ParamIdRange::kCard;
  }
  if (id >= 2000 && id <= 2038) {
    return ParamIdRange::kEngine;
  }
  if (id < 1000 || id >= 3000) {
    return ParamIdRange::kImc;
  }
  return ParamIdRange::kUnknown;
}

}  // namespace paramdb
