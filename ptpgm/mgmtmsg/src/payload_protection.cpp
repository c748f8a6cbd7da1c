#include "ptpgm/payload_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/hex_text.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace ptpgm {

namespace {

constexpr std::size_t kKeyFileMax = 4096;

}  // namespace

std::optional<PayloadTables> parsePayloadTables(std::string_view text) {
  PayloadTables t;
  for (std::uint32_t& w : t.words) {
    std::array<std::uint8_t, 4> b{};
    if (!plat::hex_to_bytes(plat::next_word(text), b)) {
      return std::nullopt;
    }
    w = plat::get_be32(b.data());
  }
  for (auto& row : t.rows) {
    if (!plat::hex_to_bytes(plat::next_word(text), row)) {
      return std::nullopt;
    }
  }
  if (!plat::next_word(text).empty()) {
    return std::nullopt;
  }
  return t;
}

std::optional<PayloadTables> loadPayloadTables(const std::string& cardPath) {
  const std::string path = plat::card_path(cardPath);
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    plat::log_msg(LOG_WARNING, "Management payload key %s not available (%s): private commands are not sent",
                  cardPath.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    plat::log_msg(LOG_WARNING,
                  "Management payload key %s refused: it must be a regular file of root readable by root only",
                  cardPath.c_str());
    return std::nullopt;
  }
  const std::string text = plat::read_head(fd.get(), kKeyFileMax + 1);
  std::optional<PayloadTables> tables = text.size() <= kKeyFileMax ? parsePayloadTables(text) : std::nullopt;
  if (!tables) {
    plat::log_msg(LOG_WARNING, "Management payload key %s refused: not a key file", cardPath.c_str());
  }
  return tables;
}

}  // namespace ptpgm

std::uint32_t PTP2_MM_deriveCheckWord(const ptpgm::PayloadTables& tables, std::uint32_t seconds,
                                      std::uint32_t nanoseconds) {
  return tables.words[nanoseconds & 15] ^ seconds ^ nanoseconds;
}

std::uint32_t PTP2_MM_buildKeystream(const ptpgm::PayloadTables& tables, PTP2_MM_Keystream* keystream,
                                     std::uint16_t upper, std::uint16_t lower, std::uint32_t checkWord) {
  const std::uint32_t s = std::uint32_t{upper} << 16 | lower;
  const std::uint32_t selector = tables.words[s & 15] ^ s ^ checkWord;
  if (keystream != nullptr) {
    const auto& row = tables.rows[selector & 15];
    for (std::size_t i = 0; i < ptpgm::kKeystreamBytes; ++i) {
      keystream->bytes[i] = static_cast<std::uint8_t>(row[i] + ((s >> (4 * i)) & 15));
    }
  }
  return selector;
}

int PTP2_MM_scramble(const PTP2_MM_Keystream* keystream, const std::uint8_t* in, std::uint8_t* out,
                     std::uint16_t length) {
  if (keystream == nullptr || in == nullptr || out == nullptr) {
    return -1;
  }
  for (std::uint16_t i = 0; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] ^ keystream->bytes[i % ptpgm::kKeystreamBytes]);
  }
  return 0;
}
