// The IPv4 grandmaster's packet filters, transmit-capture program and protocol entries: the
// tables that describe UDP/IPv4 frames, written through the driver's table writers; and the
// IPv4 reflector layout's filters and reflector set, made from the same tables.
//
// Untagged frame half-words: 0x00-0x02 destination MAC, 0x03-0x05 source MAC, 0x06 EtherType,
// 0x0B TTL and protocol, 0x0D-0x0E IPv4 source address, 0x0F-0x10 destination address, 0x12 UDP
// destination port, 0x15 messageType and versionPTP, 0x17 domainNumber, 0x19-0x1C
// correctionField, 0x1F-0x23 sourcePortIdentity, 0x24 sequenceId, 0x26-0x2A the timestamp,
// 0x2B-0x2F requestingPortIdentity. The VLAN tables are 2 higher from 0x06 on.
#include <syslog.h>

#include <array>
#include <cstddef>

#include "driver.h"
#include "filter_tables.h"
#include "platform/log.h"
#include "ptpengine/client.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/ipv4_build.h"
#include "ptpengine/ipv4_reflector.h"
#include "ptpengine/reflector_layout.h"

namespace ptpengine::ipv4 {
namespace {

using detail::FilterTable;
using detail::FilterWords;
using detail::makeEntry;
using detail::makeFilter;
using detail::ProtocolTable;
using detail::slotWords;
using detail::writeSlot;

// ---- Filters -------------------------------------------------------------------------------------

// Half-words the Delay_Req filters and the client lists keep from a request: its domainNumber,
// correctionField, sourcePortIdentity and sequenceId, which the Delay_Resp entry copies, and in
// hybrid addressing first its source MAC and source address, which address the answer.
constexpr std::uint8_t kRequestCapture[2][11] = {
    {0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24},
    {0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26},
};
constexpr std::uint8_t kHybridRequestCapture[2][16] = {
    {0x03, 0x04, 0x05, 0x0D, 0x0E, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24},
    {0x03, 0x04, 0x05, 0x0F, 0x10, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26},
};

// clang-format off
// Delay_Req to port 319 (messageType 1, versionPTP 2) of the domain; the client lists also want
// the low byte of the sequenceId at 16 (one request in 256 reaches the daemon).
constexpr FilterTable kDelayReq[2] = {
    makeFilter({0x80000010, 0x0F12013F, 0x05150102, 0xEC170000}, kRequestCapture[0]),
    makeFilter({0x80000010, 0x0F14013F, 0x05170102, 0xEC190000}, kRequestCapture[1]),
};
constexpr FilterTable kDelayReqHybrid[2] = {
    makeFilter({0x80000010, 0x0F12013F, 0x05150102, 0xEC170000}, kHybridRequestCapture[0]),
    makeFilter({0x80000010, 0x0F14013F, 0x05170102, 0xEC190000}, kHybridRequestCapture[1]),
};
constexpr FilterTable kClientListUnicastHybrid[2] = {
    makeFilter({0x00000010, 0x0F12013F, 0x05150102, 0x0C170000, 0x93240010}, kHybridRequestCapture[0]),
    makeFilter({0x00000010, 0x0F14013F, 0x05170102, 0x0C190000, 0x93260010}, kHybridRequestCapture[1]),
};
constexpr FilterTable kClientListMulticast[2] = {
    makeFilter({0x00000010, 0x0F12013F, 0x05150102, 0x0C170000, 0x93240010}, kRequestCapture[0]),
    makeFilter({0x00000010, 0x0F14013F, 0x05170102, 0x0C190000, 0x93260010}, kRequestCapture[1]),
};
// Frames to 01:00:5E:00:01:81 (224.0.1.129): Sync, Follow_Up and Delay_Resp of another master.
constexpr FilterTable kMcastSync[2] = {
    makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0x0F12013F, 0xA5150002}),
    makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0x0F14013F, 0xA5170002}),
};
constexpr FilterTable kMcastFollowUp[2] = {
    makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0x0F120140, 0xA5150802}),
    makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0x0F140140, 0xA5170802}),
};
constexpr FilterTable kMcastDelayResp[2] = {
    makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0x0F120140, 0xA5150902}),
    makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0x0F140140, 0xA5170902}),
};
// Group frames of the other tagging: untagged IPv4 in VLAN mode, tagged frames without it.
constexpr FilterTable kNonVlanBlocker = makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0xAF060800});
constexpr FilterTable kVlanBlocker = makeFilter({0x80000000, 0x0F000100, 0x0F015E00, 0x0F020181, 0xAF068100});
// Every UDP/IPv4 frame, untagged and tagged (enabled while the engine is stopped).
constexpr FilterTable kUdpBlocker = makeFilter({0x00000000, 0x0F060800, 0xA30B0011});
constexpr FilterTable kUdpVlanBlocker = makeFilter({0x00000000, 0x0F068100, 0x0F080800, 0xA30D0011});

// A transmitted Delay_Req: its sequenceId and originTimestamp.
constexpr std::uint8_t kTransCapture[2][6] = {
    {0x24, 0x26, 0x27, 0x28, 0x29, 0x2A},
    {0x26, 0x28, 0x29, 0x2A, 0x2B, 0x2C},
};
constexpr FilterTable kTransCaptureProgram[2] = {
    makeFilter({0x00000000, 0x0F12013F, 0x85150102}, kTransCapture[0]),
    makeFilter({0x80000000, 0x0F14013F, 0x85170102}, kTransCapture[1]),
};

// ---- Protocol entries ----------------------------------------------------------------------------

// (source << 2 | byte enables) << 8 | frame half-word. Sources 0-4 the originTimestamp, 5-9 the
// preciseOriginTimestamp, 10-14 the receiveTimestamp, 15 and 16 the Announce and Sync sequence
// ids, 17 + k the k-th half-word the Delay_Req filter captured.
constexpr ProtocolTable kAnnounceEntry[2] = {
    makeEntry({0x3FA4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}),
    makeEntry({0x3FA6, 0xC800, 0x0328, 0x0729, 0x0B2A, 0x0F2B, 0x132C}),
};
constexpr ProtocolTable kSyncEntry[2] = {
    makeEntry({0x43A4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}),
    makeEntry({0x43A6, 0xC800, 0x0328, 0x0729, 0x0B2A, 0x0F2B, 0x132C}),
};
constexpr ProtocolTable kFollowUpEntry[2] = {
    makeEntry({0x4324, 0x1726, 0x1B27, 0x1F28, 0x2329, 0x272A}),
    makeEntry({0x4326, 0x1728, 0x1B29, 0x1F2A, 0x232B, 0x272C}),
};
constexpr ProtocolTable kDelayRespEntry[2] = {
    makeEntry({0x4617, 0x4B19, 0x4F1A, 0x531B, 0x571C, 0x6F24, 0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x5B2B, 0x5F2C,
               0x632D, 0x672E, 0x6B2F}),
    makeEntry({0x4619, 0x4B1B, 0x4F1C, 0x531D, 0x571E, 0x6F26, 0x2B28, 0x2F29, 0x332A, 0x372B, 0x3B2C, 0x5B2D, 0x5F2E,
               0x632F, 0x6730, 0x6B31}),
};
// Hybrid records carry no address: the answer goes to the request's source MAC and address.
constexpr ProtocolTable kDelayRespHybridEntry[2] = {
    makeEntry({0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x5B17, 0x5F19, 0x631A, 0x671B, 0x6B1C, 0x8324,
               0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x6F2B, 0x732C, 0x772D, 0x7B2E, 0x7F2F}),
    makeEntry({0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712, 0x5B19, 0x5F1B, 0x631C, 0x671D, 0x6B1E, 0x8326,
               0x2B28, 0x2F29, 0x332A, 0x372B, 0x3B2C, 0x6F2D, 0x732E, 0x772F, 0x7B30, 0x7F31}),
};
// clang-format on

ProtocolTable entryFor(std::int32_t msgType, std::uint8_t vlan, std::uint8_t addressing) {
  switch (msgType) {
    case kMsgSync:
      return kSyncEntry[vlan];
    case kMsgFollowUp:
      return kFollowUpEntry[vlan];
    case kMsgAnnounce:
      return kAnnounceEntry[vlan];
    default:
      break;
  }
  if (addressing == kAddressingHybrid) {
    return kDelayRespHybridEntry[vlan];
  }
  ProtocolTable t = kDelayRespEntry[vlan];
  if (detail::bound().correctionInTemplate.load()) {
    for (std::size_t i = 0; i < detail::kCorrectionUnits; ++i) {
      t.units[detail::kCorrectionFirstUnit + i] = 0;
    }
  }
  return t;
}

bool knownType(std::int32_t msgType) {
  if (msgType != kMsgSync && msgType != kMsgFollowUp && msgType != kMsgDelayResp && msgType != kMsgAnnounce) {
    plat::log_msg(LOG_ERR, "protocol adding entry failure incorrect msgType");
    return false;
  }
  return true;
}

}  // namespace

std::int32_t loadFilters() {
  const std::uint8_t domain = engineDomain();
  const std::uint8_t vlan = fpgaIsVlanMode();
  const std::uint8_t addressing = engineAddressingMode();
  const bool hybrid = addressing == kAddressingHybrid;
  const bool multicast = addressing == kAddressingMulticast;

  struct Slot {
    FilterWords words;
    const char* message;
  };
  std::array<Slot, kFilterCount> slots{};
  slots[kFilterSlotBlocker] =
      vlan != 0 ? Slot{slotWords(kNonVlanBlocker, nullptr), "PTP: loading Non-Vlan blocker filter failed"}
                : Slot{slotWords(kVlanBlocker, nullptr), "PTP: loading vlan blocker filter failed"};
  const FilterTable& clientList = multicast ? kClientListMulticast[vlan] : kClientListUnicastHybrid[vlan];
  slots[kFilterSlotClientList] = {slotWords(clientList, &domain), "PTP: loading Client List filter failed"};
  if (hybrid || multicast) {
    slots[kFilterSlotClientList].words[0] |= kFilterEnable;
  } else {
    slots[kFilterSlotClientList].words[0] = 0;  // unicast clients are granted, never learnt here
  }
  const FilterTable& delayReq = hybrid ? kDelayReqHybrid[vlan] : kDelayReq[vlan];
  slots[kFilterSlotDelayReq] = {slotWords(delayReq, &domain), "PTP: loading filter failed"};
  slots[kFilterSlotUdpBlocker] = {slotWords(kUdpBlocker, nullptr), "PTP: loading UDP blocker filter failed"};
  slots[kFilterSlotUdpVlanBlocker] = {slotWords(kUdpVlanBlocker, nullptr),
                                      "PTP: loading UDP vlan blocker filter failed"};
  slots[kFilterSlotMcastSync] = {slotWords(kMcastSync[vlan], nullptr), "PTP: loading multicast sync filter failed"};
  slots[kFilterSlotMcastFollowUp] = {slotWords(kMcastFollowUp[vlan], nullptr),
                                     "PTP: loading multicast follow-Up filter failed"};
  slots[kFilterSlotMcastDelayResp] = {slotWords(kMcastDelayResp[vlan], nullptr),
                                      "PTP: loading multicast delay resp filter failed"};
  for (std::uint32_t slot = 0; slot < kFilterCount; ++slot) {
    if (writeSlot(slot, slots[slot].words, slots[slot].message) != 0) {
      return -1;
    }
  }
  return 0;
}

std::int32_t loadTransCapture(std::uint8_t enable) {
  FilterWords words = slotWords(kTransCaptureProgram[fpgaIsVlanMode()], nullptr);
  const std::uint32_t address = fpgaMap().transCapture.start;
  if (detail::writeFilterWords(address, words, "trans capture load error") != 0) {
    return -1;
  }
  if (enable != 0 && writeReg(address, kFilterEnable) != 0) {
    plat::log_msg(LOG_ERR, "trans capture load error");
    return -1;
  }
  return 0;
}

std::int32_t protocolAddEntry(std::int32_t msgType) {
  if (!knownType(msgType)) {
    return -1;
  }
  return detail::writeProtocolEntry(msgType, entryFor(msgType, fpgaIsVlanMode(), engineAddressingMode()));
}

std::int32_t loadProtocolRam() {
  for (std::int32_t type : {kMsgAnnounce, kMsgSync, kMsgFollowUp, kMsgDelayResp}) {
    if (protocolAddEntry(type) != 0) {
      plat::log_msg(LOG_ERR, "loading protocol ram failed");
      return -1;
    }
  }
  return 0;
}

std::int32_t protocolSetDelayRespCorrection(std::int32_t value) {
  detail::bound().correctionInTemplate.store(value != 0);
  if (engineAddressingMode() == kAddressingHybrid) {
    return -1;
  }
  return protocolAddEntry(kMsgDelayResp);
}

}  // namespace ptpengine::ipv4

// ---- The reflector layout ------------------------------------------------------------------------

namespace ptpengine::ipv4refl {
namespace {

using detail::FilterTable;
using detail::FilterWords;
using detail::ProtocolTable;

// The last rule byte of a compare word (bits 24-31) replaced.
constexpr std::uint32_t withRuleByte(std::uint32_t word, std::uint32_t rule) {
  return (word & 0x00FFFFFF) | rule << 24;
}

// The grandmaster's unicast Delay_Req filter, passing the request on to the daemon under its own
// enable word in the untagged variant.
constexpr FilterTable delayReqFilter(FilterTable t, std::uint32_t word0) {
  t.compare[0] = word0;
  t.compare[detail::kDomainWord] = withRuleByte(t.compare[detail::kDomainWord], 0xCC);
  return t;
}
constexpr FilterTable kDelayReq[2] = {
    delayReqFilter(ipv4::kDelayReq[0], 0x80000020),
    delayReqFilter(ipv4::kDelayReq[1], 0x80000010),
};

// The grandmaster's hybrid Delay_Req filter, whose captures (the sender's MAC and address first)
// address the answers without a client record, matched for the reflector set.
constexpr std::size_t kMatchWord = 15;
constexpr std::uint32_t kTwoStepMatch = 0x80000000;
constexpr FilterTable reflectorFilter(FilterTable t) {
  t.compare[0] = 0x90000010;
  t.compare[detail::kDomainWord] = withRuleByte(t.compare[detail::kDomainWord], 0xBC);
  t.compare[14] = 0x00008100;
  t.compare[kMatchWord] = 0x01C08180;
  return t;
}
constexpr FilterTable kReflector[2] = {reflectorFilter(ipv4::kDelayReqHybrid[0]),
                                       reflectorFilter(ipv4::kDelayReqHybrid[1])};

// The reflector set's entries: the request's sender (source 17-21: its MAC and address) as the
// destination and the request's sequenceId (source 32), then the normal entry's other items.
constexpr std::uint16_t kToSender[2][5] = {
    {0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710},
    {0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712},
};
constexpr std::uint16_t kRequestSequenceId[2] = {0x8324, 0x8326};

constexpr ProtocolTable answerToSender(const ProtocolTable& normal, std::uint8_t vlan) {
  ProtocolTable t = detail::makeEntry({});
  std::size_t n = 0;
  for (std::uint16_t u : kToSender[vlan]) {
    t.units[n++] = u;
  }
  t.units[n++] = kRequestSequenceId[vlan];
  // Item 0 of the normal entry is the record's own sequence id.
  for (std::size_t i = 1; i < normal.units.size() && normal.units[i] != 0xFFFF; ++i) {
    t.units[n++] = normal.units[i];
  }
  return t;
}
constexpr ProtocolTable kReflectorSync[2] = {answerToSender(ipv4::kSyncEntry[0], 0),
                                             answerToSender(ipv4::kSyncEntry[1], 1)};
constexpr ProtocolTable kReflectorFollowUp[2] = {answerToSender(ipv4::kFollowUpEntry[0], 0),
                                                 answerToSender(ipv4::kFollowUpEntry[1], 1)};

ProtocolTable entryFor(std::int32_t msgType, std::uint8_t set, std::uint8_t vlan) {
  if (set == kNormalSet || msgType == kMsgAnnounce) {
    return ipv4::entryFor(msgType, vlan, kAddressingUnicast);  // no hybrid addressing here
  }
  switch (msgType) {
    case kMsgSync:
      return kReflectorSync[vlan];
    case kMsgFollowUp:
      return kReflectorFollowUp[vlan];
    default:
      return ipv4::kDelayRespHybridEntry[vlan];
  }
}

}  // namespace

std::int32_t loadFilters() {
  const std::uint8_t domain = engineDomain();
  const std::uint8_t vlan = fpgaIsVlanMode();
  struct Filter {
    std::uint32_t offset;
    FilterWords words;
    const char* message;
  };
  std::array<Filter, 4> filters = {{
      {kDelayReqFilterOffset, detail::slotWords(kDelayReq[vlan], &domain), "PTP: loading filter failed"},
      {kReflectorFilterOffset, detail::slotWords(kReflector[vlan], &domain), "PTP: loading filter failed"},
      {kUdpBlockerOffset, detail::slotWords(ipv4::kUdpBlocker, nullptr), "PTP: loading UDP blocker filter failed"},
      {kUdpVlanBlockerOffset, detail::slotWords(ipv4::kUdpVlanBlocker, nullptr),
       "PTP: loading UDP vlan blocker filter failed"},
  }};
  if (engineTwoStep() != 0) {
    filters[1].words[kMatchWord] |= kTwoStepMatch;
  }
  const std::uint32_t base = fpgaMap().filters.start;
  for (const Filter& f : filters) {
    if (detail::writeFilterWords(base + f.offset, f.words, f.message) != 0) {
      return -1;
    }
  }
  return 0;
}

std::int32_t protocolAddEntry(std::int32_t msgType, std::uint8_t set) {
  if (!ipv4::knownType(msgType)) {
    return -1;
  }
  return detail::writeProtocolEntryAt(msgType, protocolEntryOffset(msgType, set),
                                      entryFor(msgType, set, fpgaIsVlanMode()));
}

std::int32_t loadProtocolRam() {
  struct Entry {
    std::int32_t type;
    std::uint8_t set;
  };
  constexpr Entry kOrder[] = {{kMsgAnnounce, kNormalSet},    {kMsgSync, kNormalSet},    {kMsgFollowUp, kNormalSet},
                              {kMsgDelayResp, kNormalSet},   {kMsgSync, kReflectorSet}, {kMsgFollowUp, kReflectorSet},
                              {kMsgDelayResp, kReflectorSet}};
  for (const Entry& e : kOrder) {
    if (protocolAddEntry(e.type, e.set) != 0) {
      plat::log_msg(LOG_ERR, "loading protocol ram failed");
      return -1;
    }
  }
  return 0;
}

std::int32_t protocolSetDelayRespCorrection(std::int32_t value) {
  detail::bound().correctionInTemplate.store(value != 0);
  return protocolAddEntry(kMsgDelayResp, kNormalSet);
}

}  // namespace ptpengine::ipv4refl
