// The records of korv_ptp.h and korv_ptp_records.h on the wire: the layout of each, and its
// encode and decode through the platform codec, field by field in wire order, big-endian. Both
// sides of the PTP daemons' management requests use them: libkorv_ptp, and the daemons that
// answer it.
//
// PortAddress, 20 bytes:
//   offset  size  field
//        0     2  networkProtocol
//        2     2  addressLength
//        4    16  address
//
// PtpClientRecord, 56 bytes:
//        0    20  address (PortAddress)
//       20     8  clockIdentity
//       28     2  vlanTag
//       30     1  isStatic, 31 isPaused, 32 announceGranted, 33 syncGranted,
//                 34 delayRespGranted, 35 reserved35 (one byte each)
//       36     1  announceLogInterval, 37 syncLogInterval, 38 delayRespLogInterval (signed)
//       39     1  reserved39
//       40     4  announceDuration, 44 syncDuration, 48 delayRespDuration, 52 reserved52
//
// ClockOverrideParams, 9 bytes:
//        0     1  clockClass
//        1     1  clockAccuracy
//        2     2  offsetScaledLogVariance
//        4     1  timeSource, 5 frequencyTraceable, 6 timeTraceable, 7 ptpTimescale,
//                 8 currentUtcOffsetValid (one byte each)
//
// AcceptableMasterTable, 46 bytes:
//        0     2  maxTableSize
//        2     2  actualTableSize
//        4    21  entries[0]: address (PortAddress), then alternatePriority1 (1)
//       25    21  entries[1]
//
// CustomAccuracyTable, 36 bytes: holdoverSeconds[0..8], 4 bytes each.
//
// PtpEngineCounters, 80 bytes: its twenty 32-bit fields in declaration order (the Min, Max and
// checkWord fields signed).
//
// Each decode fills the record only when every byte of it was there; a short input leaves the
// record untouched and the reader failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korv_ptp.h"
#include "platform/codec.h"

namespace ptp_records {

inline constexpr std::size_t kPortAddressSize = 20;
inline constexpr std::size_t kClientRecordSize = 56;
inline constexpr std::size_t kClockOverrideSize = 9;
inline constexpr std::size_t kAcceptableMasterEntrySize = kPortAddressSize + 1;
inline constexpr std::size_t kAcceptableMasterTableSize = 4 + 2 * kAcceptableMasterEntrySize;  // 46
inline constexpr std::size_t kAccuracyTableSize = 9 * 4;                                       // 36
inline constexpr std::size_t kEngineCountersSize = 20 * 4;                                     // 80

// ---- PortAddress ----

inline void encode_port_address(const PortAddress& a, plat::BeWriter& w) {
  w.u16(a.networkProtocol).u16(a.addressLength).bytes(a.address);
}

inline bool decode_port_address(plat::BeReader& r, PortAddress& out) {
  PortAddress a{};
  if (!r.u16(a.networkProtocol) || !r.u16(a.addressLength) || !r.bytes(a.address)) {
    return false;
  }
  out = a;
  return true;
}

// ---- PtpClientRecord ----

inline void encode_client_record(const PtpClientRecord& c, plat::BeWriter& w) {
  encode_port_address(c.address, w);
  w.bytes(c.clockIdentity).u16(c.vlanTag);
  w.u8(c.isStatic).u8(c.isPaused).u8(c.announceGranted).u8(c.syncGranted).u8(c.delayRespGranted).u8(c.reserved35);
  w.i8(c.announceLogInterval).i8(c.syncLogInterval).i8(c.delayRespLogInterval).u8(c.reserved39);
  w.u32(c.announceDuration).u32(c.syncDuration).u32(c.delayRespDuration).u32(c.reserved52);
}

inline bool decode_client_record(plat::BeReader& r, PtpClientRecord& out) {
  PtpClientRecord c{};
  const bool whole = decode_port_address(r, c.address) && r.bytes(c.clockIdentity) && r.u16(c.vlanTag) &&
                     r.u8(c.isStatic) && r.u8(c.isPaused) && r.u8(c.announceGranted) && r.u8(c.syncGranted) &&
                     r.u8(c.delayRespGranted) && r.u8(c.reserved35) && r.i8(c.announceLogInterval) &&
                     r.i8(c.syncLogInterval) && r.i8(c.delayRespLogInterval) && r.u8(c.reserved39) &&
                     r.u32(c.announceDuration) && r.u32(c.syncDuration) && r.u32(c.delayRespDuration) &&
                     r.u32(c.reserved52);
  if (whole) {
    out = c;
  }
  return whole;
}

// ---- ClockOverrideParams ----

inline void encode_clock_override(const ClockOverrideParams& c, plat::BeWriter& w) {
  w.u8(c.clockClass).u8(c.clockAccuracy).u16(c.offsetScaledLogVariance);
  w.u8(c.timeSource).u8(c.frequencyTraceable).u8(c.timeTraceable).u8(c.ptpTimescale).u8(c.currentUtcOffsetValid);
}

inline bool decode_clock_override(plat::BeReader& r, ClockOverrideParams& out) {
  ClockOverrideParams c{};
  const bool whole = r.u8(c.clockClass) && r.u8(c.clockAccuracy) && r.u16(c.offsetScaledLogVariance) &&
                     r.u8(c.timeSource) && r.u8(c.frequencyTraceable) && r.u8(c.timeTraceable) &&
                     r.u8(c.ptpTimescale) && r.u8(c.currentUtcOffsetValid);
  if (whole) {
    out = c;
  }
  return whole;
}

// ---- AcceptableMasterTable ----

inline void encode_acceptable_masters(const AcceptableMasterTable& t, plat::BeWriter& w) {
  w.u16(t.maxTableSize).u16(t.actualTableSize);
  for (const AcceptableMasterEntry& e : t.entries) {
    encode_port_address(e.address, w);
    w.u8(e.alternatePriority1);
  }
}

inline bool decode_acceptable_masters(plat::BeReader& r, AcceptableMasterTable& out) {
  AcceptableMasterTable t{};
  bool whole = r.u16(t.maxTableSize) && r.u16(t.actualTableSize);
  for (AcceptableMasterEntry& e : t.entries) {
    whole = whole && decode_port_address(r, e.address) && r.u8(e.alternatePriority1);
  }
  if (whole) {
    out = t;
  }
  return whole;
}

// ---- CustomAccuracyTable ----

inline void encode_accuracy_table(const CustomAccuracyTable& t, plat::BeWriter& w) {
  for (std::uint32_t seconds : t.holdoverSeconds) {
    w.u32(seconds);
  }
}

inline bool decode_accuracy_table(plat::BeReader& r, CustomAccuracyTable& out) {
  CustomAccuracyTable t{};
  bool whole = true;
  for (std::uint32_t& seconds : t.holdoverSeconds) {
    whole = whole && r.u32(seconds);
  }
  if (whole) {
    out = t;
  }
  return whole;
}

// ---- PtpEngineCounters ----

inline void encode_engine_counters(const PtpEngineCounters& c, plat::BeWriter& w) {
  w.u32(c.cancelledAnnounce).u32(c.cancelledSync).u32(c.cancelledDelayResp).u32(c.cancelledPeerDelayResp);
  w.u32(c.engineCancelClient).u32(c.engineRemoveClient);
  w.u32(c.announceSchedulers).i32(c.announceSchedulersMin).i32(c.announceSchedulersMax);
  w.u32(c.syncSchedulers).i32(c.syncSchedulersMin).i32(c.syncSchedulersMax);
  w.u32(c.engineClients).u32(c.macLearnedNeighbour).u32(c.macLearnedEcho).u32(c.macLearnedSignalling);
  w.u32(c.macSearchFound).u32(c.macSearchNotFound).u32(c.macSearchCacheFull).i32(c.checkWord);
}

inline bool decode_engine_counters(plat::BeReader& r, PtpEngineCounters& out) {
  PtpEngineCounters c{};
  const bool whole = r.u32(c.cancelledAnnounce) && r.u32(c.cancelledSync) && r.u32(c.cancelledDelayResp) &&
                     r.u32(c.cancelledPeerDelayResp) && r.u32(c.engineCancelClient) && r.u32(c.engineRemoveClient) &&
                     r.u32(c.announceSchedulers) && r.i32(c.announceSchedulersMin) && r.i32(c.announceSchedulersMax) &&
                     r.u32(c.syncSchedulers) && r.i32(c.syncSchedulersMin) && r.i32(c.syncSchedulersMax) &&
                     r.u32(c.engineClients) && r.u32(c.macLearnedNeighbour) && r.u32(c.macLearnedEcho) &&
                     r.u32(c.macLearnedSignalling) && r.u32(c.macSearchFound) && r.u32(c.macSearchNotFound) &&
                     r.u32(c.macSearchCacheFull) && r.i32(c.checkWord);
  if (whole) {
    out = c;
  }
  return whole;
}

}  // namespace ptp_records
