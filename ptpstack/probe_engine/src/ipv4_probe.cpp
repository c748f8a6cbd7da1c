#include "probeengine/ipv4_probe.h"

#include <syslog.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/codec.h"
#include "platform/log.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/ipv4_build.h"
#include "ptpengine/packing.h"
#include "ptpengine/templates.h"
#include "svc/inet_checksum.h"

namespace probeengine {
namespace {

void logError(const char* message) { plat::log_msg(LOG_ERR, "%s", message); }

// ---- Field-descriptor header -------------------------------------------------------------------
// Entries 11 and 15 of the IPv4 header place the flagField and the control word of the message
// type in bits 11-15 (messageType + 1); here they are those of the Delay_Req.
constexpr std::size_t kDelayReqFlagsEntry = 11;
constexpr std::size_t kDelayReqControlEntry = 15;
constexpr std::uint16_t kEntryTypeMask = 0xF800;
constexpr std::uint16_t kEntryTypeShift = 11;

// ---- Filter program ----------------------------------------------------------------------------
constexpr std::size_t kFilterWords = 32;
constexpr std::size_t kDomainWord = 3;
constexpr std::uint32_t kDomainShift = 8;
constexpr std::size_t kCaptureFirstWord = 16;
constexpr std::size_t kCaptureCount = 6;
// Words 0-3 ([vlan]): enabled, UDP destination port 319, Delay_Req of versionPTP 2, domain.
constexpr std::array<std::array<std::uint32_t, 4>, 2> kFilterHead = {{
    {0x80000000, 0x0F12013F, 0x05150102, 0xCC170000},
    {0x80000000, 0x0F14013F, 0x05170102, 0xCC190000},
}};
// The first captured half-word ([vlan]; sourcePortIdentity and sequenceId follow one a word).
constexpr std::uint32_t kCaptureFirst[2] = {0x001F0000, 0x00210000};
constexpr std::uint32_t kCaptureStep = 0x00010000;

// ---- Client record ----------------------------------------------------------------------------
constexpr std::uint16_t kRecordValidUnit = 0x8000;
constexpr std::uint16_t kFlagsMask = 0xFF00;
constexpr std::uint16_t kFollowUpFlagsMask = 0xFD00;

// ---- Delay_Req template -----------------------------------------------------------------------
constexpr std::size_t kTagBytes = 4;
constexpr std::size_t kSourceMac = 6;
constexpr std::size_t kEtherTypeAt = 12;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
// Offsets of the untagged frame from the EtherType on; ipAt() moves them behind a tag.
constexpr std::size_t kIp = 14;
constexpr std::uint8_t kIpVersionLength = 0x45;
constexpr std::size_t kTos = 15;
constexpr std::size_t kTotalLength = 16;
constexpr std::size_t kFragment = 20;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::size_t kTtl = 22;
constexpr std::uint8_t kTtlValue = 64;
constexpr std::size_t kProtocol = 23;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::size_t kHeaderChecksum = 24;
constexpr std::size_t kUdpSourcePort = 34;
constexpr std::size_t kUdpDestinationPort = 36;
constexpr std::uint16_t kEventPort = 319;
constexpr std::size_t kUdpLength = 38;
constexpr std::size_t kPtp = 42;
constexpr std::uint8_t kDelayReqType = 0x01;
constexpr std::uint8_t kVersionPtp = 0x02;
constexpr std::size_t kPtpLength = 2;
constexpr std::uint16_t kDelayReqLength = 44;
constexpr std::size_t kPtpDomain = 4;
constexpr std::size_t kPtpFlags = 6;
constexpr std::size_t kPtpIdentity = 20;
constexpr std::size_t kPtpPort = 28;
constexpr std::uint16_t kOwnPortNumber = 1;
constexpr std::uint16_t kIpHeaderBytes = 20;
constexpr std::uint16_t kEthernetHeaderBytes = 14;

std::size_t ipAt(std::uint8_t vlan, std::size_t offset) { return offset + (vlan != 0 ? kTagBytes : 0); }
std::size_t ptpAt(std::uint8_t vlan, std::size_t field) { return ipAt(vlan, kPtp) + field; }
std::uint8_t vlanIndex(std::uint8_t vlan) { return vlan != 0 ? 1 : 0; }

}  // namespace

Ipv4ProbeBuild::Ipv4ProbeBuild(Ipv4ProbeSources sources)
    : sources_(std::move(sources)),
      base_(L2ProbeSources{
          .vlanMode = sources_.vlanMode,
          .macAddress = sources_.macAddress,
          .clockIdentity = sources_.clockIdentity,
          .domainNumber = sources_.domainNumber,
      }) {
  initDelayReqTemplate();
}

bool Ipv4ProbeBuild::padded() const {
  const bool multicast = sources_.multicastMode && sources_.multicastMode();
  return !multicast && sources_.paddedFrames && sources_.paddedFrames();
}

std::uint16_t Ipv4ProbeBuild::flagsOfMode() const {
  const bool multicast = sources_.multicastMode && sources_.multicastMode();
  return multicast ? 0 : kIpv4UnicastFlag;
}

// ---- Header and filters ------------------------------------------------------------------------

std::array<std::uint16_t, 16> Ipv4ProbeBuild::clientHeaderEntries(std::uint8_t vlan) {
  std::array<std::uint16_t, 16> e = ptpengine::ipv4::clientHeaderEntries(vlan);
  constexpr auto delayReq = static_cast<std::uint16_t>((kMsgDelayReq + 1) << kEntryTypeShift);
  for (std::size_t k : {kDelayReqFlagsEntry, kDelayReqControlEntry}) {
    e[k] = static_cast<std::uint16_t>((e[k] & ~kEntryTypeMask) | delayReq);
  }
  return e;
}

std::int32_t Ipv4ProbeBuild::programClientHeader(std::uint8_t vlanMode) {
  const auto entries = clientHeaderEntries(vlanMode);
  std::array<std::uint32_t, 8> words{};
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

std::array<std::uint32_t, 32> Ipv4ProbeBuild::filterProgram(std::uint8_t vlan, std::uint8_t domain) {
  const std::uint8_t v = vlanIndex(vlan);
  std::array<std::uint32_t, kFilterWords> p{};
  std::copy(kFilterHead[v].begin(), kFilterHead[v].end(), p.begin());
  p[kDomainWord] |= std::uint32_t{domain} << kDomainShift;
  for (std::size_t k = 0; k < kCaptureCount; ++k) {
    p[kCaptureFirstWord + k] = kCaptureFirst[v] + static_cast<std::uint32_t>(k) * kCaptureStep;
  }
  return p;
}

std::int32_t Ipv4ProbeBuild::loadFilters() {
  const std::uint8_t domain = sources_.domainNumber ? sources_.domainNumber() : 0;
  const auto program = filterProgram(base_.fpgaIsVlanMode(), domain);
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

ptpengine::ClientRecord40 Ipv4ProbeBuild::buildProbeClientRecord(const GrandmasterEngineRecord& gm) const {
  using namespace ptpengine;
  ClientRecord40 r{};
  r[kRecord40Valid] = kRecordValidUnit;
  for (std::size_t i = 0; i < 3; ++i) {
    r[kRecord40Mac + i] = unitOfBytes(gm.mac[2 * i], gm.mac[2 * i + 1]);
  }
  r[kRecord40VlanTag] = gm.vlanTag;
  const std::uint32_t own = sources_.ownAddress ? parseIpv4Address(sources_.ownAddress().c_str()) : 0;
  r[kRecord40OwnAddress] = static_cast<std::uint16_t>(own >> 16);
  r[kRecord40OwnAddress + 1] = static_cast<std::uint16_t>(own);
  r[kRecord40ClientAddress] = static_cast<std::uint16_t>(gm.ipv4Address >> 16);
  r[kRecord40ClientAddress + 1] = static_cast<std::uint16_t>(gm.ipv4Address);
  const std::uint16_t f = flagsOfMode();
  r[kRecord40AnnounceFlags] = f & kFlagsMask;
  r[kRecord40SyncFlags] = f & kFlagsMask;
  r[kRecord40FollowUpFlags] = f & kFollowUpFlagsMask;
  r[kRecord40DelayRespFlags] = f & kFlagsMask;  // the Delay_Req's here
  r[kRecord40AnnounceControl] = L2ProbeBuild::getMsgControlWord(gm, kMsgAnnounce);
  r[kRecord40SyncControl] = L2ProbeBuild::getMsgControlWord(gm, kMsgSync);
  r[kRecord40FollowUpControl] = L2ProbeBuild::getMsgControlWord(gm, kMsgFollowUp);
  r[kRecord40DelayRespControl] = L2ProbeBuild::getMsgControlWord(gm, kMsgDelayReq);
  return r;
}

std::int32_t Ipv4ProbeBuild::programClient(GrandmasterEngineRecord& gm, std::int32_t msgType,
                                           std::uint8_t forceMacUpdate) {
  using namespace ptpengine;
  if (msgType != kMsgDelayReq) {
    return -1;  // the engine sends the probe's Delay_Req only
  }
  if (gm.clientRamOffset != 0) {
    ClientRecord40 r{};
    if (readClientRecord40(gm.clientRamOffset, r) != 0) {
      return -1;
    }
    r[kRecord40DelayRespFlags] = flagsOfMode() & kFlagsMask;
    r[kRecord40DelayRespControl] = L2ProbeBuild::getMsgControlWord(gm, kMsgDelayReq);
    if (forceMacUpdate != 0) {
      const ClientRecord40 fresh = buildProbeClientRecord(gm);
      std::copy_n(fresh.begin() + kRecord40Mac, 4, r.begin() + kRecord40Mac);  // MAC and VLAN tag
    }
    if (writeClientRecord40(gm.clientRamOffset, r) != 0) {
      return -1;
    }
  } else {
    const std::int32_t offset = getAvailableClientAddress(kClientRecord40Bytes);
    if (offset < 0) {
      logError("client address failure");
      return -1;
    }
    std::array<std::uint32_t, kClientRecord40Bytes / 4> words{};
    packUnits(buildProbeClientRecord(gm), words);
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
  if (gm.schedulerOffset != 0) {
    // An existing entry only follows a changed Delay_Req interval.
    std::int8_t interval = 0;
    if (schGetInterval(gm.schedulerOffset, &interval) == 0 && interval == gm.logDelayRespInterval) {
      return 0;
    }
    return updateOutboundClient(PacketEngineClient{}, gm.schedulerOffset, msgType, gm.logDelayRespInterval);
  }
  const std::int32_t found = getSchAvailableAddr();
  if (found < 0) {
    logError("scheduler address failure");
    return -1;
  }
  const auto entry = static_cast<std::uint32_t>(found);
  schMarkEntry(entry, true);
  if (base_.schedulerAddEntry(gm, msgType, entry, gm.clientRamOffset) != 0) {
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

void Ipv4ProbeBuild::initDelayReqTemplate() {
  const std::array<std::uint8_t, 6> mac = sources_.macAddress ? sources_.macAddress() : std::array<std::uint8_t, 6>{};
  const std::array<std::uint8_t, 8> id =
      sources_.clockIdentity ? sources_.clockIdentity() : std::array<std::uint8_t, 8>{};
  const std::uint8_t domain = sources_.domainNumber ? sources_.domainNumber() : 0;
  const std::uint8_t dscp = sources_.dscp ? sources_.dscp() : 0;
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    std::vector<std::uint8_t>& b = delayReq_[vlan];
    b.assign(2u * kIpv4DelayReqTemplateUnits[vlan], 0);
    std::copy(mac.begin(), mac.end(), b.begin() + kSourceMac);
    if (vlan != 0) {
      plat::put_be16(&b[kEtherTypeAt], kEtherVlan);
    }
    plat::put_be16(&b[ipAt(vlan, kEtherTypeAt)], kEtherIpv4);
    b[ipAt(vlan, kIp)] = kIpVersionLength;
    b[ipAt(vlan, kTos)] = dscp;
    plat::put_be16(&b[ipAt(vlan, kFragment)], kDontFragment);
    b[ipAt(vlan, kTtl)] = kTtlValue;
    b[ipAt(vlan, kProtocol)] = kProtocolUdp;
    plat::put_be16(&b[ipAt(vlan, kUdpSourcePort)], kEventPort);
    plat::put_be16(&b[ipAt(vlan, kUdpDestinationPort)], kEventPort);
    b[ptpAt(vlan, 0)] = kDelayReqType;
    b[ptpAt(vlan, 1)] = kVersionPtp;
    plat::put_be16(&b[ptpAt(vlan, kPtpLength)], kDelayReqLength);
    b[ptpAt(vlan, kPtpDomain)] = domain;
    plat::put_be16(&b[ptpAt(vlan, kPtpFlags)], 0);
    std::copy(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(ptpAt(vlan, kPtpIdentity)));
    plat::put_be16(&b[ptpAt(vlan, kPtpPort)], kOwnPortNumber);
  }
}

void Ipv4ProbeBuild::refreshDelayReqTemplate() {
  const std::uint8_t vlan = base_.fpgaIsVlanMode();
  std::vector<std::uint8_t>& b = delayReq_[vlan];
  b[ipAt(vlan, kTos)] = sources_.dscp ? sources_.dscp() : 0;
  plat::put_be16(&b[ptpAt(vlan, kPtpFlags)], 0);
}

void Ipv4ProbeBuild::finishDelayReq(std::uint8_t vlan, std::array<std::uint16_t, 8>* metadata) {
  const std::uint8_t v = vlanIndex(vlan);
  std::vector<std::uint8_t>& b = delayReq_[v];
  const std::uint16_t frame = kIpv4DelayReqFrameBytes[v];
  const bool pad = padded();
  const std::uint16_t stated = pad ? kIpv4PaddedFrameBytes : frame;
  const auto total = static_cast<std::uint16_t>(stated - kEthernetHeaderBytes - (v != 0 ? kTagBytes : 0));
  const auto udpLength = static_cast<std::uint16_t>(total - kIpHeaderBytes);
  plat::put_be16(&b[ipAt(v, kTotalLength)], total);
  plat::put_be16(&b[ipAt(v, kUdpLength)], udpLength);

  *metadata = {};
  (*metadata)[0] = kIpv4DelayReqMetadata[v];
  (*metadata)[2] = stated;
  if (pad) {
    std::copy(kIpv4PaddedMetadata.begin(), kIpv4PaddedMetadata.end(), metadata->begin() + 3);
  }
  // From the TTL byte on, with the TTL 0 and the UDP length in the header checksum, the frame
  // sums as the UDP pseudo-header (the addresses are the engine's), the UDP header and the message.
  const std::size_t ttl = ipAt(v, kTtl);
  b[ttl] = 0;
  plat::put_be16(&b[ipAt(v, kHeaderChecksum)], udpLength);
  (*metadata)[1] = svc::inetChecksum(std::span<const std::uint8_t>(b.data() + ttl, frame - ttl));
  plat::put_be16(&b[ipAt(v, kHeaderChecksum)], 0);
  b[ttl] = kTtlValue;
}

std::array<std::uint16_t, 8> Ipv4ProbeBuild::delayReqMetadata(std::uint8_t vlan) {
  std::array<std::uint16_t, 8> metadata{};
  finishDelayReq(vlan, &metadata);
  return metadata;
}

std::vector<std::uint8_t> Ipv4ProbeBuild::delayReqTemplate(std::uint8_t vlan) {
  std::array<std::uint16_t, 8> metadata{};
  finishDelayReq(vlan, &metadata);
  return delayReq_[vlanIndex(vlan)];
}

std::int32_t Ipv4ProbeBuild::writeDelayReqTemplate() {
  const std::uint8_t vlan = base_.fpgaIsVlanMode();
  std::array<std::uint16_t, ptpengine::kTemplateMetadataUnits> metadata{};
  finishDelayReq(vlan, &metadata);
  std::uint32_t address = 0;
  if (inactiveTemplatePage(&address) != 0) {
    return -1;
  }
  const std::vector<std::uint8_t>& b = delayReq_[vlan];
  std::vector<std::uint16_t> units(b.size() / 2);
  for (std::size_t u = 0; u < units.size(); ++u) {
    units[u] = ptpengine::unitOfBytes(b[2 * u], b[2 * u + 1]);
  }
  if (ptpengine::writeTemplate(address, metadata, units) != 0) {
    plat::log_msg(LOG_ERR, "writing delay template to Addr: 0x%X failed", address);
    return -1;
  }
  return 0;
}

std::int32_t Ipv4ProbeBuild::initTemplates() {
  initDelayReqTemplate();
  return 0;
}

std::int32_t Ipv4ProbeBuild::loadTemplates() {
  if (writeDelayReqTemplate() != 0) {
    logError("loading templates failed");
    return -1;
  }
  return 0;
}

std::int32_t Ipv4ProbeBuild::updateTemplate(std::int32_t kind) {
  // The load into the inactive page and the switch to it belong together.
  ptpengine::CommandRegisterLock lock;
  refreshDelayReqTemplate();
  if (loadTemplates() != 0 || ptpengine::fpgaSwitchActivePageCommand(kind) != 0) {
    logError("updating template failed");
    return -1;
  }
  return 0;
}

}  // namespace probeengine
