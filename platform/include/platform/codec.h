// Bounds-checked big-endian codec for every wire format and file of the card.
//
// Writer and reader walk a span; each field is encoded byte by byte, most significant byte
// first, whatever the host's byte order. A field that would run past the end fails, leaves the
// buffer untouched from that point on and makes ok() false for good, so a caller can encode or
// decode a whole record and check once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plat {

// Single-field helpers on raw spans (callers check the size).
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t get_be64(const std::uint8_t* p) { return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4); }

class BeWriter {
 public:
  explicit BeWriter(std::span<std::uint8_t> buf) : buf_(buf) {}

  BeWriter& u8(std::uint8_t v);
  BeWriter& u16(std::uint16_t v);
  BeWriter& u32(std::uint32_t v);
  BeWriter& u64(std::uint64_t v);
  BeWriter& i8(std::int8_t v) { return u8(static_cast<std::uint8_t>(v)); }
  BeWriter& i16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
  BeWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  BeWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  BeWriter& bytes(std::span<const std::uint8_t> b);
  BeWriter& zeros(std::size_t n);
  // A text in a field of exactly width bytes: cut to width - 1 bytes and NUL-padded, so the
  // field always ends with a NUL (width 0 writes nothing).
  BeWriter& fixed_string(std::string_view s, std::size_t width);
  // A text followed by its NUL terminator (fails when the whole text does not fit).
  BeWriter& cstring(std::string_view s);
  // Write at an absolute offset without moving the cursor (length fields written last).
  bool u16_at(std::size_t offset, std::uint16_t v);
  bool u32_at(std::size_t offset, std::uint32_t v);

  bool ok() const { return ok_; }
  std::size_t size() const { return pos_; }  // bytes written so far
  std::size_t remaining() const { return buf_.size() - pos_; }
  std::span<std::uint8_t> written() const { return buf_.first(pos_); }

 private:
  std::uint8_t* take(std::size_t n);
  std::span<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BeReader {
 public:
  explicit BeReader(std::span<const std::uint8_t> buf) : buf_(buf) {}

  // Each getter returns false (and leaves out unchanged) when the field runs past the end.
  bool u8(std::uint8_t& out);
  bool u16(std::uint16_t& out);
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool i8(std::int8_t& out);
  bool i16(std::int16_t& out);
  bool i32(std::int32_t& out);
  bool i64(std::int64_t& out);
  bool bytes(std::span<std::uint8_t> out);
  bool skip(std::size_t n);
  // A fixed-width text field: the bytes up to the first NUL or the end of the field.
  bool fixed_string(std::size_t width, std::string& out);
  // A NUL-terminated text of at most max_len bytes before the NUL; fails when no NUL is found
  // within the buffer or within max_len + 1 bytes.
  bool cstring(std::string& out, std::size_t max_len = SIZE_MAX);

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return buf_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return buf_.subspan(pos_); }

 private:
  const std::uint8_t* take(std::size_t n);
  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace plat
