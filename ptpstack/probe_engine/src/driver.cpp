/*
 * Drives the registers and RAMs of the packet engine that is currently open: clearing areas,
 * finding room for client records, guarding hash heads and decoding captured transmit times.
 * Addresses come from the map of that engine, so opening another one redirects every later call
 * made here. Moving to another engine is the longest path: it silences both, copies the command
 * word and then the tables, and only then lets the new one run. Functions that can fail return -1,
 * and several also log which step it was.
 */
#include "probeengine/driver.h"

#include <syslog.h>

#include "platform/log.h"
#include "probe_detail.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"

namespace probeengine {
namespace {

using detail::logError;

// Areas an engine switch copies after the command word, in copy order.
constexpr EngineArea ProbeEngineMap::*kSwitchCopy[] = {
    &ProbeEngineMap::responseLimit, &ProbeEngineMap::filters,     &ProbeEngineMap::templatePage0,
    &ProbeEngineMap::templatePage1, &ProbeEngineMap::protocol,    &ProbeEngineMap::hashKeys,
    &ProbeEngineMap::hashTable,     &ProbeEngineMap::hashRecords, &ProbeEngineMap::scheduler,
    &ProbeEngineMap::transCapture,  &ProbeEngineMap::clientRam,
};

bool transmitAndReceive(std::uint8_t on) {
  return ptpengine::fpgaTransmitCommand(on) == 0 && ptpengine::fpgaReceiveCommand(on) == 0;
}

std::uint32_t low16(std::uint32_t w) { return w & 0xFFFF; }
std::uint32_t tagOf(std::uint32_t w) { return (w >> kTxCaptureTagShift) & kTxCaptureTagMask; }

}  // namespace

std::int32_t fpgaOpen(std::uint16_t engine) { return ptpengine::fpgaOpen(engine); }

// Worked out anew on each call, because a map kept across an engine switch would still point at
// the previous engine.
ProbeEngineMap fpgaMap() { return probeEngineMap(ptpengine::fpgaEngine()); }

std::int32_t fpgaSetActiveEngine(std::uint16_t engine) {
  // The whole move holds the command-register lock: a pause or release from another thread lands
  // before or after it, never between the new engine's transmit off and on.
  ptpengine::CommandRegisterLock lock;
  // Bases are compared, not numbers, so a number that leads to the base already in use counts as
  // no move and touches no register.
  if (ptpengine::engineBase(engine) == ptpengine::engineBase(ptpengine::fpgaEngine())) {
    return 0;
  }
  // Taken before fpgaOpen below, after which fpgaMap() describes the new engine and the source
  // addresses would be gone.
  const ProbeEngineMap from = fpgaMap();
  // Transmit and receive go off on the old engine first, so the command word copied next already
  // carries both bits off. A failure from here on returns at once and leaves the steps already
  // done in place.
  if (!transmitAndReceive(0) || fpgaOpen(engine) != 0 || !transmitAndReceive(0)) {
    return -1;
  }
  const ProbeEngineMap to = fpgaMap();
  // The resets come after the copy, which would otherwise overwrite them with the old engine's
  // reset bits.
  if (ptpengine::fpgaCopyArea(to.command.start, to.command.end, from.command.start) != 0 ||
      ptpengine::fpgaResetCommand(1) != 0 || ptpengine::fpgaTransCapResetCommand(1) != 0) {
    return -1;
  }
  for (auto area : kSwitchCopy) {
    if (ptpengine::fpgaCopyArea((to.*area).start, (to.*area).end, (from.*area).start) != 0) {
      return -1;
    }
  }
  // Traffic is enabled while the engine is still held in reset, which is lifted last, so it starts
  // with tables, capture and traffic bits all in place.
  if (!transmitAndReceive(1) || ptpengine::fpgaTransCapResetCommand(0) != 0 || ptpengine::fpgaResetCommand(0) != 0) {
    return -1;
  }
  return 0;
}

std::int32_t transCaptureRamInit() {
  if (ptpengine::fpgaZeroArea(fpgaMap().transCapture) != 0) {
    logError("trans capture ram init error");
    return -1;
  }
  return 0;
}

std::int32_t clientRamInit() {
  if (ptpengine::fpgaZeroArea(fpgaMap().clientRam) != 0) {
    logError("client ram init error");
    return -1;
  }
  return 0;
}

std::int32_t templatePagesInit() {
  const ProbeEngineMap map = fpgaMap();
  if (ptpengine::fpgaZeroArea(map.templatePage0) != 0) {
    logError("templates ram page0 init error");
    return -1;
  }
  if (ptpengine::fpgaZeroArea(map.templatePage1) != 0) {
    logError("templates ram page1 init error");
    return -1;
  }
  return 0;
}

std::int32_t updateClientValidBit(std::uint32_t recordOffset, std::uint8_t on) {
  const std::uint32_t address = fpgaMap().clientRam.start + recordOffset;
  std::uint32_t w0 = 0;
  // Word 0 is read first so that only the valid bit changes and the record's other bits in that
  // word survive.
  if (ptpengine::readReg(address, &w0) != 0 ||
      ptpengine::writeReg(address, on != 0 ? (w0 | kClientRecordValid) : (w0 & ~kClientRecordValid)) != 0) {
    logError("update client valid bit failed");
    return -1;
  }
  return 0;
}

std::int32_t getAvailableClientAddress(std::uint32_t recordBytes) {
  const EngineArea ram = fpgaMap().clientRam;
  const std::uint32_t size = ram.end - ram.start;
  // A step of zero would keep the search below on the same offset for ever if that record were in
  // use.
  if (recordBytes == 0) {
    logError("get available client address failed");
    return -1;
  }
  // The last record that fits is never offered.
  for (std::uint32_t offset = kClientHeaderBytes; offset + 2 * recordBytes <= size; offset += recordBytes) {
    std::uint32_t w0 = 0;
    if (ptpengine::readReg(ram.start + offset, &w0) != 0) {
      logError("get available client address failed");
      return -1;
    }
    // First fit: a record whose valid bit was cleared is offered again. The offset returned counts
    // from the start of the client RAM, as updateClientValidBit expects it.
    if ((w0 & kClientRecordValid) == 0) {
      return static_cast<std::int32_t>(offset);
    }
  }
  logError("no available client address");
  return -1;
}

// The interval is the low byte of the entry's first word taken as signed, so 0xFD gives -3. The
// output is left alone when the read fails.
std::int32_t schGetInterval(std::uint32_t entryOffset, std::int8_t* out) {
  std::uint32_t w0 = 0;
  if (ptpengine::readReg(fpgaMap().scheduler.start + entryOffset, &w0) != 0) {
    logError("sch get interval failed");
    return -1;
  }
  *out = static_cast<std::int8_t>(w0 & 0xFF);
  return 0;
}

std::int32_t inactiveTemplatePage(std::uint32_t* address) {
  std::uint32_t page = 0;
  if (ptpengine::fpgaGetActivePageCommand(&page) != 0) {
    return -1;
  }
  // With page 1 active the answer is page 0, otherwise page 1, so a template can be written
  // without disturbing the page the engine is sending from.
  const ProbeEngineMap map = fpgaMap();
  *address = page == 1 ? map.templatePage0.start : map.templatePage1.start;
  return 0;
}

std::uint16_t calcHash(const std::array<std::uint8_t, 16>& address) { return ptpengine::calcAddressHash(address); }

// Offsets are in bytes but the table holds word indexes: 0x3FFC becomes 0xFFF and fits, while
// 0x4000 becomes 0x1000 and is refused.
std::int32_t addTableIndexEntry(std::uint16_t hash, std::uint32_t recordOffset, std::uint8_t valid) {
  // A word index beyond 12 bits would be cut to another record's: the chain would lead there.
  if ((recordOffset >> 2) > kHashHeadMask) {
    plat::log_msg(LOG_ERR, "hash record 0x%X cannot head a hash chain", recordOffset);
    return -1;
  }
  return ptpengine::addTableIndexEntry(hash, recordOffset, valid);
}

std::int32_t resolveHashCollision(std::uint16_t hash, std::uint32_t recordOffset) {
  return ptpengine::resolveHashCollision(hash, recordOffset);
}

std::int32_t removeHash(std::uint16_t hash, std::uint32_t recordOffset) {
  return ptpengine::removeHash(hash, recordOffset);
}

// An entry is six FIFO words tagged 1 to 6, each with 16 bits of payload, and every read takes a
// word out. The output is filled only once all six have arrived in order.
std::int32_t readTxCaptureEntry(TxCaptureEntry* entry) {
  const std::uint32_t fifo = fpgaMap().txCaptureFifo;
  constexpr int kRereads = 5;
  std::uint32_t reads[kTxCaptureReads] = {};
  for (std::uint32_t k = 1; k <= kTxCaptureReads; ++k) {
    std::uint32_t w = 0;
    int rereads = 0;
    for (;;) {
      if (ptpengine::readReg(fifo, &w) != 0) {
        return -1;
      }
      if (k == 1 && (w & kTxCapturePresent) == 0) {
        return -1;  // nothing captured
      }
      // A word with another tag is dropped and the next one tried, which steps over strays inside
      // an entry.
      if (tagOf(w) == k) {
        break;
      }
      if (rereads++ == kRereads) {
        // Out of step for good: one more read, and this entry is given up.
        ptpengine::readReg(fifo, &w);
        return -1;
      }
    }
    reads[k - 1] = w;
  }
  // The second word holds the upper 16 bits of the seconds and is left out, so 0x5566778899AA
  // seconds become 0x778899AA.
  entry->sequenceId = static_cast<std::uint16_t>(low16(reads[0]));
  entry->seconds = (low16(reads[2]) << 16) | low16(reads[3]);
  entry->nanoseconds = (low16(reads[4]) << 16) | low16(reads[5]);
  return 0;
}

}  // namespace probeengine
