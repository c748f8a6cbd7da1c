/*
 * Maintains a chained hash table in the engine's registers that leads from a client address to a
 * hash record and from there to the client's RAM record. An add takes a free record, fills it,
 * hangs it on the entry of its hash or behind the last record of that chain, and sets its valid
 * bit last. A removal walks the same chain and joins the neighbours of the record it takes out.
 * The slot map mirrors which records are taken, so it has to change in step with the registers.
 * Hardware links hold byte offsets divided by 4, and link 0 ends a chain.
 */
#include "ptpengine/hash.h"

#include <syslog.h>

#include <array>
#include <bit>

#include "driver.h"
#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/slot_map.h"

namespace ptpengine {
namespace {

// Row i of the masks yields bit i of the hash; the engine computes the same.
constexpr std::uint32_t kHashMasks[11][4] = {
    {0x821D872B, 0x5FC0777C, 0xCE6AF155, 0x7B807380}, {0xBC8907BC, 0x68FB7D5C, 0x8F2D3E85, 0xEEDDEF59},
    {0x2C3185CA, 0x3F13E8F2, 0xD91D83CD, 0x003C003A}, {0xA8FFC969, 0x809DEE93, 0x7E7222DA, 0xF2D8EAD8},
    {0x155E1854, 0x1D33C0E5, 0x8482DF9F, 0x81008C80}, {0x494A6F66, 0x16DC2454, 0xF2104D87, 0x7FBF8079},
    {0x96ABB5AC, 0xAD66E1F1, 0x5E1C9E92, 0x4209B987}, {0xAF6B1EA9, 0x37A5CFF9, 0xC473DAF3, 0xFB8E780F},
    {0x3D8DD5C6, 0xE852DF74, 0x2222895E, 0x3D8C3B4A}, {0xBCBEAA7C, 0xBA162992, 0xFAA8FC68, 0xD7A0C2C0},
    {0x05ACC0CE, 0xEAB7C9B3, 0x8151FB1B, 0x6FE37D53},
};

// Delay_Req allowance for log intervals -7 to -1: the nominal rate 2^-interval with a margin.
constexpr std::uint8_t kRateCount[7] = {140, 74, 40, 20, 10, 5, 3};
// Covers the intervals outside the table, so both 0 and -8 give 2.
constexpr std::uint8_t kDefaultRateCount = 2;

// Key byte positions: the IPv6 source address of an untagged frame (unicast addressing) or the
// destination address (multicast and hybrid); the last word also carries the end-of-key bit.
constexpr std::uint32_t kKeySourceAddress = 22;
// The Ethernet header takes 14 bytes, and the two addresses start 8 and 24 bytes into the IPv6
// header: 14 + 8 = 22 and 14 + 24 = 38.
constexpr std::uint32_t kKeyDestinationAddress = 38;
constexpr std::uint32_t kKeyEnd = 0x8000;

// Hash records handed to clients (see slot_map.h).
SlotMap& recordMap() { return detail::bound().hashRecords; }

using detail::logError;

// Entries are 4-byte words, so hash 5 lies 20 bytes into the table. The modulo keeps an oversized
// hash from addressing past the table's end.
std::uint32_t entryAddress(std::uint16_t hash) { return fpgaMap().hashTable.start + 4u * (hash % kHashTableEntries); }

// The offset is the byte offset of a record within its area, while word counts 4-byte words:
// offset 64, word 1 is area start + 68.
std::uint32_t recordWord(std::uint32_t offset, std::uint32_t word) {
  return fpgaMap().hashRecords.start + offset + 4u * word;
}

// Chains may only lead to records 0 to 1022.
bool inRecordRange(std::uint32_t offset) { return offset / kHashRecordBytes <= kLastHashRecord; }

// The upper half of word 1 holds the next record's offset divided by 4; the lower half belongs to
// the client. 0x00100010 has 0x10 in the link field and yields offset 64. A result of 0 means
// there is no next record.
std::uint32_t linkOf(std::uint32_t word1) { return ((word1 >> kHashNextShift) & kHashNextMask) << 2; }

// The first byte lands in the lowest 8 bits, so bytes 00 01 02 03 become 0x03020100. Records and
// hash masks both rely on this order. The casts widen each byte before the shift, since shifting a
// promoted int by 24 could reach its sign bit.
std::uint32_t addressWord(const std::array<std::uint8_t, 16>& a, std::size_t first) {
  return (std::uint32_t{a[first + 3]} << 24) | (std::uint32_t{a[first + 2]} << 16) |
         (std::uint32_t{a[first + 1]} << 8) | a[first];
}

// Builds the record without its valid bit and with a zero next link. It can therefore become the
// tail of a chain as it is, and it goes live only through updateHashRecordValidBit.
std::array<std::uint32_t, 8> buildHashRecord(const PacketEngineClient& client) {
  std::array<std::uint32_t, 8> w{};
  w[0] = clientRamBuild().hashRecordFixed();
  // The allowance sits in bits 8 to 15 and is filled for unicast clients only. Interval -4 gives
  // 20, which adds 0x1400; multicast and hybrid clients leave the field as the fixed bits have it.
  if (client.multicast == 0 && client.hybrid == 0) {
    w[0] |= std::uint32_t{intervalToRateCount(client.logDelayRespInterval)} << 8;
  }
  // The client RAM offset is stored divided by 4, so 64 becomes 0x10. It has to be assigned before
  // this call, or the record would refer to offset 0.
  w[1] = (client.clientRamOffset >> 2) & kHashClientLinkMask;
  if (client.extended != 0) {
    w[1] |= kHashClientExtended;
  }
  w[2] = addressWord(client.address, 0);
  w[3] = addressWord(client.address, 4);
  w[4] = addressWord(client.address, 8);
  w[5] = addressWord(client.address, 12);
  return w;
}

std::uint32_t hashRecordWord0(std::uint32_t slot) { return recordWord(slot * kHashRecordBytes, 0); }

// Rebuilds the mirror from the records' valid bits (once, when the driver did not zero or carry
// the area itself).
bool rebuildRecordMap() {
  // The scan fills a separate map, and the mirror is replaced only when all of it succeeded. A
  // failed read leaves the old state, so a later call can try again.
  std::optional<SlotMap> fresh = readSlotMap(kFirstHashRecord, kLastHashRecord, hashRecordWord0, kHashRecordValid);
  if (!fresh) {
    return false;
  }
  recordMap() = *fresh;
  return true;
}

// The rollback depends on the difference between the last two: kNotFound means the chain ended
// without the record, so its slot can be reused. kFailed means a register access, a bad link or
// the step limit left the question open.
enum class Unlink { kRemoved, kNotFound, kFailed };

// Takes a record out of the chain of its hash. `report` logs as removeHash does; without it the
// caller is undoing its own add and a record that was never linked is no error. Valid bits go
// off before a link changes and on again after.
Unlink unlinkRecord(std::uint16_t hash, std::uint32_t offset, bool report) {
  const std::uint32_t entryAddr = entryAddress(hash);
  std::uint32_t entry = 0;
  if (readReg(entryAddr, &entry) != 0) {
    if (report) {
      logError("readReg hash index failed");
    }
    return Unlink::kFailed;
  }
  // Freeing an entry clears its valid bit but leaves the old link in place. Without this test, a
  // reused record that was never linked could match that stale link and look like the head.
  if (!report && (entry & kHashEntryValid) == 0) {
    return Unlink::kNotFound;  // nothing was linked under this hash
  }
  const std::uint32_t head = (entry & kHashEntryLinkMask) << 2;
  if (head == offset) {
    std::uint32_t w0 = 0;
    std::uint32_t w1 = 0;
    // Both words are read before anything is written, because the entry needs the successor from
    // word 1 and word 0 has to be written back with its other bits kept.
    if (readReg(recordWord(offset, 1), &w1) != 0 || readReg(recordWord(offset, 0), &w0) != 0 ||
        writeReg(recordWord(offset, 0), w0 & ~kHashRecordValid) != 0 ||
        writeReg(entryAddr, entry & ~kHashEntryValid) != 0) {
      return Unlink::kFailed;
    }
    // Without a successor the entry simply stays invalid. Otherwise the new link is written first
    // and made valid in a second write. Removing 32 from the chain 32, 64 takes the entry from
    // 0x8008 through 0x0008 and 0x0010 to 0x8010.
    const std::uint32_t next = (w1 >> kHashNextShift) & kHashNextMask;
    if (next != 0 && (writeReg(entryAddr, next) != 0 || writeReg(recordWord(offset, 1), 0) != 0 ||
                      writeReg(entryAddr, next | kHashEntryValid) != 0)) {
      return Unlink::kFailed;
    }
    // Reached only after all the writes succeeded. A record whose removal stopped half way stays
    // taken and is not handed to another client.
    recordMap().setTaken(offset / kHashRecordBytes, false);
    return Unlink::kRemoved;
  }

  Unlink result = Unlink::kFailed;
  std::uint32_t prev = head;
  int step = 0;
  // The head was compared above, so each step looks one record ahead and keeps prev as the one
  // whose link would change. The limit ends the walk when corrupt links form a loop.
  for (; step < kHashWalkLimit; ++step) {
    std::uint32_t prevW1 = 0;
    if (prev == 0) {
      result = Unlink::kNotFound;  // the entry leads nowhere
      break;
    }
    if (!inRecordRange(prev)) {
      if (report) {
        logError("address error on remove hash");
      }
      break;
    }
    if (readReg(recordWord(prev, 1), &prevW1) != 0) {
      break;
    }
    const std::uint32_t current = linkOf(prevW1);
    if (current == 0) {
      result = Unlink::kNotFound;  // end of the chain
      break;
    }
    if (!inRecordRange(current)) {
      if (report) {
        logError("address error on remove hash");
      }
      break;
    }
    // Both records are invalid while the link moves. Word 1 of the removed record is read before
    // it is cleared, since its upper half becomes the link of prev, whose lower half keeps its own
    // client reference. Taking 64 out of 32, 64, 96 turns word 1 of record 32 from 0x00100010 into
    // 0x00180010.
    if (current == offset) {
      std::uint32_t prevW0 = 0;
      std::uint32_t w0 = 0;
      std::uint32_t w1 = 0;
      if (readReg(recordWord(prev, 0), &prevW0) != 0 ||
          writeReg(recordWord(prev, 0), prevW0 & ~kHashRecordValid) != 0 || readReg(recordWord(offset, 0), &w0) != 0 ||
          writeReg(recordWord(offset, 0), w0 & ~kHashRecordValid) != 0 || readReg(recordWord(offset, 1), &w1) != 0 ||
          writeReg(recordWord(offset, 1), 0) != 0 ||
          writeReg(recordWord(prev, 1), (prevW1 & 0xFFFF) | (w1 & (kHashNextMask << kHashNextShift))) != 0 ||
          writeReg(recordWord(prev, 0), prevW0 | kHashRecordValid) != 0) {
        return Unlink::kFailed;
      }
      recordMap().setTaken(offset / kHashRecordBytes, false);
      return Unlink::kRemoved;
    }
    prev = current;
  }
  // Read failures, bad links, the end of the chain and the step limit all come through here, so
  // this line may follow a more specific message.
  if (report) {
    logError("unable to find address on remove hash");
  }
  return step == kHashWalkLimit ? Unlink::kFailed : result;
}

// Undoes a failed add: once the record is out of every chain the client lets go of it and the
// slot is free for the next add. When the engine cannot be read or written to find out, the
// client keeps the offset (and the slot stays taken) so that its later removal tries again.
void rollbackInbound(PacketEngineClient& client, std::uint32_t offset) {
  // kNotFound counts as success here: the add may have failed before the record was linked.
  if (unlinkRecord(calcHash(client), offset, false) == Unlink::kFailed) {
    return;
  }
  recordMap().setTaken(offset / kHashRecordBytes, false);
  client.hashRecordOffset = 0;
}

}  // namespace

std::uint8_t intervalToRateCount(std::int8_t logInterval) {
  // The index is the interval plus 7, so -7 picks the first count and -4 picks index 3, which is
  // 20.
  if (logInterval >= -7 && logInterval <= -1) {
    return kRateCount[logInterval + 7];
  }
  return kDefaultRateCount;
}

std::int32_t hashRamInit() {
  const PacketEngineMap map = fpgaMap();
  // The mirror is dropped before the first area is zeroed and reset only after the last one. A
  // failure in between thus never leaves a mirror that claims the records are free.
  recordMap().forget();
  if (fpgaZeroArea(map.hashKeys) != 0) {
    logError("hash keys ram init error");
    return -1;
  }
  if (fpgaZeroArea(map.hashTable) != 0) {
    logError("hash table ram init error");
    return -1;
  }
  if (fpgaZeroArea(map.hashRecords) != 0) {
    logError("hash record ram init error");
    return -1;
  }
  recordMap().reset();
  return 0;
}

// Key word i names the frame byte that supplies key byte i, and together they cover one 16-byte
// address. Unicast gives 22 to 37, the last written as 37 | 0x8000 = 0x8025; multicast and hybrid
// give 38 to 53.
std::int32_t loadHashKeys() {
  const std::uint8_t mode = engineAddressingMode();
  const bool destination = mode == kAddressingMulticast || mode == kAddressingHybrid;
  const std::uint32_t first = destination ? kKeyDestinationAddress : kKeySourceAddress;
  const std::uint32_t keys = fpgaMap().hashKeys.start;
  for (std::uint32_t i = 0; i < kHashKeyWords; ++i) {
    std::uint32_t value = first + i;
    if (i == kHashKeyWords - 1) {
      value |= kKeyEnd;
    }
    if (writeReg(keys + 4 * i, value) != 0) {
      logError("hash keys load init error");
      return -1;
    }
  }
  return 0;
}

std::uint16_t calcHash(const PacketEngineClient& client) { return calcAddressHash(client.address); }

std::uint16_t calcAddressHash(const std::array<std::uint8_t, 16>& a) {
  // The words go in reverse, with address bytes 12 to 15 under mask column 0.
  const std::uint32_t words[4] = {addressWord(a, 12), addressWord(a, 8), addressWord(a, 4), addressWord(a, 0)};
  std::uint16_t hash = 0;
  for (unsigned row = 0; row < 11; ++row) {
    std::uint32_t x = 0;
    for (unsigned k = 0; k < 4; ++k) {
      // Each hash bit is the parity of the address bits its row selects; XOR of the masked words
      // keeps that parity. For ::1 only bit 24 of the first word is set, which rows 4, 5, 7, 8 and
      // 10 select, so the hash is 0x5B0. Eleven rows keep the result below 2048.
      x ^= words[k] & kHashMasks[row][k];
    }
    hash = static_cast<std::uint16_t>(hash | ((std::popcount(x) & 1u) << row));
  }
  return hash;
}

std::uint16_t calcHashIpv4(std::uint32_t address) {
  std::array<std::uint8_t, 16> a{};
  a[0] = static_cast<std::uint8_t>(address >> 24);
  a[1] = static_cast<std::uint8_t>(address >> 16);
  a[2] = static_cast<std::uint8_t>(address >> 8);
  a[3] = static_cast<std::uint8_t>(address);
  return calcAddressHash(a);
}

// Returns 1 when the entry already leads to a chain, 0 when it is free and -1 when it cannot be
// read, so the result must not be used as a plain boolean.
std::int32_t checkHashCollision(std::uint16_t hash) {
  std::uint32_t entry = 0;
  if (readReg(entryAddress(hash), &entry) != 0) {
    logError("hash table collision error");
    return -1;
  }
  return (entry & kHashEntryValid) != 0 ? 1 : 0;
}

// Overwrites the whole entry, so a chain that hung on it is lost; programHashRecord calls it only
// after checkHashCollision returned 0. Offset 32 with valid set is written as 0x8008.
std::int32_t addTableIndexEntry(std::uint16_t hash, std::uint32_t recordOffset, std::uint8_t valid) {
  std::uint32_t entry = (recordOffset >> 2) & kHashEntryLinkMask;
  if (valid != 0) {
    entry |= kHashEntryValid;
  }
  if (writeReg(entryAddress(hash), entry) != 0) {
    logError("write reg failed on adding table index entry");
    return -1;
  }
  return 0;
}

std::int32_t updateHashTableValidBit(std::uint16_t hash, std::uint8_t on) {
  if (detail::modifyWord(entryAddress(hash), on != 0 ? kHashEntryValid : 0, on != 0 ? 0 : kHashEntryValid) != 0) {
    logError("read reg failed on updating hash table valid bit");
    return -1;
  }
  return 0;
}

std::int32_t updateHashRecordValidBit(std::uint32_t recordOffset, std::uint8_t on) {
  if (detail::modifyWord(recordWord(recordOffset, 0), on != 0 ? kHashRecordValid : 0, on != 0 ? 0 : kHashRecordValid) !=
      0) {
    logError("read reg failed on updating hash record valid bit");
    return -1;
  }
  return 0;
}

// The mask clears the old allowance before the new one is set, and the rest of word 0, including
// the valid bit, stays as it was.
std::int32_t updateHashInterval(std::uint32_t recordOffset, std::int8_t logInterval) {
  if (detail::modifyWord(recordWord(recordOffset, 0), std::uint32_t{intervalToRateCount(logInterval)} << 8,
                         0x0000FF00) != 0) {
    logError("read reg failed on updating interval");
    return -1;
  }
  return 0;
}

// Returns a byte offset, 64 for slot 2, but does not reserve it. Until the caller marks the record
// as taken, a second call can return the same one.
std::int32_t getAvailableHashAddress() {
  SlotMap& map = recordMap();
  if (!map.current() && !rebuildRecordMap()) {
    logError("get available hash address failed");
    return -1;
  }
  std::uint32_t slot = 0;
  switch (findFreeSlot(map, hashRecordWord0, kHashRecordValid, &slot)) {
    case 1:
      return static_cast<std::int32_t>(slot * kHashRecordBytes);
    case 0:
      logError("no available hash address");
      return -1;
    default:
      logError("get available hash address failed");
      return -1;
  }
}

void hashMarkRecord(std::uint32_t recordOffset, bool taken) {
  recordMap().setTaken(recordOffset / kHashRecordBytes, taken);
}

std::int32_t programHashRecord(const PacketEngineClient& client, std::uint32_t recordOffset) {
  const std::array<std::uint32_t, 8> words = buildHashRecord(client);
  // All eight words are written, zeros included, so a reused record carries no link or address
  // from its former client.
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (writeReg(recordWord(recordOffset, i), words[i]) != 0) {
      logError("reg write failed on programming hash record ");
      return -1;
    }
  }
  const std::uint16_t hash = calcHash(client);
  switch (checkHashCollision(hash)) {
    case 0:
      return addTableIndexEntry(hash, recordOffset, 1);
    case 1:
      return resolveHashCollision(hash, recordOffset);
    default:
      logError("collision function error");
      return -1;
  }
}

// Appends to the chain of an occupied entry. The record must already be written with a zero link,
// because it becomes the new end.
std::int32_t resolveHashCollision(std::uint16_t hash, std::uint32_t recordOffset) {
  std::uint32_t entry = 0;
  if (readReg(entryAddress(hash), &entry) != 0) {
    logError("cascading error on resolve hash collision");
    return -1;
  }
  std::uint32_t p = (entry & kHashEntryLinkMask) << 2;
  for (int step = 0; step < kHashWalkLimit; ++step) {
    if (!inRecordRange(p)) {
      logError("address error on resolve hash collision");
      break;
    }
    std::uint32_t w1 = 0;
    if (readReg(recordWord(p, 1), &w1) != 0) {
      continue;  // counts a step; the same word is tried again
    }
    if (linkOf(w1) != 0) {
      p = linkOf(w1);
      continue;
    }
    // p is the last record: invalid while its link changes.
    std::uint32_t w0 = 0;
    if (readReg(recordWord(p, 0), &w0) != 0 || writeReg(recordWord(p, 0), w0 & ~kHashRecordValid) != 0) {
      logError("write reg failed on resolve hash collision");
      break;
    }
    // Only the upper half changes. Linking 64 behind a record whose word 1 is 0x10 gives
    // 0x00100010.
    const std::uint32_t linked = (w1 & 0xFFFF) | (((recordOffset >> 2) & kHashNextMask) << kHashNextShift);
    if (writeReg(recordWord(p, 1), linked) != 0) {
      logError("write reg failed on resolve hash collision");
      // The link is unchanged: give the last client its record back.
      writeReg(recordWord(p, 0), w0 | kHashRecordValid);
      break;
    }
    if (writeReg(recordWord(p, 0), w0 | kHashRecordValid) != 0) {
      logError("write reg failed on hash collision");
      break;
    }
    return 0;
  }
  logError("cascading error on resolve hash collision");
  return -1;
}

std::int32_t removeHash(std::uint16_t hash, std::uint32_t recordOffset) {
  // A record that is not in the chain is an error here, unlike in the rollback.
  return unlinkRecord(hash, recordOffset, true) == Unlink::kRemoved ? 0 : -1;
}

std::int32_t removeHashRecordEntry(const PacketEngineClient& client) {
  if (removeHash(calcHash(client), client.hashRecordOffset) != 0) {
    logError("remove hash record entry failed");
    return -1;
  }
  return 0;
}

std::int32_t addInboundClient(PacketEngineClient& client, std::int32_t type, const ClientRecordWriter& writeRecord) {
  (void)type;  // only Delay_Resp grants reach the hash table
  // The client RAM record comes first because the hash record stores its offset. Offset 0 means
  // there is none yet; a client that has one keeps it and the writer is not called.
  if (client.clientRamOffset == 0) {
    if (!writeRecord || writeRecord(client, "reg write failed on inbound client write") != 0) {
      return -1;
    }
  }
  const std::int32_t found = getAvailableHashAddress();
  if (found < 0) {
    logError("hash address failure");
    return -1;
  }
  const std::uint32_t offset = static_cast<std::uint32_t>(found);
  client.hashRecordOffset = offset;
  // Marked before programming, so the slot stays reserved if both the add and its rollback fail.
  recordMap().setTaken(offset / kHashRecordBytes, true);
  if (programHashRecord(client, offset) != 0) {
    logError("creating a hash table entry failed");
    rollbackInbound(client, offset);
    return -1;
  }
  // The record is complete and linked by now, so this write is what puts it into use.
  if (updateHashRecordValidBit(offset, 1) != 0) {
    logError("enable hash record on inbound client failed");
    rollbackInbound(client, offset);
    return -1;
  }
  return 0;
}

std::int32_t updateInboundClient(std::uint32_t recordOffset, std::int32_t type, std::int8_t logInterval) {
  (void)type;
  // The record is invalid while its allowance changes. Its place in the chain is not touched.
  if (updateHashRecordValidBit(recordOffset, 0) != 0 || updateHashInterval(recordOffset, logInterval) != 0 ||
      updateHashRecordValidBit(recordOffset, 1) != 0) {
    logError("update inbound client failed");
    return -1;
  }
  return 0;
}

// The client is const, so its hashRecordOffset still names the freed record afterwards.
std::int32_t removeInboundClient(const PacketEngineClient& client) {
  if (removeHashRecordEntry(client) != 0) {
    logError("remove inbound client failed");
    return -1;
  }
  return 0;
}

}  // namespace ptpengine
