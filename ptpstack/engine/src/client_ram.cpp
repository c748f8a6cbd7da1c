/*
 * Places packet-engine clients in the engine's memory: a record in the client RAM or its extended
 * area, plus a scheduler entry for each of Sync and Announce. programClient passes a client that
 * already has both parts to checkClient, which updates them in place, and otherwise to addClient,
 * which allocates what is missing. Delay_Resp goes through the inbound (hash record) functions
 * instead. An offset of 0 in a client field means it holds nothing there. The slot mirrors, the
 * phase counts and the build's geometry live in ClientRamState and must stay in step with the
 * engine. clientRamInit has to run before any record function, because it stores that geometry.
 */
#include "ptpengine/client_ram.h"

#include <syslog.h>

#include <array>
#include <atomic>
#include <bit>
#include <optional>
#include <span>

#include "driver.h"
#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"
#include "ptpengine/packing.h"
#include "ptpengine/slot_map.h"

namespace ptpengine {
namespace {

using detail::logError;

// ---- Client RAM state ---------------------------------------------------------------------

using detail::ClientRamState;
using detail::RecordArea;

// The state belongs to whatever detail::bound() returns, so the functions below keep nothing in
// globals of their own.
ClientRamState& clientRamState() { return detail::bound().clientRam; }

// Dereferences the pointer that clientRamInit stored, without a null check.
const EngineBuild& build() { return *clientRamState().build.load(); }

// Bytes per record, as the build gave it to clientRamInit. offsetSlot divides by it, so it must
// not be 0.
std::uint32_t recordSize() { return clientRamState().recordBytes.load(); }
std::uint32_t recordWords() { return recordSize() / 4; }

std::uint32_t mainSlots() { return clientRamState().mainSlots.load(); }
std::uint32_t extSlots() { return clientRamState().extSlots.load(); }

// First and last slot index of an area.
std::uint32_t firstSlot(bool ext) { return ext ? 1 : 0; }
// The client RAM numbers its slots from 0 and the extended area from 1, so ten slots are 0..9 in
// the first and 1..10 in the second.
std::uint32_t lastSlot(bool ext) { return ext ? extSlots() : mainSlots() - 1; }

// Byte offset of slot 0 within an area. The extended area starts at 0, but its first usable slot
// is 1, so its lowest record offset is one record size and cannot be mistaken for the 0 that means
// "no record".
std::uint32_t areaStart(bool ext) { return ext ? 0 : clientRamState().recordsStart.load(); }

// With records starting at 128 and 64 bytes each, slot 2 lies at 128 + 2 x 64 = 256. The same
// number can occur in both areas, so an offset identifies a record only together with its extended
// flag.
std::uint32_t slotOffset(bool ext, std::uint32_t slot) { return areaStart(ext) + slot * recordSize(); }

// Inverse of slotOffset; gives nothing for an offset that is not the start of a usable record.
// With a start of 128 and 64-byte records, 256 is slot 2, while 160 leaves a remainder of 32 and
// is refused.
std::optional<std::uint32_t> offsetSlot(bool ext, std::uint32_t offset) {
  const std::uint32_t base = areaStart(ext);
  // The comparison with base has to come first: the subtraction is unsigned and would wrap for a
  // smaller offset.
  if (offset < base || (offset - base) % recordSize() != 0) {
    return std::nullopt;
  }
  std::uint32_t slot = (offset - base) / recordSize();
  if (slot < firstSlot(ext) || slot > lastSlot(ext)) {
    return std::nullopt;
  }
  return slot;
}

RecordArea& recordArea(bool ext) { return ext ? clientRamState().ext : clientRamState().main; }

// Asks for the map on each call instead of keeping an address, so addresses follow the engine
// memory that is driven now.
EngineArea engineArea(bool ext) {
  const PacketEngineMap map = fpgaMap();
  return ext ? map.extClientRam : map.clientRam;
}

std::uint32_t recordWordAddress(bool ext, std::uint32_t offset, std::uint32_t word) {
  return engineArea(ext).start + offset + 4 * word;
}

std::uint32_t clientWordAddress(const PacketEngineClient& client, std::uint32_t word) {
  return recordWordAddress(client.extended != 0, client.clientRamOffset, word);
}

// A mirror is usable only if it describes the present engine content and its bounds match the
// present geometry; the extended area's mirror must also have been made for the same engine base.
// Otherwise findFreeRecord rebuilds it.
bool mirrorCurrent(bool ext) {
  const RecordArea& a = recordArea(ext);
  return a.map.current() && (!ext || a.engineBase == fpgaMap().base) && a.map.first() == firstSlot(ext) &&
         a.map.last() == lastSlot(ext);
}

// Call this only right after the area was zeroed: it declares every slot free without reading the
// engine.
void resetMirror(bool ext) {
  RecordArea& a = recordArea(ext);
  a.map = SlotMap(firstSlot(ext), lastSlot(ext));
  a.map.reset();
  a.engineBase = fpgaMap().base;
}

// The engine address of word 0 of a record slot.
SlotWord0 recordWord0(bool ext) {
  return [ext](std::uint32_t slot) { return recordWordAddress(ext, slotOffset(ext, slot), 0); };
}

// Rebuilds a record mirror from the records' valid bits, once, when the driver neither zeroed
// nor carried the area itself.
bool rebuildMirror(bool ext) {
  // Costs one register read per slot. The old mirror is replaced only after all reads succeeded.
  std::optional<SlotMap> fresh = readSlotMap(firstSlot(ext), lastSlot(ext), recordWord0(ext), kClientRecordValid);
  if (!fresh) {
    return false;
  }
  RecordArea& a = recordArea(ext);
  a.map = *fresh;
  a.engineBase = fpgaMap().base;
  return true;
}

// An offset that names no usable slot is ignored, so the mirror is never indexed outside its
// bounds.
void markRecord(bool ext, std::uint32_t offset, bool taken) {
  if (auto slot = offsetSlot(ext, offset)) {
    recordArea(ext).map.setTaken(*slot, taken);
  }
}

// First free slot of one area, confirmed by its valid bit. 1 found, 0 full, -1 read failure.
int findFreeRecord(bool ext, std::uint32_t* offset) {
  // A failed rebuild is reported as a read failure, not as a full area, so that the caller does
  // not go on to the other area. The slot found is not marked here; whoever stores the offset must
  // mark it.
  if (!mirrorCurrent(ext) && !rebuildMirror(ext)) {
    return -1;
  }
  std::uint32_t slot = 0;
  const int found = findFreeSlot(recordArea(ext).map, recordWord0(ext), kClientRecordValid, &slot);
  if (found == 1) {
    *offset = slotOffset(ext, slot);
  }
  return found;
}

// ---- Record images ---------------------------------------------------------------------------

void putMac(ClientRecordImage& image, const PacketEngineClient& client) {
  // Unit 4 is the low half of word 2, so the MAC lies in the part of the record that
  // writeClientRecord rewrites.
  detail::putRecordBytes(image, 4, client.macAddress);
}

// The caller's image changes only when every word was read; a failed read leaves it as it was.
// `words` may be at most kRecordUnits / 2, the size of the local buffer.
std::int32_t readRecordWords(const PacketEngineClient& client, ClientRecordImage& image, std::uint32_t words) {
  std::array<std::uint32_t, kRecordUnits / 2> w{};
  for (std::uint32_t i = 0; i < words; ++i) {
    if (readReg(clientWordAddress(client, i), &w[i]) != 0) {
      logError("read client record failed");
      return -1;
    }
  }
  image.fill(0);
  unpackWords(std::span<const std::uint32_t>(w.data(), words), std::span<std::uint16_t>(image.data(), 2 * words));
  return 0;
}

// Packs the image from word 0 but writes only words `first` to `words` - 1, so a caller can leave
// the leading words on the engine alone. Words written before a failure stay written.
std::int32_t writeRecordWords(const PacketEngineClient& client, const ClientRecordImage& image, std::uint32_t first,
                              std::uint32_t words, const char* message) {
  std::array<std::uint32_t, kRecordUnits / 2> w{};
  packUnits(std::span<const std::uint16_t>(image.data(), 2 * words), std::span<std::uint32_t>(w.data(), words));
  for (std::uint32_t i = first; i < words; ++i) {
    if (writeReg(clientWordAddress(client, i), w[i]) != 0) {
      logError(message);
      return -1;
    }
  }
  return 0;
}

std::int32_t buildRecord(const PacketEngineClient& client, ClientRecordImage& image) {
  return build().buildClientRecord(client, image);
}

std::int32_t readRecord(const PacketEngineClient& client, ClientRecordImage& image) {
  return readClientRecord(client, image);
}

std::int32_t writeRecord(const PacketEngineClient& client, const ClientRecordImage& image) {
  return writeClientRecord(client, image);
}

// Lets go of a record that this operation allocated but could not write: once its valid bit is
// clear on the engine the slot is free for the next client; when even that write fails the
// client keeps the offset (and the slot) so that its removal tries again.
void rollbackRecord(PacketEngineClient& client) {
  if (writeReg(clientWordAddress(client, 0), 0) != 0) {
    return;
  }
  // Needs the client's area flag and offset, so it must run before both are cleared.
  markRecord(client.extended != 0, client.clientRamOffset, false);
  client.clientRamOffset = 0;
  client.extended = 0;
}

// Gives a client that has none a record: the first free slot, written whole with its valid bit.
std::int32_t createRecord(PacketEngineClient& client, const char* writeFailureMessage) {
  std::int32_t offset = -1;
  std::uint8_t ext = 0;
  if (getAvailableClientAddress(&offset, &ext) != 0) {
    logError(build().noClientSpaceMessage());
    return -1;
  }
  // Offset and area flag are stored and the slot is marked before the first write. If the write
  // and the rollback both fail, the client still names the slot and nobody else is given it.
  client.clientRamOffset = static_cast<std::uint32_t>(offset);
  client.extended = ext;
  markRecord(ext != 0, client.clientRamOffset, true);
  ClientRecordImage image{};
  buildRecord(client, image);
  // Starts at word 0, unlike writeClientRecord, because a new record also needs its valid bit and
  // its starting sequence ids.
  if (writeRecordWords(client, image, 0, recordWords(), writeFailureMessage) != 0) {
    rollbackRecord(client);
    return -1;
  }
  return 0;
}

// ---- Scheduler state -----------------------------------------------------------------------

std::uint32_t schWordAddress(std::uint32_t entryOffset, std::uint32_t word) {
  return fpgaMap().scheduler.start + entryOffset + 4 * word;
}

// The mirror counts entries by index while clients hold byte offsets, hence the division; schWord0
// does the reverse.
void markEntry(std::uint32_t entryOffset, bool taken) {
  clientRamState().scheduler.setTaken(entryOffset / kSchEntryBytes, taken);
}

std::uint32_t schWord0(std::uint32_t slot) { return schWordAddress(slot * kSchEntryBytes, 0); }

// Restores only which entries are taken. The phase counts are not derived from the entries here.
bool rebuildScheduler() {
  std::optional<SlotMap> fresh = readSlotMap(kFirstSchEntry, kLastSchEntry, schWord0, kSchValid);
  if (!fresh) {
    return false;
  }
  clientRamState().scheduler = *fresh;
  return true;
}

// Row of a log interval; out of range is logged with `message` and counted in the row of 0.
std::size_t phaseRow(std::int8_t logInterval, const char* message) {
  // Intervals -7..7 map to rows 0..14, so -4 is row 3 and 0 is row 7. `message` is a format string
  // and must take exactly one int.
  if (logInterval < -7 || logInterval > 7) {
    plat::log_msg(LOG_ERR, message, static_cast<int>(logInterval));
    return 7;
  }
  return static_cast<std::size_t>(logInterval + 7);
}

// The slot a word 0 names by its phase bit (0 when none is set).
std::int32_t phaseSlotOf(std::uint32_t w0) {
  // Bits 8-15 hold one bit per slot and the lowest set bit wins: 0x04FC gives bits 0x04, two
  // trailing zeros, slot 3.
  const std::uint32_t bits = (w0 >> 8) & 0xFF;
  return bits == 0 ? 0 : 1 + std::countr_zero(bits);
}

// Slots count from 1, so slot 3 becomes 0x0400. Slot 0 must not be passed, as it would shift by
// -1.
std::uint32_t phaseBit(std::int32_t slot) { return (1u << (slot - 1)) << 8; }

// Going through an unsigned byte keeps the sign of a negative interval out of the phase bits: -4
// becomes 0xFC, not 0xFFFFFFFC.
std::uint32_t intervalByte(std::int8_t logInterval) { return static_cast<std::uint8_t>(logInterval); }

// schedulerAddEntry, telling the caller the slot it counted. A failed write gives the count
// back, so the table only counts entries that were written.
std::int32_t addEntry(const PacketEngineClient& client, std::int32_t msgType, std::uint32_t entryOffset) {
  if (msgType != kMsgSync && msgType != kMsgAnnounce) {
    logError("scheduler adding entry failure incorrect msgType");
    return -1;
  }
  const std::int8_t interval = msgType == kMsgSync ? client.logSyncInterval : client.logAnnounceInterval;
  // getSchedulerPhase only chooses a slot. It is counted at once, before the writes, and given
  // back below if one of them fails.
  const std::int32_t slot = getSchedulerPhase(interval);
  updateSchedulerPhase(interval, slot, 0);
  // An interval of -4 in slot 3 gives 0x04FC. The valid bit is left out on purpose of the order:
  // both words must be in place before schUpdateValidBit lets the engine use the entry.
  std::uint32_t w0 = intervalByte(interval) | phaseBit(slot);
  if (msgType == kMsgSync && engineTwoStep() != 0) {
    w0 |= kSchTwoStep;
  }
  // The entry refers to its record by 32-bit word, not by byte, so a record at offset 128 is
  // stored as 32. The extended flag below says which area that number belongs to.
  std::uint32_t w1 = (msgType == kMsgSync ? kSchSync : kSchAnnounce) | ((client.clientRamOffset >> 2) & kSchRecordMask);
  if (client.extended != 0) {
    w1 |= kSchExtended;
  }
  if (writeReg(schWordAddress(entryOffset, 0), w0) != 0 || writeReg(schWordAddress(entryOffset, 1), w1) != 0) {
    logError("scheduler adding entry failure");
    updateSchedulerPhase(interval, slot, 1);
    return -1;
  }
  return 0;
}

// Any type other than Sync selects the Announce field, so callers must have checked the type
// before.
std::uint32_t& entryField(PacketEngineClient& client, std::int32_t msgType) {
  return msgType == kMsgSync ? client.syncSchOffset : client.announceSchOffset;
}

// Undoes an entry that addOutboundClient could not finish: once the engine holds it invalid
// and without a phase bit the client lets go of it. `counted` says that its phase slot is
// still counted (the entry was written).
void rollbackEntry(PacketEngineClient& client, std::int32_t msgType, std::uint32_t entryOffset, bool counted) {
  std::uint32_t w0 = 0;
  // Word 0 holds the interval and slot that were counted, so it has to be read before it is
  // zeroed. If the read or the write fails, the client keeps the offset and the count stays, and a
  // later removal can release both.
  if (counted && readReg(schWordAddress(entryOffset, 0), &w0) != 0) {
    return;
  }
  if (writeReg(schWordAddress(entryOffset, 0), 0) != 0) {
    return;
  }
  if (counted) {
    const std::int32_t slot = phaseSlotOf(w0);
    if (slot != 0) {
      // The cast restores the sign, so 0xFC selects the row of -4 again.
      updateSchedulerPhase(static_cast<std::int8_t>(w0 & 0xFF), slot, 1);
    }
  }
  markEntry(entryOffset, false);
  entryField(client, msgType) = 0;
}

}  // namespace

namespace detail {

// Unit 1 is the high half of word 0, so 0x8000 sets bit 31 there, the record's valid bit. The two
// sequence ids make up word 1, Announce in the low half. A hybrid client's MAC units stay zero.
void startClientRecord(const PacketEngineClient& client, ClientRecordImage& image) {
  image.fill(0);
  image[1] = 0x8000;
  image[2] = client.announceSequenceId;
  image[3] = client.syncSequenceId;
  if (client.hybrid == 0) {
    putMac(image, client);
  }
}

// Bytes go in pairs, first byte in the high half: 0x01, 0x02 become 0x0102. An odd last byte is
// dropped, and the caller must make sure that the units fit in the image.
void putRecordBytes(ClientRecordImage& image, std::size_t firstUnit, std::span<const std::uint8_t> bytes) {
  for (std::size_t u = 0; u < bytes.size() / 2; ++u) {
    image[firstUnit + u] = unitOfBytes(bytes[2 * u], bytes[2 * u + 1]);
  }
}

// Writes from the very start of the client RAM. At most kRecordUnits units fit the local buffer;
// an odd count is rounded up, so 5 units take 3 words.
std::int32_t writeClientHeader(std::span<const std::uint16_t> units) {
  std::array<std::uint32_t, kRecordUnits / 2> words{};
  const std::size_t count = wordsForUnits(units.size());
  packUnits(units, std::span<std::uint32_t>(words.data(), count));
  const std::uint32_t start = fpgaMap().clientRam.start;
  for (std::size_t i = 0; i < count; ++i) {
    if (writeReg(start + 4 * static_cast<std::uint32_t>(i), words[i]) != 0) {
      logError("reg write failed on programming client header");
      return -1;
    }
  }
  return 0;
}

// Replaces a whole row of counts. An interval outside -7..7 is ignored here, not redirected to the
// row of 0.
void setSchedulerPhaseRow(std::int8_t logInterval, const std::array<std::uint16_t, kPhaseSlots>& counts) {
  if (logInterval >= -7 && logInterval <= 7) {
    clientRamState().phase[static_cast<std::size_t>(logInterval + 7)] = counts;
  }
}

// Reads an out-of-range interval from the row of 0, where phaseRow counts it, but without logging.
// A slot outside the table reads as 0.
std::uint16_t schedulerPhaseCount(std::int8_t logInterval, std::int32_t slot) {
  if (slot < 1 || slot > kPhaseSlots) {
    return 0;
  }
  const std::size_t row = logInterval < -7 || logInterval > 7 ? 7 : static_cast<std::size_t>(logInterval + 7);
  return clientRamState().phase[row][static_cast<std::size_t>(slot - 1)];
}

}  // namespace detail

// ---- Client RAM ------------------------------------------------------------------------

std::int32_t clientRamInit(std::uint8_t extended, const EngineBuild& build) {
  ClientRamState& s = clientRamState();
  if (build.extClientRamSlots() == 0) {
    extended = 0;  // the build keeps every record in the client RAM
  }
  s.extended.store(extended);
  // Only the address is kept, so the build must outlive its use by this client RAM state.
  s.build.store(&build);
  s.recordBytes.store(build.clientRecordSize());
  s.recordsStart.store(build.clientRecordsStart());
  s.mainSlots.store(build.clientRamSlots());
  s.extSlots.store(build.extClientRamSlots());
  // Both mirrors are dropped before the zeroing, so a failure part way leaves none that claims to
  // match the engine. resetMirror then needs the slot counts stored above.
  s.main.map.forget();
  s.ext.map.forget();
  const PacketEngineMap map = fpgaMap();
  if (fpgaZeroArea(map.clientRam) != 0) {
    logError("client ram init error");
    return -1;
  }
  resetMirror(false);
  if (extended != 0) {
    if (fpgaZeroArea(map.extClientRam) != 0) {
      logError("client ram ext init error");
      return -1;
    }
    resetMirror(true);
  }
  return 0;
}

std::uint8_t clientRamExtendedMode() { return clientRamState().extended.load(); }
const EngineBuild& clientRamBuild() { return build(); }

std::int32_t programClientHeader(std::uint8_t vlan) { return build().programClientHeader(vlan); }

std::uint32_t getClientRecordSize() { return recordSize(); }

// Tries the client RAM first and the extended area only when the first is full and extended mode
// is on. A read failure ends the search at once. On failure *offset stays -1, and *extended is 1
// only if reading the extended area failed. The slot is not reserved; createRecord marks it.
std::int32_t getAvailableClientAddress(std::int32_t* offset, std::uint8_t* extended) {
  *offset = -1;
  *extended = 0;
  std::uint32_t found = 0;
  switch (findFreeRecord(false, &found)) {
    case 1:
      *offset = static_cast<std::int32_t>(found);
      return 0;
    case -1:
      logError("get available client address failed");
      return -1;
    default:
      break;
  }
  if (clientRamState().extended.load() == 0) {
    return -1;
  }
  switch (findFreeRecord(true, &found)) {
    case 1:
      *offset = static_cast<std::int32_t>(found);
      *extended = 1;
      return 0;
    case -1:
      logError("get available client address ext failed");
      *extended = 1;
      return -1;
    default:
      return -1;
  }
}

// The high byte is the PTP controlField and the low byte logMessageInterval, where 0x7F is the
// value for unicast messages. A multicast Sync at interval -4 gives 0x00FC, a unicast one 0x007F.
// A hybrid client gets the real interval for Sync and Follow_Up but 0x7F for Delay_Resp, and
// Announce carries its interval for every client.
std::uint16_t getMsgControlWord(const PacketEngineClient& client, std::int32_t msgType) {
  const bool multicast = client.multicast != 0;
  const bool hybrid = !multicast && client.hybrid != 0;
  auto withInterval = [](std::uint16_t control, std::int8_t interval) {
    // The byte cast keeps a negative interval from overwriting the control byte: 0x0500 with -3
    // gives 0x05FD.
    return static_cast<std::uint16_t>(control | static_cast<std::uint8_t>(interval));
  };
  switch (msgType) {
    case kMsgSync:
      return multicast || hybrid ? withInterval(0x0000, client.logSyncInterval) : 0x007F;
    case kMsgFollowUp:
      return multicast || hybrid ? withInterval(0x0200, client.logSyncInterval) : 0x027F;
    case kMsgDelayResp:
      return multicast ? withInterval(0x0300, client.logDelayRespInterval) : 0x037F;
    case kMsgAnnounce:
      return withInterval(0x0500, client.logAnnounceInterval);
    default:
      return 0x0400;
  }
}

std::int32_t readClientRecord(const PacketEngineClient& client, ClientRecordImage& image) {
  return readRecordWords(client, image, recordWords());
}

// Starts at word 2, so the valid bit in word 0 and the sequence ids in word 1 keep what the engine
// holds, whatever the image says.
std::int32_t writeClientRecord(const PacketEngineClient& client, const ClientRecordImage& image) {
  return writeRecordWords(client, image, 2, recordWords(), "reg write failed on outbound client write");
}

std::int32_t updateClientValidBit(const PacketEngineClient& client, std::uint8_t on) {
  const std::uint32_t set = on != 0 ? kClientRecordValid : 0;
  const std::uint32_t clear = on != 0 ? 0 : kClientRecordValid;
  if (detail::modifyWord(clientWordAddress(client, 0), set, clear) != 0) {
    logError("update client valid bit failed");
    return -1;
  }
  return 0;
}

// Reads the record, changes it and writes it back, so fields other than the MAC and the control
// words survive. The control words are renewed too, which carries a changed interval into the
// record.
std::int32_t updateClientMac(const PacketEngineClient& client) {
  ClientRecordImage image{};
  if (readRecord(client, image) != 0) {
    logError("update client mac failed");
    return -1;
  }
  putMac(image, client);
  build().putControlWords(client, image);
  if (writeRecord(client, image) != 0) {
    logError("update client mac failed");
    return -1;
  }
  return 0;
}

// ---- Client operations ---------------------------------------------------------------------

std::int32_t programClient(PacketEngineClient& client, std::int32_t msgType, std::uint8_t forceMacRefresh) {
  bool hasEntry = false;
  switch (msgType) {
    case kMsgSync:
      hasEntry = client.syncSchOffset != 0;
      break;
    case kMsgAnnounce:
      hasEntry = client.announceSchOffset != 0;
      break;
    case kMsgDelayResp:
      hasEntry = client.hashRecordOffset != 0;
      break;
    default:
      return -1;
  }
  // Both parts are needed for an update. A client that has a record but no entry for this message
  // type goes to addClient, which keeps the record and adds the entry.
  if (client.clientRamOffset != 0 && hasEntry) {
    return checkClient(client, msgType, forceMacRefresh);
  }
  return addClient(client, msgType);
}

std::int32_t addClient(PacketEngineClient& client, std::int32_t msgType) {
  if (msgType == kMsgSync || msgType == kMsgAnnounce) {
    return addOutboundClient(client, msgType);
  }
  // A record the client already holds is brought up to date before it is used for another message
  // type. createRecord is handed on so that the inbound path allocates records in the same way as
  // the outbound one.
  if (client.clientRamOffset != 0 && build().refreshClientRecord(client, msgType) != 0) {
    return -1;
  }
  return addInboundClient(client, msgType, createRecord);
}

// The client must not yet hold an entry of this type, because its offset field is overwritten. If
// a later step fails, the record stays with the client: the next attempt refreshes it, and
// removeClient frees it.
std::int32_t addOutboundClient(PacketEngineClient& client, std::int32_t msgType) {
  if (msgType != kMsgSync && msgType != kMsgAnnounce) {
    return -1;
  }
  if (client.clientRamOffset == 0) {
    if (createRecord(client, "reg write failed on outbound client write") != 0) {
      return -1;
    }
  } else if (build().refreshClientRecord(client, msgType) != 0) {
    return -1;
  }
  const std::int32_t found = getSchAvailableAddr();
  if (found < 0) {
    logError("scheduler address failure");
    return -1;
  }
  const std::uint32_t entry = static_cast<std::uint32_t>(found);
  // Stored and marked before the engine is written, so the entry has an owner even if programming
  // it fails part way.
  entryField(client, msgType) = entry;
  markEntry(entry, true);
  if (addEntry(client, msgType, entry) != 0) {
    logError("creating new scheduler entry failed");
    // `counted` is false because addEntry has already given its phase slot back; releasing it
    // again would put the table off by one.
    rollbackEntry(client, msgType, entry, false);
    return -1;
  }
  // The last step, after record and entry are both written, because from here on the engine acts
  // on the entry.
  if (schUpdateValidBit(entry, 1) != 0) {
    logError("enabling new scheduler entry failed");
    rollbackEntry(client, msgType, entry, true);
    return -1;
  }
  return 0;
}

std::int32_t checkClient(PacketEngineClient& client, std::int32_t msgType, std::uint8_t forceMacRefresh) {
  const bool groupClient = client.multicast != 0 || client.hybrid != 0;
  // The record is rewritten for the cases whose control words can carry an interval: Announce,
  // multicast and hybrid. For unicast Sync and Delay_Resp that byte is fixed, so only a forced MAC
  // refresh needs it. The valid bit is off meanwhile, since the words change one at a time.
  if (client.clientRamOffset != 0 && (forceMacRefresh != 0 || groupClient || msgType == kMsgAnnounce)) {
    updateClientValidBit(client, 0);
    updateClientMac(client);
    updateClientValidBit(client, 1);
  }
  if (msgType == kMsgSync && client.syncSchOffset != 0) {
    return updateOutboundClient(client, client.syncSchOffset, msgType, client.logSyncInterval);
  }
  if (msgType == kMsgAnnounce && client.announceSchOffset != 0) {
    return updateOutboundClient(client, client.announceSchOffset, msgType, client.logAnnounceInterval);
  }
  if (msgType == kMsgDelayResp && client.hashRecordOffset != 0) {
    // For multicast and hybrid clients the hash record is left as it is; only a unicast client's
    // Delay_Resp interval is updated there.
    if (groupClient) {
      return 0;
    }
    return updateInboundClient(client.hashRecordOffset, msgType, client.logDelayRespInterval);
  }
  // Reached when the client has no entry for the message type or the type is unknown; an offset
  // that does not apply is logged as 0.
  std::uint32_t sch = 0;
  if (msgType == kMsgSync) {
    sch = client.syncSchOffset;
  } else if (msgType == kMsgAnnounce) {
    sch = client.announceSchOffset;
  }
  const std::uint32_t hash = msgType == kMsgDelayResp ? client.hashRecordOffset : 0;
  plat::log_msg(LOG_ERR, "check client failed - MSG: %d SchAddr: 0x%X hashAddr: 0x%X", static_cast<int>(msgType), sch,
                hash);
  return -1;
}

std::int32_t updateOutboundClient(const PacketEngineClient& client, std::uint32_t entryOffset, std::int32_t msgType,
                                  std::int8_t logInterval) {
  (void)client;
  (void)msgType;
  // The entry is switched off while its interval and phase change and switched on again
  // afterwards. If switching it off fails, nothing else has been touched.
  if (schUpdateValidBit(entryOffset, 0) != 0) {
    logError("update outbound client failed");
    return -1;
  }
  if (schUpdateInterval(entryOffset, logInterval) != 0) {
    // The entry is unchanged: the client keeps being served at its old interval.
    schUpdateValidBit(entryOffset, 1);
    logError("update outbound client failed");
    return -1;
  }
  if (schUpdateValidBit(entryOffset, 1) != 0) {
    logError("update outbound client failed");
    return -1;
  }
  return 0;
}

// Clearing the valid bit leaves interval and phase in word 0, and removeSchedulerPhase reads them
// there. A second call for the same entry would therefore release its count twice; cancelClientMsg
// prevents that by zeroing the client's offset. The mirror slot is freed by the caller.
std::int32_t removeOutboundClient(std::uint32_t entryOffset) {
  if (schUpdateValidBit(entryOffset, 0) != 0 || removeSchedulerPhase(entryOffset) != 0) {
    logError("remove outbound client failed");
    return -1;
  }
  return 0;
}

std::int32_t cancelClientMsg(PacketEngineClient& client, std::int32_t msgType) {
  // Without a record the call does nothing, so removeClient must cancel its messages before it
  // clears the record offset.
  if (client.clientRamOffset == 0) {
    return 0;
  }
  if (msgType == kMsgDelayResp && client.hashRecordOffset != 0) {
    removeInboundClient(client);
    client.hashRecordOffset = 0;
  } else if (msgType == kMsgAnnounce && client.announceSchOffset != 0) {
    removeOutboundClient(client.announceSchOffset);
    markEntry(client.announceSchOffset, false);
    client.announceSchOffset = 0;
  } else if (msgType == kMsgSync && client.syncSchOffset != 0) {
    removeOutboundClient(client.syncSchOffset);
    markEntry(client.syncSchOffset, false);
    client.syncSchOffset = 0;
  }
  return 0;
}

std::int32_t removeClient(PacketEngineClient& client) {
  if (client.clientRamOffset == 0) {
    return 0;
  }
  // Scheduler entries and hash record go first because they lead the engine to the record; the
  // record is invalidated and its slot freed only after that. A second removal finds offset 0 and
  // returns at once.
  cancelClientMsg(client, kMsgAnnounce);
  cancelClientMsg(client, kMsgSync);
  cancelClientMsg(client, kMsgDelayResp);
  updateClientValidBit(client, 0);
  markRecord(client.extended != 0, client.clientRamOffset, false);
  client.clientRamOffset = 0;
  client.extended = 0;
  return 0;
}

// ---- Scheduler -----------------------------------------------------------------------------

std::int32_t schedulerInit() {
  // Dropped first, so that a failed zeroing leaves a mirror that getSchAvailableAddr will rebuild
  // from the engine.
  clientRamState().scheduler.forget();
  if (fpgaZeroArea(fpgaMap().scheduler) != 0) {
    logError("scheduler init error");
    return -1;
  }
  clientRamState().scheduler.reset();
  return 0;
}

// Returns a byte offset from the start of the scheduler area, or -1. The entry is not reserved:
// the caller marks it, as addOutboundClient does.
std::int32_t getSchAvailableAddr() {
  SlotMap& map = clientRamState().scheduler;
  if (!map.current() && !rebuildScheduler()) {
    logError("get sch available addr failed");
    return -1;
  }
  std::uint32_t slot = 0;
  switch (findFreeSlot(map, schWord0, kSchValid, &slot)) {
    case 1:
      return static_cast<std::int32_t>(slot * kSchEntryBytes);
    case 0:
      logError("no available sch addr");
      return -1;
    default:
      logError("get sch available addr failed");
      return -1;
  }
}

void schMarkEntry(std::uint32_t entryOffset, bool taken) { markEntry(entryOffset, taken); }

std::int32_t schedulerAddEntry(const PacketEngineClient& client, std::int32_t msgType, std::uint32_t entryOffset) {
  return addEntry(client, msgType, entryOffset);
}

std::int32_t schUpdateValidBit(std::uint32_t entryOffset, std::uint8_t on) {
  const std::uint32_t set = on != 0 ? kSchValid : 0;
  const std::uint32_t clear = on != 0 ? 0 : kSchValid;
  if (detail::modifyWord(schWordAddress(entryOffset, 0), set, clear) != 0) {
    logError("sch update valid bit failed");
    return -1;
  }
  return 0;
}

// Moves an entry to another interval in one write of word 0 and moves its phase count along with
// it. It does not touch the valid bit, which updateOutboundClient switches around the call.
std::int32_t schUpdateInterval(std::uint32_t entryOffset, std::int8_t logInterval) {
  const std::uint32_t address = schWordAddress(entryOffset, 0);
  std::uint32_t w0 = 0;
  if (readReg(address, &w0) != 0) {
    logError("sch update interval failed");
    return -1;
  }
  const std::int8_t oldInterval = static_cast<std::int8_t>(w0 & 0xFF);
  const std::int32_t oldSlot = phaseSlotOf(w0);
  // The old slot is released before a new one is chosen, so the entry does not compete with
  // itself: a lone entry in slot 1 that is set to the same interval gets slot 1 again.
  if (oldSlot != 0) {
    updateSchedulerPhase(oldInterval, oldSlot, 1);
  }
  const std::int32_t slot = getSchedulerPhase(logInterval);
  updateSchedulerPhase(logInterval, slot, 0);
  // Only the low 16 bits, phase and interval, are replaced; the flags above them are kept.
  const std::uint32_t updated = (w0 & ~0xFFFFu) | phaseBit(slot) | intervalByte(logInterval);
  if (writeReg(address, updated) != 0) {
    // The entry keeps its old interval and slot: so does the table.
    updateSchedulerPhase(logInterval, slot, 1);
    if (oldSlot != 0) {
      updateSchedulerPhase(oldInterval, oldSlot, 0);
    }
    logError("sch update interval failed");
    return -1;
  }
  return 0;
}

// Spreads the entries of one interval over the phase slots. Empty slots are used first, from 1
// upward. After that the highest slot with fewer entries than slot 1 is taken, or slot 1 if there
// is none: with every slot at 1 the next entry goes to slot 1, the following ones to the highest
// slot and on down to slot 2. The choice is not counted here.
std::int32_t getSchedulerPhase(std::int8_t logInterval) {
  const auto& c = clientRamState().phase[phaseRow(logInterval, "get scheduler phase interval: %d is out of range")];
  if (c[0] == 0) {
    return 1;
  }
  for (int slot = 2; slot <= kPhaseSlots; ++slot) {
    if (c[slot - 1] == 0) {
      return slot;
    }
  }
  for (int slot = kPhaseSlots; slot >= 2; --slot) {
    if (c[slot - 1] < c[0]) {
      return slot;
    }
  }
  return 1;
}

// `release` 0 adds one and any other value takes one away. Each release must match an earlier
// count, because the 16-bit count would wrap from 0 to 65535. An out-of-range interval uses the
// row of 0 both ways, so its counts still balance.
void updateSchedulerPhase(std::int8_t logInterval, std::int32_t slot, std::uint8_t release) {
  auto& row = clientRamState().phase[phaseRow(logInterval, "update scheduler phase interval: %d is out of range")];
  if (slot < 1 || slot > kPhaseSlots) {
    return;
  }
  std::uint16_t& count = row[static_cast<std::size_t>(slot - 1)];
  count = static_cast<std::uint16_t>(release == 0 ? count + 1 : count - 1);
}

// Takes interval and slot from the entry itself, so it must run before word 0 is overwritten. An
// entry without a phase bit has nothing to release and counts as success.
std::int32_t removeSchedulerPhase(std::uint32_t entryOffset) {
  std::uint32_t w0 = 0;
  if (readReg(schWordAddress(entryOffset, 0), &w0) != 0) {
    logError("removing scheduler phase table failed");
    return -1;
  }
  const std::int32_t slot = phaseSlotOf(w0);
  if (slot != 0) {
    updateSchedulerPhase(static_cast<std::int8_t>(w0 & 0xFF), slot, 1);
  }
  return 0;
}

}  // namespace ptpengine
