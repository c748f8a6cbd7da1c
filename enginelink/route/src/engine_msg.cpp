/*
 * Turns the engine's messages into big-endian bytes and back. The encoders write into the caller's
 * buffer and return the length, or 0 when the writer reports failure. The decoders fill a local
 * message and copy it to the output once the checks have passed, so a refused payload leaves the
 * caller's object as it was. PayloadType reads just the leading type word, which lets a receiver
 * choose a decoder first.
 */
#include "enginelink/engine_msg.h"

#include "platform/codec.h"

namespace enginelink {

std::size_t EncodeValueRequest(const EngineValueRequest& m, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(m.type).u32(m.seq).u16(m.id).u16(m.idx1).u16(m.idx2);
  // The value field exists in a set alone, so a get is 12 bytes and a set 16.
  if (m.type == kMsgValueSet) {
    w.u32(m.value);
  }
  return w.ok() ? w.size() : 0;
}

bool DecodeValueRequest(std::span<const std::uint8_t> in, EngineValueRequest& out) {
  plat::BeReader r(in);
  EngineValueRequest m;
  if (!r.u16(m.type) || !r.u32(m.seq) || !r.u16(m.id) || !r.u16(m.idx1) || !r.u16(m.idx2)) {
    return false;
  }
  // The value is read last, after type and exact size agree, so a get with extra bytes or a set
  // without its value is refused.
  const bool whole = (m.type == kMsgValueGet && in.size() == kValueGetSize) ||
                     (m.type == kMsgValueSet && in.size() == kValueSetSize && r.u32(m.value));
  if (whole) {
    out = m;
  }
  return whole;
}

std::size_t EncodeGetReply(const EngineGetReply& m, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(kMsgValueGet).u32(m.seq).i16(m.status).u16(m.id).u16(m.idx1).u16(m.idx2).u32(m.value);
  return w.ok() ? w.size() : 0;
}

bool DecodeGetReply(std::span<const std::uint8_t> in, EngineGetReply& out) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  EngineGetReply m;
  if (in.size() != kValueGetReplySize || !r.u16(type) || type != kMsgValueGet || !r.u32(m.seq) || !r.i16(m.status) ||
      !r.u16(m.id) || !r.u16(m.idx1) || !r.u16(m.idx2) || !r.u32(m.value)) {
    return false;
  }
  out = m;
  return true;
}

std::size_t EncodeStatusReply(const EngineStatusReply& m, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(m.type).u32(m.seq).i16(m.status);
  return w.ok() ? w.size() : 0;
}

bool DecodeStatusReply(std::span<const std::uint8_t> in, EngineStatusReply& out) {
  plat::BeReader r(in);
  EngineStatusReply m;
  if (in.size() != kStatusReplySize || !r.u16(m.type) || !r.u32(m.seq) || !r.i16(m.status)) {
    return false;
  }
  out = m;
  return true;
}

std::size_t EncodeFileBlock(const EngineFileBlock& m, std::span<std::uint8_t> out) {
  // Checked first because the padding length below is an unsigned subtraction that would wrap.
  if (m.data.size() > kFileBlockData) {
    return 0;
  }
  plat::BeWriter w(out);
  w.u16(kMsgFileBlock).u32(m.seq).u32(m.fileSize).u32(m.offset).bytes(m.data).zeros(kFileBlockData - m.data.size());
  return w.ok() ? w.size() : 0;
}

bool DecodeFileBlock(std::span<const std::uint8_t> in, EngineFileBlock& out) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  EngineFileBlock m;
  if (in.size() != kFileBlockSize || !r.u16(type) || type != kMsgFileBlock || !r.u32(m.seq) || !r.u32(m.fileSize) ||
      !r.u32(m.offset)) {
    return false;
  }
  // This includes any padding. The real length follows from fileSize and offset: 100000 and 99328
  // leave 672 bytes.
  m.data = r.rest();
  out = m;
  return true;
}

std::size_t EncodeNotice(const EngineNotice& m, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(m.type).u16(m.code).u8(m.state).zeros(1).u8(m.instance).zeros(5);
  return w.ok() ? w.size() : 0;
}

bool DecodeNotice(std::span<const std::uint8_t> in, EngineNotice& out) {
  plat::BeReader r(in);
  EngineNotice m;
  // A minimum size, unlike the other decoders: trailing bytes are ignored.
  if (in.size() < kNoticeSize || !r.u16(m.type) || !r.u16(m.code) || !r.u8(m.state) || !r.skip(1) ||
      !r.u8(m.instance)) {
    return false;
  }
  out = m;
  return true;
}

// Returns 0 for fewer than two bytes, the same as for a type word of 0.
std::uint16_t PayloadType(std::span<const std::uint8_t> in) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  return r.u16(type) ? type : 0;
}

}  // namespace enginelink
