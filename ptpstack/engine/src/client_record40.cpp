/*
 * Moves client records of a caller-chosen length between 16-bit units and the engine's 32-bit
 * words, with ClientRecord40 wrappers that supply their own length.
 */
#include "ptpengine/client_record40.h"

#include <syslog.h>

#include "driver.h"
#include "platform/log.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"

namespace ptpengine {
namespace {

using detail::clientRecordWordAddress;
using detail::kFirstWrittenWord;

}  // namespace

// The span's length sets the word count, and an odd last unit is ignored: 5 units give 2 words.
// Units are stored as they arrive, so a failure leaves out partly filled.
std::int32_t readClientRecordUnits(std::uint32_t recordOffset, std::span<std::uint16_t> out) {
  const auto words = static_cast<std::uint32_t>(out.size() / 2);
  for (std::uint32_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    if (readReg(clientRecordWordAddress(recordOffset, i), &w) != 0) {
      plat::log_msg(LOG_ERR, "read client record failed");
      return -1;
    }
    out[2 * i] = evenUnit(w);
    out[2 * i + 1] = oddUnit(w);
  }
  return 0;
}

// Skips the words below kFirstWrittenWord, although record must still include their units, because
// indexes count from the record's start.
std::int32_t writeClientRecordUnits(std::uint32_t recordOffset, std::span<const std::uint16_t> record) {
  const auto words = static_cast<std::uint32_t>(record.size() / 2);
  for (std::uint32_t i = kFirstWrittenWord; i < words; ++i) {
    if (writeReg(clientRecordWordAddress(recordOffset, i), packUnitPair(record[2 * i], record[2 * i + 1])) != 0) {
      plat::log_msg(LOG_ERR, "reg write failed on outbound client write");
      return -1;
    }
  }
  return 0;
}

std::int32_t readClientRecord40(std::uint32_t recordOffset, ClientRecord40& out) {
  return readClientRecordUnits(recordOffset, out);
}

std::int32_t writeClientRecord40(std::uint32_t recordOffset, const ClientRecord40& record) {
  return writeClientRecordUnits(recordOffset, record);
}

}  // namespace ptpengine
