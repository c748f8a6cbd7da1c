#include "ptpengine/client_record40.h"

#include <syslog.h>

#include "platform/log.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"

namespace ptpengine {
namespace {

constexpr std::uint32_t kWords = kClientRecord40Bytes / 4;
// The first word that a record write touches: words 0 and 1 belong to the engine once written.
constexpr std::uint32_t kFirstWrittenWord = 2;

std::uint32_t wordAddress(std::uint32_t recordOffset, std::uint32_t word) {
  return fpgaMap().clientRam.start + recordOffset + 4 * word;
}

}  // namespace

std::int32_t readClientRecord40(std::uint32_t recordOffset, ClientRecord40& out) {
  std::array<std::uint32_t, kWords> words{};
  for (std::uint32_t i = 0; i < kWords; ++i) {
    if (readReg(wordAddress(recordOffset, i), &words[i]) != 0) {
      plat::log_msg(LOG_ERR, "read client record failed");
      return -1;
    }
  }
  unpackWords(words, out);
  return 0;
}

std::int32_t writeClientRecord40(std::uint32_t recordOffset, const ClientRecord40& record) {
  std::array<std::uint32_t, kWords> words{};
  packUnits(record, words);
  for (std::uint32_t i = kFirstWrittenWord; i < kWords; ++i) {
    if (writeReg(wordAddress(recordOffset, i), words[i]) != 0) {
      plat::log_msg(LOG_ERR, "reg write failed on outbound client write");
      return -1;
    }
  }
  return 0;
}

}  // namespace ptpengine
