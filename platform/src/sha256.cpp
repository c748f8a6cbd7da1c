/*
 * Computes SHA-256 over data that arrives in pieces, and compares a file with the digest written
 * in another. update() hands full 64-byte blocks to block(), which folds them into h_, and keeps
 * the rest in buf_ with its length in used_; finish() pads through update() and writes h_ out
 * big-endian. finish() does not reset the state, so each message needs a new object.
 */
#include "platform/sha256.h"

#include "platform/hex_text.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/codec.h"
#include "platform/fd.h"

namespace plat {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256() : h_(kInitial) {}

void Sha256::block(const std::uint8_t* p) {
  std::array<std::uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = plat::get_be32(p + 4 * i);
  }
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    std::uint32_t ch = (e & f) ^ (~e & g);
    std::uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    std::uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, rather than replacing it, chains each block to those before it.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  total_ += data.size();
  std::size_t i = 0;
  // A partial block must be completed first. With 3 bytes kept and 100 new ones, 61 complete the
  // block and the last 39 become the new remainder.
  if (used_ > 0) {
    std::size_t take = std::min(data.size(), buf_.size() - used_);
    std::copy_n(data.begin(), take, buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += take;
    i = take;
    // Returning here keeps the copy at the end from overwriting the bytes already held at the
    // start of buf_.
    if (used_ < buf_.size()) {
      return;
    }
    block(buf_.data());
    used_ = 0;
  }
  for (; i + 64 <= data.size(); i += 64) {
    block(data.data() + i);
  }
  // An empty buffer may come without a data pointer: copied element by element, nothing is read.
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(i), data.end(), buf_.begin());
  used_ = data.size() - i;
}

Sha256::Digest Sha256::finish() {
  // Taken before the padding goes through update(), which adds to total_ as well.
  const std::uint64_t bits = total_ * 8;
  std::array<std::uint8_t, 72> pad{};
  pad[0] = 0x80;
  // The padding ends 8 bytes short of a block, leaving room for the length. With 3 bytes kept it
  // is 53 (3 + 53 + 8 = 64); with 56 it is 64, running into a second block, and 64 + 8 is the 72
  // that pad holds.
  std::size_t pad_len = (used_ < 56 ? 56 - used_ : 120 - used_);
  plat::put_be64(pad.data() + pad_len, bits);
  update(std::span<const std::uint8_t>(pad.data(), pad_len + 8));
  Digest d{};
  for (int i = 0; i < 8; ++i) {
    plat::put_be32(d.data() + 4 * i, h_[i]);
  }
  return d;
}

Sha256::Digest Sha256::of(std::span<const std::uint8_t> data) {
  Sha256 s;
  s.update(data);
  return s.finish();
}

std::string digest_hex(const Sha256::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<Sha256::Digest> parse_digest_text(std::string_view text) {
  Sha256::Digest d{};
  if (!hex_to_bytes(next_word(text), d)) {
    return std::nullopt;
  }
  return d;
}

// False also covers a digest that can't be parsed and a read error, so true means the file was
// read to its end and matched.
bool file_matches_digest(int file_fd, int digest_fd) {
  std::optional<Sha256::Digest> expected = parse_digest_text(read_head(digest_fd, kDigestFileMax));
  if (!expected.has_value()) {
    return false;
  }
  Sha256 sha;
  std::vector<std::uint8_t> buf(64 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread() with its own offset ignores the descriptor's position and leaves it unmoved.
    ssize_t n = ::pread(file_fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    sha.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return sha.finish() == *expected;
}

}  // namespace plat
