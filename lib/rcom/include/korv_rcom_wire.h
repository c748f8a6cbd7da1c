// The timing-engine link daemon's request socket on the wire: the layout of each request and
// reply, and its encode and decode through the platform codec. Every field is big-endian.
// libkorv_rcom writes the requests and reads the replies; the daemon (and its test stand-in)
// does the reverse.
//
// GET request (102), 12 bytes, and SET request (103), 16 bytes:
//   offset  size  field
//        0     2  type
//        2     4  sequence
//        6     2  id (signed)
//        8     2  index1 (signed)
//       10     2  index2 (signed)
//       12     4  value (SET only)
//
// Raw message (104), 5 + n bytes: 0 type (2) | 2 data length (2) | 4 link port (1) | 5 data (n)
//
// File request (105), 106 bytes: 0 type (2) | 2 sequence (4) | 6 path (100, NUL-terminated)
//
// GET reply, 20 bytes: 0 type (2) | 2 sequence (4) | 6 id (2) | 8 index1 (2) | 10 index2 (2) |
//                      12 status (4, signed) | 16 value (4)
// SET and file reply, 10 bytes: 0 type (2) | 2 sequence (4) | 6 status (4, signed)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/codec.h"

namespace rcom_wire {

inline constexpr std::uint16_t kTypeGet = 102;
inline constexpr std::uint16_t kTypeSet = 103;
inline constexpr std::uint16_t kTypeMsg = 104;
inline constexpr std::uint16_t kTypeFile = 105;

inline constexpr std::size_t kGetRequestSize = 12;
inline constexpr std::size_t kSetRequestSize = 16;
inline constexpr std::size_t kMsgHeaderSize = 5;
inline constexpr std::size_t kFileRequestSize = 106;
inline constexpr std::size_t kFilePathField = 100;
inline constexpr std::size_t kGetReplySize = 20;
inline constexpr std::size_t kStatusReplySize = 10;

// What every request but the raw message, and every reply, starts with.
struct Head {
  std::uint16_t type = 0;
  std::uint32_t sequence = 0;
};

// A GET (type kTypeGet) or SET (kTypeSet) request; value is sent by a SET only.
struct ValueRequest {
  std::uint16_t type = kTypeGet;
  std::uint32_t sequence = 0;
  std::int16_t id = 0;
  std::int16_t index1 = 0;
  std::int16_t index2 = 0;
  std::uint32_t value = 0;
};

struct MsgRequest {
  std::uint8_t link_port = 0;
  std::span<const std::uint8_t> data;
};

struct FileRequest {
  std::uint32_t sequence = 0;
  std::string path;  // at most kFilePathField - 1 characters
};

struct GetReply {
  std::uint32_t sequence = 0;
  std::int16_t id = 0;
  std::int16_t index1 = 0;
  std::int16_t index2 = 0;
  std::int32_t status = 0;
  std::uint32_t value = 0;
};

// The reply of a SET (type kTypeSet) or a file request (kTypeFile).
struct StatusReply {
  std::uint16_t type = kTypeSet;
  std::uint32_t sequence = 0;
  std::int32_t status = 0;
};

// Each encode writes the whole message at the start of out and returns its size, or 0 when it
// does not fit (or a file path is too long for its field).
inline std::size_t encode_value_request(const ValueRequest& q, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(q.type).u32(q.sequence).i16(q.id).i16(q.index1).i16(q.index2);
  if (q.type == kTypeSet) {
    w.u32(q.value);
  }
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_msg_request(const MsgRequest& m, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(kTypeMsg).u16(static_cast<std::uint16_t>(m.data.size())).u8(m.link_port).bytes(m.data);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_file_request(const FileRequest& f, std::span<std::uint8_t> out) {
  if (f.path.size() >= kFilePathField) {
    return 0;
  }
  plat::BeWriter w(out);
  w.u16(kTypeFile).u32(f.sequence).fixed_string(f.path, kFilePathField);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_get_reply(const GetReply& g, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(kTypeGet).u32(g.sequence).i16(g.id).i16(g.index1).i16(g.index2).i32(g.status).u32(g.value);
  return w.ok() ? w.size() : 0;
}

inline std::size_t encode_status_reply(const StatusReply& s, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u16(s.type).u32(s.sequence).i32(s.status);
  return w.ok() ? w.size() : 0;
}

// Each decode reads one message of exactly its size; false (out untouched) on any other size.
// The type field of a reply is not looked at.
inline bool decode_head(std::span<const std::uint8_t> in, Head& out) {
  plat::BeReader r(in);
  Head h;
  if (!r.u16(h.type) || !r.u32(h.sequence)) {
    return false;
  }
  out = h;
  return true;
}

inline bool decode_value_request(std::span<const std::uint8_t> in, ValueRequest& out) {
  plat::BeReader r(in);
  ValueRequest q;
  if (!r.u16(q.type) || !r.u32(q.sequence) || !r.i16(q.id) || !r.i16(q.index1) || !r.i16(q.index2)) {
    return false;
  }
  const bool whole = (q.type == kTypeGet && in.size() == kGetRequestSize) ||
                     (q.type == kTypeSet && in.size() == kSetRequestSize && r.u32(q.value));
  if (whole) {
    out = q;
  }
  return whole;
}

inline bool decode_file_request(std::span<const std::uint8_t> in, FileRequest& out) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  FileRequest f;
  if (in.size() != kFileRequestSize || !r.u16(type) || type != kTypeFile || !r.u32(f.sequence) ||
      !r.fixed_string(kFilePathField, f.path)) {
    return false;
  }
  out = f;
  return true;
}

// The daemon's reading of a raw message: the port and the data that the length field announces,
// which must all have arrived (more bytes after them are left alone). False otherwise.
inline bool decode_msg_request(std::span<const std::uint8_t> in, std::uint8_t& port,
                               std::span<const std::uint8_t>& data) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  std::uint16_t length = 0;
  std::uint8_t p = 0;
  if (!r.u16(type) || type != kTypeMsg || !r.u16(length) || !r.u8(p) || r.remaining() < length) {
    return false;
  }
  port = p;
  data = r.rest().first(length);
  return true;
}

// The daemon's reading of a file request as it arrived: the path ends at its NUL, at the end of
// the datagram or at the end of its 100-byte field, whichever comes first. False when the
// datagram is too short to hold the sequence word.
inline bool decode_file_request_received(std::span<const std::uint8_t> in, FileRequest& out) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  FileRequest f;
  if (!r.u16(type) || type != kTypeFile || !r.u32(f.sequence)) {
    return false;
  }
  const std::span<const std::uint8_t> rest = r.rest().first(std::min(r.remaining(), kFilePathField));
  std::size_t n = 0;
  while (n < rest.size() && rest[n] != 0) {
    ++n;
  }
  f.path.assign(reinterpret_cast<const char*>(rest.data()), n);
  out = std::move(f);
  return true;
}

inline bool decode_get_reply(std::span<const std::uint8_t> in, GetReply& out) {
  plat::BeReader r(in);
  std::uint16_t type = 0;
  GetReply g;
  if (in.size() != kGetReplySize || !r.u16(type) || !r.u32(g.sequence) || !r.i16(g.id) || !r.i16(g.index1) ||
      !r.i16(g.index2) || !r.i32(g.status) || !r.u32(g.value)) {
    return false;
  }
  out = g;
  return true;
}

inline bool decode_status_reply(std::span<const std::uint8_t> in, StatusReply& out) {
  plat::BeReader r(in);
  StatusReply s;
  if (in.size() != kStatusReplySize || !r.u16(s.type) || !r.u32(s.sequence) || !r.i32(s.status)) {
    return false;
  }
  out = s;
  return true;
}

}  // namespace rcom_wire
