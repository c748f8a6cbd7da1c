/*
 * Builds the engine's packet-filter and protocol tables and writes them word by word through
 * writeReg. The constant tables come in untagged and tagged pairs; loadFilters and loadProtocolRam
 * choose among them by VLAN mode and addressing, patch in the domain or the correction setting,
 * and pass the result to the writers in detail. A failed write is logged, ends the load and gives
 * -1, with the words already written left in the engine.
 */
#include "ptpengine/filters.h"

#include <syslog.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "driver.h"
#include "filter_tables.h"
#include "platform/log.h"
#include "ptpengine/client.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"

namespace ptpengine {
namespace {

using detail::FilterTable;
using detail::FilterWords;
using detail::makeEntry;
using detail::makeFilter;
using detail::ProtocolTable;
using detail::slotWords;
using detail::writeSlot;

// ---- Filters -------------------------------------------------------------------------------

// Half-word index lists of the Delay_Req filters (the Client Lists share them).
constexpr std::uint8_t kUnicastExtract[2][11] = {
    {0x21, 0x23, 0x24, 0x25, 0x26, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E},
    {0x23, 0x25, 0x26, 0x27, 0x28, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30},
};
// The first three indexes lie ahead of the VLAN tag and are the same in both rows; the others move
// up by 2 half-words, the tag's 4 bytes, so 0x0D becomes 0x0F. All 16 places of the extract list
// are taken, so one more index would not compile.
constexpr std::uint8_t kHybridExtract[2][16] = {
    {0x03, 0x04, 0x05, 0x0D, 0x0E, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24},
    {0x03, 0x04, 0x05, 0x0F, 0x10, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26},
};

// Tables that exist untagged and VLAN-tagged: index 0 untagged, 1 VLAN.
constexpr FilterTable kDelayReqUnicast[2] = {
    makeFilter({0x80000010, 0x0F1C013F, 0x051F0102, 0xEC210000}, kUnicastExtract[0]),
    makeFilter({0x80000010, 0x0F1E013F, 0x05210102, 0xEC230000}, kUnicastExtract[1]),
};
constexpr FilterTable kDelayReqHybrid[2] = {
    makeFilter({0x80000010, 0x0F12013F, 0x05150102, 0xEC170000}, kHybridExtract[0]),
    makeFilter({0x80000010, 0x0F14013F, 0x05170102, 0xEC190000}, kHybridExtract[1]),
};
// Word 0 lacks the top bit that the Delay_Req tables carry, because loadFilters decides at load
// time whether this filter is enabled.
constexpr FilterTable kClientListUnicastHybrid[2] = {
    makeFilter({0x00000010, 0x0F12013F, 0x05150102, 0x0C170000, 0x93240010}, kHybridExtract[0]),
    makeFilter({0x00000010, 0x0F14013F, 0x05170102, 0x0C190000, 0x93260010}, kHybridExtract[1]),
};
constexpr FilterTable kClientListMulticast[2] = {
    makeFilter({0x00000010, 0x0F1C013F, 0x051F0102, 0x0C210000, 0x932E0010}, kUnicastExtract[0]),
    makeFilter({0x00000010, 0x0F1E013F, 0x05210102, 0x0C230000, 0x93300010}, kUnicastExtract[1]),
};
// Word 3 of the multicast tables is not a domain compare, so slotWords must get a null domain for
// them: domain 5 would turn 0x0F020181 into 0x0F020581.
constexpr FilterTable kMcastSync[2] = {
    makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1C013F, 0xA51F0002}),
    makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1E013F, 0xA5210002}),
};
constexpr FilterTable kMcastFollowUp[2] = {
    makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1C0140, 0xA51F0802}),
    makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1E0140, 0xA5210802}),
};
constexpr FilterTable kMcastDelayResp[2] = {
    makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1C0140, 0xA51F0902}),
    makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1E0140, 0xA5210902}),
};
// Word 0, the enable word, is zero in both UDP blockers, so loadFilters leaves them disabled.
constexpr FilterTable kUdpBlocker = makeFilter({0x00000000, 0x0F0686DD, 0xAC0A1100});
constexpr FilterTable kUdpVlanBlocker = makeFilter({0x00000000, 0x0F068100, 0x0F0886DD, 0xAC0C1100});
constexpr FilterTable kNonVlanBlocker = makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0xAF0686DD});
constexpr FilterTable kVlanBlocker = makeFilter({0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0xAF068100});

// ---- Protocol entries ----------------------------------------------------------------------

constexpr ProtocolTable kAnnounceEntry[2] = {
    makeEntry({0x3FAE, 0xC800, 0x0330, 0x0731, 0x0B32, 0x0F33, 0x1334}),
    makeEntry({0x3FB0, 0xC800, 0x0332, 0x0733, 0x0B34, 0x0F35, 0x1336}),
};
constexpr ProtocolTable kSyncEntry[2] = {
    makeEntry({0x43AE, 0xC800, 0x0330, 0x0731, 0x0B32, 0x0F33, 0x1334}),
    makeEntry({0x43B0, 0xC800, 0x0332, 0x0733, 0x0B34, 0x0F35, 0x1336}),
};
constexpr ProtocolTable kFollowUpEntry[2] = {
    makeEntry({0x432E, 0x1730, 0x1B31, 0x1F32, 0x2333, 0x2734}),
    makeEntry({0x4330, 0x1732, 0x1B33, 0x1F34, 0x2335, 0x2736}),
};
constexpr ProtocolTable kDelayRespEntry[2] = {
    makeEntry({0x4621, 0x4B23, 0x4F24, 0x5325, 0x5726, 0x6F2E, 0x2B30, 0x2F31, 0x3332, 0x3733, 0x3B34, 0x5B35, 0x5F36,
               0x6337, 0x6738, 0x6B39}),
    makeEntry({0x4623, 0x4B25, 0x4F26, 0x5327, 0x5728, 0x6F30, 0x2B32, 0x2F33, 0x3334, 0x3735, 0x3B36, 0x5B37, 0x5F38,
               0x6339, 0x673A, 0x6B3B}),
};
// Lists 21 of the 32 units; makeEntry sets the other 11 to 0xFFFF.
constexpr ProtocolTable kDelayRespHybridEntry[2] = {
    makeEntry({0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x5B17, 0x5F19, 0x631A, 0x671B, 0x6B1C, 0x8324,
               0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x6F2B, 0x732C, 0x772D, 0x7B2E, 0x7F2F}),
    makeEntry({0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712, 0x5B19, 0x5F1B, 0x631C, 0x671D, 0x6B1E, 0x8326,
               0x2B28, 0x2F29, 0x332A, 0x372B, 0x3B2C, 0x6F2D, 0x732E, 0x772F, 0x7B30, 0x7F31}),
};

// vlan indexes the table pairs unchecked and must be 0 or 1. Any type not named in the switch is
// taken as Delay_Resp, so protocolAddEntry turns unknown types away first.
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
  // Clears units in a copy, since the constant table is needed unchanged once the flag is off
  // again. In the untagged entry 0x4B23, 0x4F24, 0x5325 and 0x5726 become 0, not the 0xFFFF of an
  // unused unit.
  ProtocolTable t = kDelayRespEntry[vlan];
  if (detail::bound().correctionInTemplate.load()) {
    for (std::size_t i = 0; i < detail::kCorrectionUnits; ++i) {
      t.units[detail::kCorrectionFirstUnit + i] = 0;
    }
  }
  return t;
}

}  // namespace

std::int32_t filtersRamInit() {
  if (fpgaZeroArea(fpgaMap().filters) != 0) {
    plat::log_msg(LOG_ERR, "filters ram init error");
    return -1;
  }
  return 0;
}

std::int32_t loadFilters() {
  // Each setting is read once, so all slots are built for the same mode even if a source changes
  // its answer meanwhile.
  const std::uint8_t domain = engineDomain();
  const std::uint8_t vlan = fpgaIsVlanMode();
  const std::uint8_t addressing = engineAddressingMode();
  const bool hybrid = addressing == kAddressingHybrid;
  const bool multicast = addressing == kAddressingMulticast;

  struct Slot {
    FilterWords words;
    const char* message;
  };
  // Every index below kFilterCount needs both words and a message, as the write loop covers them
  // all and logs the message on failure.
  std::array<Slot, kFilterCount> slots{};

  // The blocker loaded is the one for the tagging not in use: VLAN mode gets the non-VLAN blocker,
  // untagged mode the VLAN one.
  slots[kFilterSlotBlocker] =
      vlan != 0 ? Slot{slotWords(kNonVlanBlocker, nullptr), "PTP: loading Non-Vlan blocker filter failed"}
                : Slot{slotWords(kVlanBlocker, nullptr), "PTP: loading vlan blocker filter failed"};

  const FilterTable& clientList = multicast ? kClientListMulticast[vlan] : kClientListUnicastHybrid[vlan];
  slots[kFilterSlotClientList] = {slotWords(clientList, &domain), "PTP: loading Client List filter failed"};
  if (hybrid || multicast) {
    // The OR keeps the 0x10 already in word 0. In unicast the whole word is cleared instead, which
    // disables the filter although its other words are still written.
    slots[kFilterSlotClientList].words[0] |= kFilterEnable;
  } else {
    slots[kFilterSlotClientList].words[0] = 0;
  }

  const FilterTable& delayReq = hybrid ? kDelayReqHybrid[vlan] : kDelayReqUnicast[vlan];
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

std::int32_t protocolRamInit() {
  if (fpgaZeroArea(fpgaMap().protocol) != 0) {
    plat::log_msg(LOG_ERR, "protocol ram init error");
    return -1;
  }
  return 0;
}

std::int32_t protocolAddEntry(std::int32_t msgType) {
  if (msgType != kMsgSync && msgType != kMsgFollowUp && msgType != kMsgDelayResp && msgType != kMsgAnnounce) {
    plat::log_msg(LOG_ERR, "protocol adding entry failure incorrect msgType");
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
  // Stored before the rewrite because entryFor reads the flag while building the entry. Under
  // hybrid addressing the flag still changes, but no entry is written and the result is -1.
  detail::bound().correctionInTemplate.store(value != 0);
  if (engineAddressingMode() == kAddressingHybrid) {
    return -1;
  }
  return protocolAddEntry(kMsgDelayResp);
}

namespace detail {

// Extract index i goes to word 16 + i, so a list starting with 0x21 gives 0x00210000 in word 16.
// Words without a compare value or an index stay 0.
FilterWords slotWords(const FilterTable& t, const std::uint8_t* domain) {
  FilterWords w{};
  for (std::size_t i = 0; i < t.compare.size(); ++i) {
    w[i] = t.compare[i];
  }
  for (std::size_t i = 0; i < t.extractCount; ++i) {
    w[16 + i] = std::uint32_t{t.extract[i]} << 16;
  }
  if (domain != nullptr) {
    // Replaces bits 8 to 15 alone: domain 5 turns 0xEC210000 into 0xEC210500.
    w[kDomainWord] = (w[kDomainWord] & ~0x0000FF00u) | (std::uint32_t{*domain} << 8);
  }
  return w;
}

std::int32_t writeFilterWords(std::uint32_t address, const FilterWords& words, const char* message) {
  for (std::uint32_t w : words) {
    if (writeReg(address, w) != 0) {
      plat::log_msg(LOG_ERR, "%s", message);
      return -1;
    }
    address += 4;
  }
  return 0;
}

std::int32_t writeSlot(std::uint32_t slot, const FilterWords& words, const char* message) {
  // A slot is 32 words of 4 bytes, so slot 3 starts 384 bytes into the filter area.
  return writeFilterWords(fpgaMap().filters.start + slot * kFilterWords * 4, words, message);
}

std::int32_t writeProtocolEntry(std::int32_t msgType, const ProtocolTable& table) {
  // An entry's place is its message type plus one: Sync, type 0, starts one entry past the base
  // and Announce, type 11, twelve entries past it.
  return writeProtocolEntryAt(msgType, static_cast<std::uint32_t>(msgType + 1) * kProtocolEntryBytes, table);
}

std::int32_t writeProtocolEntryAt(std::int32_t msgType, std::uint32_t offset, const ProtocolTable& table) {
  std::array<std::uint32_t, kProtocolEntryUnits / 2> words{};
  // Two 16-bit units share a word, so an entry of 32 units takes 16 writes.
  packUnits(table.units, words);
  std::uint32_t address = fpgaMap().protocol.start + offset;
  for (std::uint32_t w : words) {
    if (writeReg(address, w) != 0) {
      // The address logged is that of the failed word, not the start of the entry; msgType serves
      // only this message.
      plat::log_msg(LOG_ERR, "failed writing protocol for Msg: %d to Addr: 0x%X", static_cast<int>(msgType), address);
      return -1;
    }
    address += 4;
  }
  return 0;
}

}  // namespace detail
}  // namespace ptpengine
