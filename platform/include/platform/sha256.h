// SHA-256 (FIPS 180-4), for checking a downloaded image or upgrade file against the digest
// fetched beside it ("sha256sum" text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plat {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256();
  void update(std::span<const std::uint8_t> data);
  Digest finish();
  static Digest of(std::span<const std::uint8_t> data);

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

// Lower-case hexadecimal text of a digest.
std::string digest_hex(const Sha256::Digest& d);
// The digest that a digest file's text names: its first word, 64 hexadecimal digits in either
// case ("sha256sum" output). nullopt otherwise.
std::optional<Sha256::Digest> parse_digest_text(std::string_view text);

// Longest digest file read (the digest, a file name and a line end fit well within it).
inline constexpr std::size_t kDigestFileMax = 512;
// Whether the whole file behind file_fd (read from its start, its offset left alone) has the
// digest that the digest file behind digest_fd names. A digest file without a valid digest, or
// a read error, gives false.
bool file_matches_digest(int file_fd, int digest_fd);

}  // namespace plat
