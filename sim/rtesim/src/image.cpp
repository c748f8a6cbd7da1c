/*
 * Builds program files whose header carries a version and writes each with its digest beside it.
 * Versions pass between a packed number and dotted text, and that same text goes into the header.
 */
#include "rtesim/image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/sha256.h"

namespace rtesim {

std::string VersionText(std::uint32_t version) {
  return std::to_string(version >> 16 & 0xFF) + "." + std::to_string(version >> 8 & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

std::optional<std::uint32_t> ParseVersionText(const std::string& text) {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  char extra = 0;
  // The %c catches trailing text: "5.3.21x" converts four items and "5.3" only two, so both are
  // refused.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 || minor > 255 ||
      patch > 255) {
    return std::nullopt;
  }
  return major << 16 | minor << 8 | patch;
}

std::vector<std::uint8_t> MakeProgramImage(std::uint32_t version, std::size_t size) {
  // At least a whole header is allocated, so the copies below fit even when size is smaller; the
  // resize at the end then cuts the image to size.
  std::vector<std::uint8_t> image(std::max(size, kImageHeaderBytes));
  for (std::size_t i = kImageHeaderBytes; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9) + version);
  }
  std::memset(image.data(), 0, kImageHeaderBytes);
  const char mark[] = "%RTE";
  const char tag[] = "ENGINE 50321";
  const std::string v = VersionText(version);
  std::memcpy(image.data(), mark, sizeof(mark) - 1);
  std::memcpy(image.data() + 6, tag, sizeof(tag) - 1);
  std::memcpy(image.data() + 22, v.data(), v.size());
  image.resize(size);
  return image;
}

bool WriteImageWithDigest(const std::string& path, const std::vector<std::uint8_t>& image) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  std::ofstream digest(path + ".sha256", std::ios::trunc);
  const std::size_t slash = path.rfind('/');
  digest << plat::digest_hex(plat::Sha256::of(image)) << "  " << path.substr(slash == std::string::npos ? 0 : slash + 1)
         << "\n";
  // Closing flushes the buffers, so the fail() tests also see errors that only appear then.
  file.close();
  digest.close();
  return !file.fail() && !digest.fail();
}

}  // namespace rtesim
