/*
 * Writes and reads big-endian fields in a byte buffer, with one bounds check for each direction.
 * Sequential calls claim their bytes through take(), which either moves the position on or turns
 * ok_ false for good, so a chain of writes can run unchecked and be judged once at its end. Reads
 * also report each result and set the output just on success. The patches at an offset stand
 * apart: they neither use nor change the position or ok_.
 */
#include "platform/codec.h"

#include <algorithm>
#include <cstring>

namespace plat {

// Comparing n with the space left avoids the overflow that pos_ + n could have for a huge n; it
// relies on pos_ staying within the buffer. With 3 bytes left, a request for 4 claims nothing and
// also shuts out later, smaller writes.
std::uint8_t* BeWriter::take(std::size_t n) {
  if (!ok_ || n > buf_.size() - pos_) {
    ok_ = false;
    return nullptr;
  }
  std::uint8_t* p = buf_.data() + pos_;
  pos_ += n;
  return p;
}

BeWriter& BeWriter::u8(std::uint8_t v) {
  if (auto* p = take(1)) {
    p[0] = v;
  }
  return *this;
}
BeWriter& BeWriter::u16(std::uint16_t v) {
  if (auto* p = take(2)) {
    put_be16(p, v);
  }
  return *this;
}
BeWriter& BeWriter::u32(std::uint32_t v) {
  if (auto* p = take(4)) {
    put_be32(p, v);
  }
  return *this;
}
BeWriter& BeWriter::u64(std::uint64_t v) {
  if (auto* p = take(8)) {
    put_be64(p, v);
  }
  return *this;
}
BeWriter& BeWriter::bytes(std::span<const std::uint8_t> b) {
  if (auto* p = take(b.size())) {
    if (!b.empty()) {
      // memmove permits b to overlap the destination, such as bytes already in this buffer.
      std::memmove(p, b.data(), b.size());
    }
  }
  return *this;
}
BeWriter& BeWriter::zeros(std::size_t n) {
  if (auto* p = take(n)) {
    std::memset(p, 0, n);
  }
  return *this;
}
// Keeps at most width - 1 characters so that a NUL closes the field: "abcdef" in width 4 becomes
// a, b, c, NUL. Width 0 returns first, as width - 1 would wrap.
BeWriter& BeWriter::fixed_string(std::string_view s, std::size_t width) {
  if (width == 0) {
    return *this;
  }
  if (auto* p = take(width)) {
    std::size_t n = std::min(s.size(), width - 1);
    std::memcpy(p, s.data(), n);
    std::memset(p + n, 0, width - n);
  }
  return *this;
}
BeWriter& BeWriter::cstring(std::string_view s) {
  if (auto* p = take(s.size() + 1)) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
  }
  return *this;
}
// The offset is tested first so that the subtraction cannot wrap. The limit is the whole buffer,
// not the part written so far.
bool BeWriter::u16_at(std::size_t offset, std::uint16_t v) {
  if (offset > buf_.size() || buf_.size() - offset < 2) {
    return false;
  }
  put_be16(buf_.data() + offset, v);
  return true;
}
bool BeWriter::u32_at(std::size_t offset, std::uint32_t v) {
  if (offset > buf_.size() || buf_.size() - offset < 4) {
    return false;
  }
  put_be32(buf_.data() + offset, v);
  return true;
}

const std::uint8_t* BeReader::take(std::size_t n) {
  if (!ok_ || n > buf_.size() - pos_) {
    ok_ = false;
    return nullptr;
  }
  const std::uint8_t* p = buf_.data() + pos_;
  pos_ += n;
  return p;
}

bool BeReader::u8(std::uint8_t& out) {
  const auto* p = take(1);
  if (p == nullptr) {
    return false;
  }
  out = p[0];
  return true;
}
bool BeReader::u16(std::uint16_t& out) {
  const auto* p = take(2);
  if (p == nullptr) {
    return false;
  }
  out = get_be16(p);
  return true;
}
bool BeReader::u32(std::uint32_t& out) {
  const auto* p = take(4);
  if (p == nullptr) {
    return false;
  }
  out = get_be32(p);
  return true;
}
bool BeReader::u64(std::uint64_t& out) {
  const auto* p = take(8);
  if (p == nullptr) {
    return false;
  }
  out = get_be64(p);
  return true;
}
bool BeReader::i8(std::int8_t& out) {
  std::uint8_t v;
  if (!u8(v)) {
    return false;
  }
  out = static_cast<std::int8_t>(v);
  return true;
}
bool BeReader::i16(std::int16_t& out) {
  std::uint16_t v;
  if (!u16(v)) {
    return false;
  }
  out = static_cast<std::int16_t>(v);
  return true;
}
bool BeReader::i32(std::int32_t& out) {
  std::uint32_t v;
  if (!u32(v)) {
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}
bool BeReader::i64(std::int64_t& out) {
  std::uint64_t v;
  if (!u64(v)) {
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}
bool BeReader::bytes(std::span<std::uint8_t> out) {
  const auto* p = take(out.size());
  if (p == nullptr) {
    return false;
  }
  if (!out.empty()) {
    std::memcpy(out.data(), p, out.size());
  }
  return true;
}
bool BeReader::skip(std::size_t n) { return take(n) != nullptr; }

// Consumes the full width even when a NUL comes early, so the next read starts after the padding.
bool BeReader::fixed_string(std::size_t width, std::string& out) {
  const auto* p = take(width);
  if (p == nullptr) {
    return false;
  }
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, width));
  std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : width;
  out.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool BeReader::cstring(std::string& out, std::size_t max_len) {
  if (!ok_) {
    return false;
  }
  std::size_t avail = buf_.size() - pos_;
  // max_len leaves out the NUL, hence one more byte to search; SIZE_MAX is handled apart because
  // adding 1 would give 0.
  std::size_t limit = max_len == SIZE_MAX ? avail : std::min(avail, max_len + 1);
  const auto* start = buf_.data() + pos_;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, limit));
  if (nul == nullptr) {
    ok_ = false;
    return false;
  }
  std::size_t n = static_cast<std::size_t>(nul - start);
  out.assign(reinterpret_cast<const char*>(start), n);
  pos_ += n + 1;
  return true;
}

}  // namespace plat
