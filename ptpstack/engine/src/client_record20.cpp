/*
 * Converts a client's state into a compact record of 16-bit units and moves such records to and
 * from the engine's client RAM, which is accessed as 32-bit words. Reading covers the whole
 * record, while writing starts at kFirstWrittenWord.
 */
#include "ptpengine/client_record20.h"

#include <syslog.h>

#include "driver.h"
#include "platform/log.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"

namespace ptpengine {
namespace {

using detail::clientRecordWordAddress;
using detail::kFirstWrittenWord;

constexpr std::uint32_t kWords = kClientRecord20Bytes / 4;

}  // namespace

// Starts from zeros, so units not set here go out as 0. With hybrid nonzero, that includes the MAC
// and client address.
void buildClientRecord20(const PacketEngineClient& client, ClientRecord20& record) {
  record.fill(0);
  record[kRecord20Valid] = 0x8000;
  record[kRecord20AnnounceSequence] = client.announceSequenceId;
  record[kRecord20SyncSequence] = client.syncSequenceId;
  if (client.hybrid == 0) {
    for (std::size_t u = 0; u < 3; ++u) {
      record[kRecord20Mac + u] = unitOfBytes(client.macAddress[2 * u], client.macAddress[2 * u + 1]);
    }
    record[kRecord20ClientAddress] = unitOfBytes(client.address[0], client.address[1]);
    record[kRecord20ClientAddress + 1] = unitOfBytes(client.address[2], client.address[3]);
  }
  record[kRecord20AnnounceControl] = getMsgControlWord(client, kMsgAnnounce);
}

// Collects the words locally first, so a failed read leaves out unchanged.
std::int32_t readClientRecord20(std::uint32_t recordOffset, ClientRecord20& out) {
  std::array<std::uint32_t, kWords> words{};
  for (std::uint32_t i = 0; i < kWords; ++i) {
    if (readReg(clientRecordWordAddress(recordOffset, i), &words[i]) != 0) {
      plat::log_msg(LOG_ERR, "read client record failed");
      return -1;
    }
  }
  unpackWords(words, out);
  return 0;
}

// Words below kFirstWrittenWord are packed but not sent. A failure midway leaves the earlier words
// already written.
std::int32_t writeClientRecord20(std::uint32_t recordOffset, const ClientRecord20& record) {
  std::array<std::uint32_t, kWords> words{};
  packUnits(record, words);
  for (std::uint32_t i = kFirstWrittenWord; i < kWords; ++i) {
    if (writeReg(clientRecordWordAddress(recordOffset, i), words[i]) != 0) {
      plat::log_msg(LOG_ERR, "reg write failed on outbound client write");
      return -1;
    }
  }
  return 0;
}

}  // namespace ptpengine
