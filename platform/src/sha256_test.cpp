// SHA-256 and the digest file's text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "kit/hex.h"
#include "platform/sha256.h"

namespace plat {
namespace {

using kit::text_bytes;

struct Vector {
  std::string input;
  const char* digest;
};

// Published test vectors, and lengths around the padding boundaries (55, 56, 63, 64 bytes).
const std::vector<Vector>& vectors() {
  // Later checks take entries by position: index 0 must stay the empty message and index 1 "abc".
  // Static, so the million-byte string is built once.
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  return v;
}

TEST(UpgradeDigest, KnownVectorsInOneCallAndInUnevenPieces) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(digest_hex(Sha256::of(text_bytes(v.input))), v.digest);
    // Sizes around the 64-byte block: 63 leaves the buffer one byte short, 64 bypasses it and 65
    // leaves one byte over. The empty message gets no update() call at all.
    for (std::size_t chunk : {1u, 7u, 63u, 64u, 65u, 4096u}) {
      Sha256 sha;
      for (std::size_t at = 0; at < v.input.size(); at += chunk) {
        sha.update(text_bytes(v.input).subspan(at, std::min(chunk, v.input.size() - at)));
      }
      EXPECT_EQ(digest_hex(sha.finish()), v.digest) << "chunks of " << chunk;
    }
  }
  // An empty buffer without a data pointer, alone and after a partial block.
  EXPECT_EQ(digest_hex(Sha256::of({})), vectors()[0].digest);
  // The empty update must not disturb the three bytes already kept.
  Sha256 sha;
  sha.update(text_bytes("abc"));
  sha.update({});
  EXPECT_EQ(digest_hex(sha.finish()), vectors()[1].digest);
}

struct TextCase {
  std::string text;
  bool valid;
};

// Only the first word counts, and it must be exactly 64 hex digits in either case; 63 digits, 65
// digits or a g among them give no digest.
TEST(UpgradeDigest, DigestFileNamesItsDigestInItsFirstWord) {
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = hex;
  for (char& c : upper) {
    // toupper() is defined only for unsigned char values and EOF, hence the inner cast.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const TextCase cases[] = {
      {hex, true},
      {hex + "  upgrade.bz2\n", true},
      {"\n  " + hex + "\n", true},
      {upper, true},
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {hex.substr(0, 63) + "g", false},
      {"", false},
      {"upgrade.bz2 " + hex, false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Sha256::Digest> d = parse_digest_text(c.text);
    ASSERT_EQ(d.has_value(), c.valid);
    // digest_hex() writes lower case, so the upper-case input is compared with hex too.
    if (c.valid) {
      EXPECT_EQ(digest_hex(*d), hex);
    }
  }
}

// A file of n bytes (a pattern that crosses the check's 64 KiB reads) and a digest file beside it.
class DigestFiles {
 public:
  DigestFiles(std::size_t n, const std::string& digestText) : file_(std::tmpfile()), digest_(std::tmpfile()) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      // 7 * i alone repeats every 256 bytes; i / 251 adds 5 or 6 modulo 256 from one 64 KiB read
      // to the next, so reads that were swapped or repeated would change the digest.
      data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::fwrite(data.data(), 1, data.size(), file_);
    std::fputs(digestText.c_str(), digest_);
    // The check reads through the descriptors, which do not see what is still in the stdio
    // buffers.
    std::fflush(file_);
    std::fflush(digest_);
    hex_ = digest_hex(Sha256::of(text_bytes(data)));
  }
  ~DigestFiles() {
    std::fclose(file_);
    std::fclose(digest_);
  }
  int file() const { return fileno(file_); }
  int digest() const { return fileno(digest_); }
  const std::string& hex() const { return hex_; }

 private:
  // Owned here and closed by the destructor, so an instance must not be copied.
  std::FILE* file_;
  std::FILE* digest_;
  std::string hex_;
};

TEST(UpgradeDigest, FileMatchesOnlyTheDigestItsDigestFileNames) {
  // An empty file, one longer than a single read, and one with 5 bytes left after three full
  // reads.
  for (std::size_t n : {std::size_t{0}, std::size_t{100000}, std::size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(n);
    const std::string right = DigestFiles(n, "").hex();
    std::string wrong = right;
    // Still a hex digit, so this case fails at the comparison and not in parsing.
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    const TextCase cases[] = {
        {right + "  rte.dld\n", true},
        {wrong + "  rte.dld\n", false},
        {"", false},
        {right.substr(0, 40), false},
    };
    for (const TextCase& c : cases) {
      SCOPED_TRACE(c.text);
      DigestFiles f(n, c.text);
      ::lseek(f.file(), 0, SEEK_END);  // the check reads from the start whatever the offset
      EXPECT_EQ(file_matches_digest(f.file(), f.digest()), c.valid);
    }
  }
}

}  // namespace
}  // namespace plat
