// The IPv6 layout with a reflector set: its client RAM headers, filters and protocol entries,
// and the build that puts them together with the reflector's 32-byte records and both template
// sets.
#include "ptpengine/ipv6_reflector_set.h"

#include <syslog.h>

#include <array>
#include <cstddef>
#include <span>

#include "driver.h"
#include "filter_tables.h"
#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/filters.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/reflector_layout.h"
#include "ptpengine/templates.h"
#include "ptpstack/clock_itf.h"

namespace ptpengine {
namespace ipv6refl {
namespace {

using detail::FilterTable;
using detail::FilterWords;
using detail::makeEntry;
using detail::makeFilter;
using detail::ProtocolTable;

using detail::logError;

// ---- Client RAM headers --------------------------------------------------------------------

// Descriptors: 0x0300 | frame half-word for the client's MAC (0-2) and IPv6 address (19-26, tagged
// 21-28), 0x6400 | frame half-word for the Announce control word (47, tagged 49).
constexpr std::uint16_t kDescriptorCopy = 0x0300;
// Both prefixes sit in the high byte and leave the low byte free for a half-word number, so the
// descriptor is a plain OR: 0x6400 | 0x2F gives 0x642F, and 0x6431 in a tagged frame.
constexpr std::uint16_t kDescriptorAnnounceControl = 0x6400;
constexpr std::uint16_t kDestinationAddressUnit = 0x13;
constexpr std::uint16_t kAnnounceControlUnit = 0x2F;
// The first header is 12 descriptors of 2 bytes, so the second one begins directly behind it at
// byte 24. Adding a descriptor would run into it.
constexpr std::uint32_t kSecondHeaderOffset = 24;
constexpr std::array<std::uint32_t, 6> kSecondHeader = {0x00007C00, 0, 0, 0, 0, 0};

// ---- Filters -------------------------------------------------------------------------------

// Frame half-words the four Delay_Req filters pick out of a request: domainNumber, correctionField,
// sourcePortIdentity and sequenceId.
constexpr std::uint8_t kExtract[2][11] = {
    {0x21, 0x23, 0x24, 0x25, 0x26, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E},
    {0x23, 0x25, 0x26, 0x27, 0x28, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30},
};

// Word 4 of the sequence-id and keep-alive filters compares the request's sequenceId (half-word
// 0x2E, tagged 0x30) under a mask in its low 16 bits.
constexpr std::size_t kRateWord = 4;
// Word 15 of the three reflector filters takes the two-step bit when the clock is two-step:
// 0x01C08180 becomes 0x81C08180. The tables keep that bit clear so that loadFilters can decide.
constexpr std::size_t kMatchWord = 15;
constexpr std::uint32_t kTwoStepMatch = 0x80000000;

// Index 0 untagged, 1 VLAN.
constexpr FilterTable kDelayReqFilter[2] = {
    makeFilter({0x80000010, 0x0F1C013F, 0x051F0102, 0xCC210000}, kExtract[0]),
    makeFilter({0x80000010, 0x0F1E013F, 0x05210102, 0xCC230000}, kExtract[1]),
};
// The low 16 bits of word 4 have to stay 0 here, because loadFilters ORs the rate mask into them.
// The tagged variant differs by 2 in each frame position, for example 0xAE to 0xB0 in word 4.
constexpr FilterTable kSequenceIdFilter[2] = {
    makeFilter({0x90000010, 0x0F1C013F, 0x051F0102, 0x0C210000, 0xB0AE0000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81408100,
                0x01C08180},
               kExtract[0]),
    makeFilter({0x90000010, 0x0F1E013F, 0x05210102, 0x0C230000, 0xB0B00000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81408100,
                0x01C08180},
               kExtract[1]),
};
// Differs from the sequence-id filter in the top byte of word 4 (0x90 for 0xB0) and in word 14,
// which lacks the 0x8140 half. Its low 16 bits of word 4 are again left for loadFilters to fill.
constexpr FilterTable kKeepAliveFilter[2] = {
    makeFilter({0x90000010, 0x0F1C013F, 0x051F0102, 0x0C210000, 0x90AE0000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00008100,
                0x01C08180},
               kExtract[0]),
    makeFilter({0x90000010, 0x0F1E013F, 0x05210102, 0x0C230000, 0x90B00000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00008100,
                0x01C08180},
               kExtract[1]),
};
// Word 4 is 0: this filter makes no sequenceId comparison, so neither rate value is ORed into it.
constexpr FilterTable kReflectorFilter[2] = {
    makeFilter({0x90000010, 0x0F1C013F, 0x051F0102, 0xBC210000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00008100, 0x01C08180},
               kExtract[0]),
    makeFilter({0x90000010, 0x0F1E013F, 0x05210102, 0xBC230000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00008100, 0x01C08180},
               kExtract[1]),
};
// Word 0 is 0, so loading a blocker does not switch it on; that takes the top bit of word 0, set
// later. The match reads EtherType 0x86DD at half-word 6 and next header 0x11 (UDP) in the high
// byte of half-word 10. With a tag, 0x8100 is at half-word 6 and the other two move up by 2.
constexpr FilterTable kUdpBlocker = makeFilter({0x00000000, 0x0F0686DD, 0xAC0A1100});
constexpr FilterTable kUdpVlanBlocker = makeFilter({0x00000000, 0x0F068100, 0x0F0886DD, 0xAC0C1100});

// ---- Protocol entries of the reflector set ---------------------------------------------------

// Each starts with the request's sender as destination (MAC at half-words 0-2, IPv6 address at
// 19-26, tagged 21-28) and then carries the normal entry's items of its type.
constexpr ProtocolTable kAnnounceEntry[2] = {
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA713, 0xA714, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A, 0xDC0A, 0x6F2E,
               0xC800, 0x0330, 0x0731, 0x0B32, 0x0F33, 0x1334}),
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A, 0xA71B, 0xA71C, 0xDC0A, 0x6F30,
               0xC800, 0x0332, 0x0733, 0x0B34, 0x0F35, 0x1336}),
};
// The Announce item that carries the rate code of the reflector's intervals.
constexpr std::size_t kAnnounceRateItem = 11;
// The Announce items without the rate item, which puts the sequenceId item at index 11. Tagging
// adds 2 to the items that name a half-word behind the tag; the three MAC items and 0xC800 stay
// the same.
constexpr ProtocolTable kSyncEntry[2] = {
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA713, 0xA714, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A, 0x6F2E, 0xC800,
               0x0330, 0x0731, 0x0B32, 0x0F33, 0x1334}),
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A, 0xA71B, 0xA71C, 0x6F30, 0xC800,
               0x0332, 0x0733, 0x0B34, 0x0F35, 0x1336}),
};
// Covers the same timestamp half-words as Sync, 0x30 to 0x34 untagged, but through different item
// codes and without the 0xC800 item.
constexpr ProtocolTable kFollowUpEntry[2] = {
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA713, 0xA714, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A, 0x6F2E, 0x1730,
               0x1B31, 0x1F32, 0x2333, 0x2734}),
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A, 0xA71B, 0xA71C, 0x6F30, 0x1732,
               0x1B33, 0x1F34, 0x2335, 0x2736}),
};
// The longest entry, 27 items. After the addresses come the positions of domainNumber (0x21),
// correctionField (0x23-0x26), sequenceId (0x2E), the receive timestamp (0x30-0x34) and the
// requesting port identity (0x35-0x39), all 2 higher when tagged.
constexpr ProtocolTable kDelayRespEntry[2] = {
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA713, 0xA714, 0xA715, 0xA716, 0xA717, 0xA718,
               0xA719, 0xA71A, 0x4621, 0x4B23, 0x4F24, 0x5325, 0x5726, 0x6F2E, 0x2B30,
               0x2F31, 0x3332, 0x3733, 0x3B34, 0x5B35, 0x5F36, 0x6337, 0x6738, 0x6B39}),
    makeEntry({0x9B00, 0x9F01, 0xA302, 0xA715, 0xA716, 0xA717, 0xA718, 0xA719, 0xA71A,
               0xA71B, 0xA71C, 0x4623, 0x4B25, 0x4F26, 0x5327, 0x5728, 0x6F30, 0x2B32,
               0x2F33, 0x3334, 0x3735, 0x3B36, 0x5B37, 0x5F38, 0x6339, 0x673A, 0x6B3B}),
};

}  // namespace

// Writes three areas in turn: the 12 descriptors, the second header and the reserved record. The
// first failure returns -1 and leaves the earlier areas written.
std::int32_t programClientHeader(std::uint8_t vlan) {
  // A VLAN tag is 4 bytes, or 2 half-words. It sits behind both MAC addresses, so the shift
  // applies to the address and control descriptors and not to the MAC ones: the first address
  // descriptor is 0x0313 untagged and 0x0315 tagged.
  const std::uint16_t s = vlan != 0 ? 2 : 0;
  std::array<std::uint16_t, 12> units{};
  std::size_t n = 0;
  for (std::uint16_t i = 0; i < 3; ++i) {
    units[n++] = static_cast<std::uint16_t>(kDescriptorCopy | i);
  }
  for (std::uint16_t i = 0; i < 8; ++i) {
    units[n++] = static_cast<std::uint16_t>(kDescriptorCopy | (kDestinationAddressUnit + s + i));
  }
  units[n++] = static_cast<std::uint16_t>(kDescriptorAnnounceControl | (kAnnounceControlUnit + s));
  if (detail::writeClientHeader(units) != 0) {
    return -1;
  }
  const std::uint32_t second = fpgaMap().clientRam.start + kSecondHeaderOffset;
  for (std::size_t w = 0; w < kSecondHeader.size(); ++w) {
    // The zero words are written too, since the RAM may still hold older contents.
    if (writeReg(second + static_cast<std::uint32_t>(4 * w), kSecondHeader[w]) != 0) {
      logError("reg write failed on programming client header");
      return -1;
    }
  }
  return writeReservedClientRecord(kReflectorRecordBytes);
}

// Everything that depends on the intervals is computed before the first write, so an interval
// outside its range returns -1 with the filter RAM untouched.
std::int32_t loadFilters() {
  const ReflectorIntervals intervals = engineReflectorIntervals();
  std::uint16_t mask = 0;
  if (convertRateFilter(intervals.announce, intervals.syncDelay, &mask) != 0) {
    logError("PTP: Convert rate filter failed");
    return -1;
  }
  const std::uint8_t domain = engineDomain();
  // Used directly as an index into the two-element tables, so it has to be 0 or 1.
  const std::uint8_t vlan = fpgaIsVlanMode();
  const bool twoStep = engineTwoStep() != 0;

  struct Filter {
    std::uint32_t offset;
    FilterWords words;
    const char* message;
  };
  // The order matters twice: the code below addresses entries 1 to 3 by index, and the write loop
  // follows it. The domain lands in bits 8-15 of word 3, so domain 24 turns 0xCC210000 into
  // 0xCC211800; the blockers match no domain and pass null.
  std::array<Filter, 6> filters = {{
      {kFilterOffset, detail::slotWords(kDelayReqFilter[vlan], &domain), "PTP: loading filter failed"},
      {kSequenceIdFilterOffset, detail::slotWords(kSequenceIdFilter[vlan], &domain),
       "PTP: loading sequence id reflector filter failed"},
      {kKeepAliveFilterOffset, detail::slotWords(kKeepAliveFilter[vlan], &domain),
       "PTP: loading keep-alive reflector filter failed"},
      {kReflectorFilterOffset, detail::slotWords(kReflectorFilter[vlan], &domain),
       "PTP: loading reflector filter failed"},
      {kUdpBlockerOffset, detail::slotWords(kUdpBlocker, nullptr), "PTP: loading UDP blocker filter failed"},
      {kUdpVlanBlockerOffset, detail::slotWords(kUdpVlanBlocker, nullptr),
       "PTP: loading UDP vlan blocker filter failed"},
  }};
  // With Announce -3 and Sync-Delay -6 there are 8 requests per Announce, so the mask is 7 and
  // word 4 becomes 0xB0AE0007. The keep-alive value depends on the Sync-Delay interval alone: -6
  // gives 2046 (0x7FE).
  filters[1].words[kRateWord] |= mask;
  filters[2].words[kRateWord] |= ptp2::keepAliveFilterValue(intervals.syncDelay);
  if (twoStep) {
    // Entries 1 to 3 are the reflector filters; the plain Delay_Req filter and the blockers do not
    // depend on the clock's step mode.
    for (std::size_t i = 1; i <= 3; ++i) {
      filters[i].words[kMatchWord] |= kTwoStepMatch;
    }
  }
  const std::uint32_t base = fpgaMap().filters.start;
  for (const Filter& f : filters) {
    // Stops at the first failed filter; those before it stay loaded.
    if (detail::writeFilterWords(base + f.offset, f.words, f.message) != 0) {
      return -1;
    }
  }
  return 0;
}

// The normal set goes to the function of the same name in the outer namespace, which needs the
// qualifier because this one hides it. Any other set value is handled as the reflector set.
std::int32_t protocolAddEntry(std::int32_t msgType, std::uint8_t set) {
  if (set == kNormalSet) {
    return ptpengine::protocolAddEntry(msgType);
  }
  const std::uint8_t vlan = fpgaIsVlanMode();
  ProtocolTable table;
  switch (msgType) {
    case kMsgAnnounce: {
      // No code means the intervals are out of range; the function then returns before it writes
      // the entry.
      const std::optional<std::uint16_t> code = reflectorAnnounceRateCode(engineReflectorIntervals());
      if (!code) {
        return -1;
      }
      table = kAnnounceEntry[vlan];
      // The table is a copy, so the constant keeps its empty rate field. Intervals -3 and -7 are 4
      // powers of two apart, which makes 0xDC0A into 0xDC4A.
      table.units[kAnnounceRateItem] |= *code;
      break;
    }
    case kMsgSync:
      table = kSyncEntry[vlan];
      break;
    case kMsgFollowUp:
      table = kFollowUpEntry[vlan];
      break;
    case kMsgDelayResp:
      table = kDelayRespEntry[vlan];
      break;
    default:
      logError("protocol adding entry failure incorrect msgType");
      return -1;
  }
  return detail::writeProtocolEntryAt(msgType, protocolEntryOffset(msgType, set), table);
}

// The normal set goes first. With intervals out of range its four entries are therefore already
// written when the reflector Announce entry fails.
std::int32_t loadProtocolRam() {
  for (std::uint8_t set : {kNormalSet, kReflectorSet}) {
    for (std::int32_t type : {kMsgAnnounce, kMsgSync, kMsgFollowUp, kMsgDelayResp}) {
      if (protocolAddEntry(type, set) != 0) {
        logError("loading protocol ram failed");
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace ipv6refl

// ---- The build ---------------------------------------------------------------------------------

std::uint32_t Ipv6ReflectorSetBuild::clientRamSlots() const { return ipv6refl::kClientRamSlots; }
// Client records begin behind the reserved record, so that slot is not given to a client.
std::uint32_t Ipv6ReflectorSetBuild::clientRecordsStart() const { return kReflectorRecordsStart; }
std::uint32_t Ipv6ReflectorSetBuild::hashRecordFixed() const { return kReflectorHashRecordFixed; }

std::int32_t Ipv6ReflectorSetBuild::buildClientRecord(const PacketEngineClient& client,
                                                      ClientRecordImage& image) const {
  Ipv6ReflectorBuild::buildClientRecord(client, image);
  // The 4 counts half-words: the MAC fills items 4 to 6, and the IPv6 address follows from item 7.
  // It comes after the base build so that it has the last word on those items.
  detail::putRecordBytes(image, 4, client.macAddress);  // also for a hybrid client
  return 0;
}

std::int32_t Ipv6ReflectorSetBuild::programClientHeader(std::uint8_t vlan) const {
  return ipv6refl::programClientHeader(vlan);
}
std::int32_t Ipv6ReflectorSetBuild::loadFilters() const { return ipv6refl::loadFilters(); }
std::int32_t Ipv6ReflectorSetBuild::loadProtocolRam() const { return ipv6refl::loadProtocolRam(); }

// Has to name the same two slots loadFilters fills, since blocking UDP works by setting word 0 at
// these offsets.
std::array<std::uint32_t, 2> Ipv6ReflectorSetBuild::udpBlockerOffsets() const {
  return {ipv6refl::kUdpBlockerOffset, ipv6refl::kUdpVlanBlockerOffset};
}

TemplateSource Ipv6ReflectorSetBuild::templateSource() const { return TemplateSource::kPtpInterface; }

std::int32_t Ipv6ReflectorSetBuild::initTemplates(const TemplateValues& values) const {
  if (templatesRamInit(*this, values) != 0) {
    return -1;
  }
  // Set once the template image exists, so that the Announce templates of both sets carry the
  // reflector's interval; -3 appears in the frame as 0xFD.
  setAnnounceTemplateInterval(engineReflectorIntervals().announce);
  return 0;
}

std::int32_t Ipv6ReflectorSetBuild::loadTemplates(const TemplateValues& values) const {
  // Held until return, so all eight template writes happen under one lock.
  detail::CommandLock lock;
  for (std::uint8_t set : {kNormalSet, kReflectorSet}) {
    if (writeAnnounceTemplate(values, set) != 0 || writeSyncTemplate(values, set) != 0 ||
        writeFollowUpTemplate(values, set) != 0 || writeDelayRespTemplate(values, set) != 0) {
      plat::log_msg(LOG_ERR, "loading templates failed");
      return -1;
    }
  }
  return 0;
}

std::int32_t Ipv6ReflectorSetBuild::updateTemplate(std::int32_t switchMode, const TemplateValues& values) const {
  // Passes loadTemplates as the writing step, so an update rewrites the reflector set together
  // with the normal one.
  return ptpengine::updateTemplate(switchMode, values, [this, &values] { return loadTemplates(values); });
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const Ipv6ReflectorSetBuild& ipv6ReflectorSetBuild() {
  static const Ipv6ReflectorSetBuild build;
  return build;
}

}  // namespace ptpengine
