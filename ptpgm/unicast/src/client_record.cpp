/*
 * Moves a client record between three forms: the in-memory struct, its fixed-size byte image, and
 * the client object the packet engine works on. Encode and decode walk the same fields in the same
 * order, so a change to one must be made in the other. Program, cancel and remove build a
 * temporary engine client from the record, let the engine act on it, and copy the engine's
 * placement back. The overloads without an engine argument do the same on the driver's engine.
 */
#include "ptpgm/client_record.h"

#include <algorithm>
#include <cstring>

#include "platform/codec.h"
#include "ptpengine/client.h"
#include "ptpgm/address.h"
#include "ptpgm/env.h"

namespace {

constexpr std::size_t kRecordBytes = ptpgm::BuildTraits::kStateRecordBytes;
// The record ends with the extended-client-RAM flag and its padding (4 bytes) in the builds
// whose engine has an extended client RAM.
constexpr bool kExtended = ptpgm::BuildTraits::kClientRecordExtended;
// Or, in the IPv4 reflector, with the reflector flag and the same padding.
constexpr bool kReflectorFlag = ptpgm::BuildTraits::kStateRecordReflectorFlag;
// Both flags would sit at the same offset, and the if constexpr chains below would then handle
// only the extended one.
static_assert(!(kExtended && kReflectorFlag), "byte 88 of the state record carries one flag");
// The common fields take 88 bytes; one flag byte plus its padding adds 4, which gives 92.
static_assert(kRecordBytes == (kExtended || kReflectorFlag ? 92 : 88),
              "the state record's fields fill the build's record size");

// Durations, enabled flags and the paused state are not passed on; the engine sees only
// addressing, intervals, offsets, sequence numbers and mode flags.
ptpengine::PacketEngineClient toEngine(const PTP2_ClientRecord_T& rec) {
  ptpengine::PacketEngineClient c;
  // Starts as zeros, so the copy below reads defined bytes even if the conversion writes nothing.
  ptpgm::AddressValue address{};
  (void)ptpgm::portAddressValue(rec.portAddress, address);
  std::copy(address.begin(), address.end(), c.address.begin());
  std::copy(std::begin(rec.mac), std::end(rec.mac), c.macAddress.begin());
  c.ifIndex = rec.ifIndex;
  c.vlanTag = rec.vlanTag;
  // The slot array becomes three named fields, so the slot constants must match the ones used when
  // the intervals are stored.
  c.logAnnounceInterval = rec.logInterval[PTP2_SLOT_ANNOUNCE];
  c.logSyncInterval = rec.logInterval[PTP2_SLOT_SYNC];
  c.logDelayRespInterval = rec.logInterval[PTP2_SLOT_DELAY_RESP];
  c.clientRamOffset = rec.clientRamAddr;
  c.announceSchOffset = rec.announceSchAddr;
  c.syncSchOffset = rec.syncSchAddr;
  c.hashRecordOffset = rec.delayRespHashAddr;
  c.announceSequenceId = rec.announceSeqId;
  c.syncSequenceId = rec.syncSeqId;
  c.multicast = rec.multicast;
  c.hybrid = rec.hybrid;
  c.extended = rec.extended;
  return c;
}

// The fields the driver writes: where the client lives in the engine.
void fromEngine(const ptpengine::PacketEngineClient& c, PTP2_ClientRecord_T& rec) {
  // Nothing else returns to the record: a sequence number changed in the engine's copy, for
  // example, is dropped.
  rec.clientRamAddr = c.clientRamOffset;
  rec.announceSchAddr = c.announceSchOffset;
  rec.syncSchAddr = c.syncSchOffset;
  rec.delayRespHashAddr = c.hashRecordOffset;
  rec.extended = c.extended;
}

}  // namespace

// Returns 0 on success and -1 otherwise. A buffer that is too short is refused before any byte is
// written; a longer one keeps its tail untouched.
int PTP2_ClientRecord_T_encode(const PTP2_ClientRecord_T* rec, std::span<std::uint8_t> out) {
  if (out.size() < kRecordBytes) {
    return -1;
  }
  // The writer gets exactly one record's worth of space, so a field list that grew could not spill
  // into the caller's following bytes.
  plat::BeWriter w(out.first(kRecordBytes));
  w.bytes(rec->clockIdentity)
      .u16(rec->portAddress.networkProtocol)
      .u16(rec->portAddress.addressLength)
      .bytes(rec->portAddress.address)
      .bytes(rec->mac)
      .u16(rec->ifIndex)
      .u16(rec->vlanTag)
      .u8(rec->isStatic)
      .u8(rec->removePending)
      .bytes(rec->enabled);
  for (std::int8_t v : rec->logInterval) {
    w.i8(v);
  }
  for (std::uint32_t v : rec->duration) {
    w.u32(v);
  }
  w.u32(rec->clientRamAddr)
      .u32(rec->announceSchAddr)
      .u32(rec->syncSchAddr)
      .u32(rec->delayRespHashAddr)
      .u8(rec->local)
      .u8(rec->paused)
      .u16(rec->announceSeqId)
      .u16(rec->syncSeqId)
      .u8(rec->multicast)
      .u8(rec->hybrid);
  if constexpr (kExtended) {
    w.u8(rec->extended).bytes(rec->pad);
  } else if constexpr (kReflectorFlag) {
    w.u8(rec->reflector).bytes(rec->pad);
  }
  // The size test also catches a field list that has become shorter than the record.
  return w.ok() && w.size() == kRecordBytes ? 0 : -1;
}

int PTP2_ClientRecord_T_decode(PTP2_ClientRecord_T* rec, std::span<const std::uint8_t> in) {
  if (in.size() < kRecordBytes) {
    return -1;
  }
  // Decoding goes into a zeroed local: a failure leaves the caller's record as it was, and a flag
  // this build's layout lacks reads as 0.
  PTP2_ClientRecord_T r{};
  plat::BeReader rd(in.first(kRecordBytes));
  rd.bytes(r.clockIdentity);
  rd.u16(r.portAddress.networkProtocol);
  rd.u16(r.portAddress.addressLength);
  rd.bytes(r.portAddress.address);
  rd.bytes(r.mac);
  rd.u16(r.ifIndex);
  rd.u16(r.vlanTag);
  rd.u8(r.isStatic);
  rd.u8(r.removePending);
  rd.bytes(r.enabled);
  for (std::int8_t& v : r.logInterval) {
    rd.i8(v);
  }
  for (std::uint32_t& v : r.duration) {
    rd.u32(v);
  }
  rd.u32(r.clientRamAddr);
  rd.u32(r.announceSchAddr);
  rd.u32(r.syncSchAddr);
  rd.u32(r.delayRespHashAddr);
  rd.u8(r.local);
  rd.u8(r.paused);
  rd.u16(r.announceSeqId);
  rd.u16(r.syncSeqId);
  rd.u8(r.multicast);
  rd.u8(r.hybrid);
  if constexpr (kExtended) {
    rd.u8(r.extended);
    rd.bytes(r.pad);
  } else if constexpr (kReflectorFlag) {
    rd.u8(r.reflector);
    rd.bytes(r.pad);
  }
  if (!rd.ok()) {
    return -1;
  }
  *rec = r;
  return 0;
}

int PTP2_ClientRecord_T_program(ptpgm::PacketEngine& engine, PTP2_ClientRecord_T* rec, std::uint32_t msgType,
                                std::uint8_t forceMac) {
  ptpengine::PacketEngineClient c = toEngine(*rec);
  const int result = engine.clientProgram(c, static_cast<std::int32_t>(msgType), forceMac);
  // Runs whatever the result is, so the record follows the offsets the engine left in the client
  // even when the call failed.
  fromEngine(c, *rec);
  return result;
}

int PTP2_ClientRecord_T_cancel(ptpgm::PacketEngine& engine, PTP2_ClientRecord_T* rec, std::uint32_t msgType) {
  ptpengine::PacketEngineClient c = toEngine(*rec);
  const int result = engine.clientMsgCancel(c, static_cast<std::int32_t>(msgType));
  fromEngine(c, *rec);
  return result;
}

int PTP2_ClientRecord_T_remove(ptpgm::PacketEngine& engine, PTP2_ClientRecord_T* rec) {
  ptpengine::PacketEngineClient c = toEngine(*rec);
  const int result = engine.clientRemove(c);
  fromEngine(c, *rec);
  return result;
}

int PTP2_ClientRecord_T_program(PTP2_ClientRecord_T* rec, std::uint32_t msgType, std::uint8_t forceMac) {
  return PTP2_ClientRecord_T_program(ptpgm::driverPacketEngine(), rec, msgType, forceMac);
}

int PTP2_ClientRecord_T_cancel(PTP2_ClientRecord_T* rec, std::uint32_t msgType) {
  return PTP2_ClientRecord_T_cancel(ptpgm::driverPacketEngine(), rec, msgType);
}

int PTP2_ClientRecord_T_remove(PTP2_ClientRecord_T* rec) {
  return PTP2_ClientRecord_T_remove(ptpgm::driverPacketEngine(), rec);
}
