/*
 * Prepares the engine for an IP probe: client header, packet filters, client records with their
 * scheduler entries, and the Delay_Req template. A layout table supplies offsets and filter words,
 * while the derived class supplies header entries, address bytes, flags and the family's own bytes
 * of the image. Data is put together in memory as 16-bit units or frame bytes, then written to
 * engine registers or to the inactive template page. The images in delayReq_ must be initialised
 * before they are refreshed, finished or loaded, and the page switch follows only a successful
 * load.
 */
#include "probeengine/ip_probe.h"

#include <syslog.h>

#include <algorithm>

#include "platform/codec.h"
#include "platform/log.h"
#include "probe_detail.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/client_record40.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"
#include "ptpengine/templates.h"

namespace probeengine {
namespace {

using namespace detail;

constexpr std::uint16_t kRecordValidUnit = 0x8000;
// Packing puts the first unit of a pair into the low half of a word, so 0x8000 in unit 1 makes
// word 0 equal 0x80000000.
constexpr std::size_t kRecordValid = 1;
constexpr std::uint16_t kFlagsMask = 0xFF00;
// Unlike kFlagsMask this also clears 0x0200, the twoStepFlag of a PTP flagField. The unicastFlag,
// 0x0400, passes both masks.
constexpr std::uint16_t kFollowUpFlagsMask = 0xFD00;
// Units of the four messages in the flags and control runs of the record.
constexpr std::size_t kAnnounceAt = 0;
constexpr std::size_t kSyncAt = 1;
constexpr std::size_t kFollowUpAt = 2;
constexpr std::size_t kDelayReqAt = 3;

constexpr std::size_t kDomainWord = 3;
constexpr std::uint32_t kDomainShift = 8;
constexpr std::size_t kCaptureFirstWord = 16;
constexpr std::size_t kCaptureCount = 6;
// Adds 1 to the upper half-word: a first capture of 0x001F0000 in word 16 leads to 0x00240000 in
// word 21.
constexpr std::uint32_t kCaptureStep = 0x00010000;

// ---- Delay_Req image ---------------------------------------------------------------------------
constexpr std::size_t kUdpSourcePort = 0;
constexpr std::size_t kUdpDestinationPort = 2;
constexpr std::uint16_t kEventPort = 319;
constexpr std::size_t kUdpHeaderBytes = 8;

}  // namespace

// The Delay_Req images are still empty after this constructor. The derived constructor has to call
// initDelayReqTemplate(), because a virtual call made here would not reach its override.
IpProbeBuild::IpProbeBuild(const IpProbeLayout& layout, const L2ProbeSources& common)
    : common_(common), base_(common), layout_(layout) {}

// ---- Header and filters ------------------------------------------------------------------------

std::int32_t IpProbeBuild::programClientHeader(std::uint8_t vlanMode) {
  // Two units share a word, so the 16 entries of the IPv4 header fill 8 registers. A failed write
  // ends the loop and leaves the words before it in the engine.
  const std::vector<std::uint16_t> entries = clientHeaderUnits(vlanMode);
  std::vector<std::uint32_t> words(ptpengine::wordsForUnits(entries.size()));
  ptpengine::packUnits(entries, words);
  const std::uint32_t start = fpgaMap().clientRam.start;
  for (std::uint32_t w = 0; w < words.size(); ++w) {
    if (ptpengine::writeReg(start + 4 * w, words[w]) != 0) {
      logError("reg write failed on programming client header");
      return -1;
    }
  }
  return 0;
}

std::array<std::uint32_t, 32> IpProbeBuild::filterProgram(std::uint8_t vlan, std::uint8_t domain) const {
  const std::uint8_t v = vlanIndex(vlan);
  // A fresh copy of the table each time, so no earlier domain stays in word 3.
  std::array<std::uint32_t, 32> p{};
  std::copy(layout_.filterHead[v].begin(), layout_.filterHead[v].end(), p.begin());
  // The OR relies on bits 8-15 being zero in the table's word 3: domain 24 (0x18) then turns
  // 0xCC170000 into 0xCC171800.
  p[kDomainWord] |= std::uint32_t{domain} << kDomainShift;
  for (std::size_t k = 0; k < kCaptureCount; ++k) {
    p[kCaptureFirstWord + k] = layout_.captureFirst[v] + static_cast<std::uint32_t>(k) * kCaptureStep;
  }
  return p;
}

// Writes all 32 words, including the zero ones, so a completed load leaves nothing of an earlier
// program behind. Without a domain source the filter is built for domain 0.
std::int32_t IpProbeBuild::loadFilters() {
  const std::uint8_t domain = common_.domainNumber ? common_.domainNumber() : 0;
  const auto program = filterProgram(fpgaIsVlanMode(), domain);
  const std::uint32_t start = fpgaMap().filters.start;
  for (std::uint32_t w = 0; w < program.size(); ++w) {
    if (ptpengine::writeReg(start + 4 * w, program[w]) != 0) {
      logError("loading filter failed");
      return -1;
    }
  }
  return 0;
}

// ---- Client record -----------------------------------------------------------------------------

std::vector<std::uint16_t> IpProbeBuild::buildProbeClientRecord(const GrandmasterEngineRecord& gm) const {
  // Units not set below stay zero. A 40-byte record has 20 units.
  std::vector<std::uint16_t> r(layout_.recordBytes / 2, 0);
  r[kRecordValid] = kRecordValidUnit;
  for (std::size_t i = 0; i < 3; ++i) {
    r[kIpProbeRecordMac + i] = ptpengine::unitOfBytes(gm.mac[2 * i], gm.mac[2 * i + 1]);
  }
  r[kIpProbeRecordVlanTag] = gm.vlanTag;
  const auto putAddress = [&](std::size_t unit, const std::vector<std::uint8_t>& a) {
    // Stops at the layout's address size or at the last full byte pair, whichever comes first, so
    // a short address leaves zero units and cannot run into the next field.
    for (std::size_t k = 0; k < layout_.addressUnits && 2 * k + 1 < a.size(); ++k) {
      r[unit + k] = ptpengine::unitOfBytes(a[2 * k], a[2 * k + 1]);
    }
  };
  putAddress(kIpProbeRecordOwnAddress, ownAddressBytes());
  // The grandmaster's address follows the probe's own directly, so its place depends on the
  // address size: two units further on for IPv4.
  putAddress(kIpProbeRecordOwnAddress + layout_.addressUnits, grandmasterAddressBytes(gm));
  const std::uint16_t f = flagsOfMode();
  r[layout_.flagsUnit + kAnnounceAt] = f & kFlagsMask;
  r[layout_.flagsUnit + kSyncAt] = f & kFlagsMask;
  r[layout_.flagsUnit + kFollowUpAt] = f & kFollowUpFlagsMask;
  r[layout_.flagsUnit + kDelayReqAt] = f & kFlagsMask;
  r[layout_.controlUnit + kAnnounceAt] = L2ProbeBuild::getMsgControlWord(gm, kMsgAnnounce);
  r[layout_.controlUnit + kSyncAt] = L2ProbeBuild::getMsgControlWord(gm, kMsgSync);
  r[layout_.controlUnit + kFollowUpAt] = L2ProbeBuild::getMsgControlWord(gm, kMsgFollowUp);
  r[layout_.controlUnit + kDelayReqAt] = L2ProbeBuild::getMsgControlWord(gm, kMsgDelayReq);
  return r;
}

std::int32_t IpProbeBuild::readClientRecord(const GrandmasterEngineRecord& gm, std::vector<std::uint16_t>& units) {
  units.assign(layout_.recordBytes / 2, 0);
  return ptpengine::readClientRecordUnits(gm.clientRamOffset, units);
}

std::int32_t IpProbeBuild::writeClientRecord(const GrandmasterEngineRecord& gm,
                                             const std::vector<std::uint16_t>& units) {
  return ptpengine::writeClientRecordUnits(gm.clientRamOffset, units);
}

// Reads the whole record, replaces the three MAC units and writes it back, which keeps the
// addresses, flags and control words as the engine held them.
std::int32_t IpProbeBuild::updateClientMac(const GrandmasterEngineRecord& gm) {
  std::vector<std::uint16_t> r;
  if (readClientRecord(gm, r) != 0) {
    return -1;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    r[kIpProbeRecordMac + i] = ptpengine::unitOfBytes(gm.mac[2 * i], gm.mac[2 * i + 1]);
  }
  if (writeClientRecord(gm, r) != 0) {
    logError("update client mac failed");
    return -1;
  }
  return 0;
}

// Passes in this class's own MAC update, so that the shared check rewrites the MAC at the offsets
// of the IP record.
std::int32_t IpProbeBuild::checkClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) {
  return L2ProbeBuild::checkClientWith(gm, msgType, forceMacUpdate, [&] { return updateClientMac(gm); });
}

// Creates or updates the grandmaster's record, then makes sure it has a scheduler entry. An offset
// of 0 in gm means "none yet", for the record as well as for the entry. gm receives each offset
// only once that part has been written, so after a failed record write a later call starts with a
// new allocation.
std::int32_t IpProbeBuild::programClient(GrandmasterEngineRecord& gm, std::int32_t msgType,
                                         std::uint8_t forceMacUpdate) {
  using namespace ptpengine;
  if (msgType != kMsgDelayReq) {
    return -1;  // the engine sends the probe's Delay_Req only
  }
  if (gm.clientRamOffset != 0) {
    std::vector<std::uint16_t> r;
    if (readClientRecord(gm, r) != 0) {
      return -1;
    }
    // Only the Delay_Req's units are renewed; those of the other three messages stay as read. This
    // picks up a changed unicast mode without a new record.
    r[layout_.flagsUnit + kDelayReqAt] = flagsOfMode() & kFlagsMask;
    r[layout_.controlUnit + kDelayReqAt] = L2ProbeBuild::getMsgControlWord(gm, kMsgDelayReq);
    if (writeClientRecord(gm, r) != 0) {
      return -1;
    }
    if (gm.schedulerOffset != 0) {
      return checkClient(gm, msgType, forceMacUpdate);
    }
    if (forceMacUpdate != 0 && updateClientMac(gm) != 0) {
      return -1;
    }
  } else {
    const std::int32_t offset = getAvailableClientAddress(layout_.recordBytes);
    if (offset < 0) {
      logError("client address failure");
      return -1;
    }
    const std::vector<std::uint16_t> r = buildProbeClientRecord(gm);
    std::vector<std::uint32_t> words(layout_.recordBytes / 4);
    packUnits(r, words);
    const std::uint32_t start = fpgaMap().clientRam.start + static_cast<std::uint32_t>(offset);
    for (std::uint32_t i = 0; i < words.size(); ++i) {
      if (writeReg(start + 4 * i, words[i]) != 0) {
        logError("reg write failed on outbound client write");
        (void)updateClientValidBit(static_cast<std::uint32_t>(offset), 0);
        return -1;
      }
    }
    gm.clientRamOffset = static_cast<std::uint32_t>(offset);
  }
  // Only a record built just above can get here with a scheduler entry. It already holds the
  // current MAC, hence the 0 for the forced update.
  if (gm.schedulerOffset != 0) {
    return checkClient(gm, msgType, 0);
  }
  const std::int32_t found = getSchAvailableAddr();
  if (found < 0) {
    logError("scheduler address failure");
    return -1;
  }
  const auto entry = static_cast<std::uint32_t>(found);
  // The entry is marked as taken before it is filled and given back if filling fails. Its valid
  // bit comes last, after the contents are complete.
  schMarkEntry(entry, true);
  if (schedulerAddEntry(gm, msgType, entry) != 0) {
    logError("creating new scheduler entry failed");
    schMarkEntry(entry, false);
    return -1;
  }
  gm.schedulerOffset = entry;
  if (schUpdateValidBit(entry, 1) != 0) {
    logError("enabling new scheduler entry failed");
    return -1;  // the grandmaster keeps the entry: its removal gives it back
  }
  return 0;
}

// ---- Delay_Req template ------------------------------------------------------------------------

std::vector<std::uint8_t> IpProbeBuild::delayReqImage(std::uint8_t vlan, std::size_t bytes) const {
  const std::array<std::uint8_t, 6> mac = common_.macAddress ? common_.macAddress() : std::array<std::uint8_t, 6>{};
  const std::array<std::uint8_t, 8> id =
      common_.clockIdentity ? common_.clockIdentity() : std::array<std::uint8_t, 8>{};
  const std::uint8_t domain = common_.domainNumber ? common_.domainNumber() : 0;
  std::vector<std::uint8_t> b(bytes, 0);
  std::copy(mac.begin(), mac.end(), b.begin() + kSourceMac);
  // With a tag, 0x8100 takes the usual EtherType place and the IP EtherType moves four bytes back;
  // the tag's own two bytes stay zero.
  if (vlan != 0) {
    plat::put_be16(&b[kFrameEtherType], kEtherVlan);
  }
  plat::put_be16(&b[frameAt(vlan, kFrameEtherType)], layout_.etherType);
  const std::size_t udp = frameAt(vlan, layout_.udp);
  plat::put_be16(&b[udp + kUdpSourcePort], kEventPort);
  plat::put_be16(&b[udp + kUdpDestinationPort], kEventPort);
  const std::size_t ptp = udp + kUdpHeaderBytes;
  b[ptp] = kDelayReqType;
  b[ptp + 1] = kVersionPtp;
  plat::put_be16(&b[ptp + kPtpLength], kDelayReqLength);
  b[ptp + kPtpDomain] = domain;
  plat::put_be16(&b[ptp + kPtpFlags], 0);
  std::copy(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(ptp + kPtpIdentity));
  plat::put_be16(&b[ptp + kPtpPort], kOwnPortNumber);
  return b;
}

// Takes the image as big-endian byte pairs, so its size should be even: a last odd byte would be
// dropped. The metadata must hold at least kTemplateMetadataUnits units.
std::int32_t IpProbeBuild::writeDelayReqImage(std::span<const std::uint16_t> metadata,
                                              std::span<const std::uint8_t> image) {
  std::uint32_t address = 0;
  if (inactiveTemplatePage(&address) != 0) {
    return -1;
  }
  std::vector<std::uint16_t> units(image.size() / 2);
  for (std::size_t u = 0; u < units.size(); ++u) {
    units[u] = ptpengine::unitOfBytes(image[2 * u], image[2 * u + 1]);
  }
  if (ptpengine::writeTemplate(address, metadata.first<ptpengine::kTemplateMetadataUnits>(), units) != 0) {
    plat::log_msg(LOG_ERR, "writing delay template to Addr: 0x%X failed", address);
    return -1;
  }
  return 0;
}

std::int32_t IpProbeBuild::initTemplates() {
  initDelayReqTemplate();
  return 0;
}

std::int32_t IpProbeBuild::loadTemplates() {
  if (writeDelayReqTemplate() != 0) {
    logError("loading templates failed");
    return -1;
  }
  return 0;
}

std::int32_t IpProbeBuild::updateTemplate(std::int32_t kind) {
  // The load into the inactive page and the switch to it belong together.
  ptpengine::CommandRegisterLock lock;
  refreshDelayReqTemplate();
  // The switch is skipped when the load fails, so the engine stays on the page it was using.
  if (loadTemplates() != 0 || ptpengine::fpgaSwitchActivePageCommand(kind) != 0) {
    logError("updating template failed");
    return -1;
  }
  return 0;
}

// Not a plain getter: finishDelayReq() also writes the current lengths into the stored image.
std::array<std::uint16_t, 8> IpProbeBuild::delayReqMetadata(std::uint8_t vlan) {
  std::array<std::uint16_t, 8> metadata{};
  finishDelayReq(vlan, &metadata);
  return metadata;
}

std::vector<std::uint8_t> IpProbeBuild::delayReqTemplate(std::uint8_t vlan) {
  std::array<std::uint16_t, 8> metadata{};
  finishDelayReq(vlan, &metadata);
  return delayReq_[vlanIndex(vlan)];
}

std::int32_t IpProbeBuild::writeDelayReqTemplate() {
  const std::uint8_t vlan = fpgaIsVlanMode();
  std::array<std::uint16_t, 8> metadata{};
  // Finishing right before the write makes lengths, checksum and metadata agree with the padding
  // setting of this moment. The image is then indexed by the mode itself, which must therefore be
  // 0 or 1.
  finishDelayReq(vlan, &metadata);
  return writeDelayReqImage(metadata, delayReq_[vlan]);
}

}  // namespace probeengine
