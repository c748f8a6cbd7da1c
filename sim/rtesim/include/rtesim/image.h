// Program files for the simulated timing engine: what the card loads into its engine at start
// ("/active/appl/rte.dld") and what tools download. A file is a 64-byte header, as the link
// daemon checks it, and filler bytes; its SHA-256 digest goes into a file beside it
// ("<path>.sha256", sha256sum text), which the daemon requires.
//
// Header: 0 "%" | 1 "RTE" | 6 "ENGINE 50321" (NUL-padded to 22) | 22 "major.minor.patch" (NUL-padded)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtesim {

inline constexpr std::size_t kImageHeaderBytes = 64;
inline constexpr std::size_t kDefaultImageBytes = 100000;

// version: major << 16 | minor << 8 | patch, each part below 256.
std::vector<std::uint8_t> MakeProgramImage(std::uint32_t version, std::size_t size = kDefaultImageBytes);
// "5.3.21" for 0x050315.
std::string VersionText(std::uint32_t version);
// 0x050315 for "5.3.21"; nullopt when the text is not three numbers below 256.
std::optional<std::uint32_t> ParseVersionText(const std::string& text);
// Writes the bytes to path and their digest to path + ".sha256". False on a write error.
bool WriteImageWithDigest(const std::string& path, const std::vector<std::uint8_t>& image);

}  // namespace rtesim
