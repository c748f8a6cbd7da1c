// The UDP/IPv4 message templates: one Ethernet / (802.1Q) / IPv4 / UDP / PTP image per message,
// untagged and tagged, written into the inactive template page behind four metadata words that
// carry the frame flags, the partial UDP checksum and the frame length.
//
// The IPv4 grandmaster's engine fills the destination MAC and both addresses (and the tag) from
// the client record, computes the IPv4 header checksum, which the template leaves 0, and
// completes the UDP checksum from the partial sum: the template's sum over the UDP datagram and a
// pseudo-header whose addresses are 0. The IPv4 reflector's records carry only the destination:
// its images carry interface 1's address (in the partial sum too) and tag, the flagField of each
// message and the control fields, and are written a second time as the reflector set.
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "driver.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/ipv4_build.h"
#include "ptpengine/ipv4_reflector.h"
#include "ptpengine/packing.h"
#include "ptpengine/reflector_layout.h"
#include "ptpengine/templates.h"
#include "svc/inet_checksum.h"

namespace ptpengine::ipv4 {
namespace {

enum Msg : std::size_t { kDelayResp = 0, kAnnounce = 1, kSync = 2, kFollowUp = 3, kMsgCount = 4 };

// What differs between the four templates (lengths of the untagged frame).
struct TemplateSpec {
  std::uint32_t slot;         // byte offset in the page
  std::uint16_t messageBits;  // messageType + 1 in bits 10-14 of metadata half-word 0
  std::uint16_t frameLength;  // Ethernet frame without the tag
  std::uint16_t udpPort;      // source and destination
  std::uint8_t messageType;   // transportSpecific and messageType
  bool carriesDomain;         // the Delay_Resp takes the request's domain from the engine
  const char* writeFailure;   // with the slot address
};

constexpr TemplateSpec kSpecs[kMsgCount] = {
    {kTemplateSlotDelayResp, 0x2800, 96, 320, 0x09, false, "writing DelayResp template to Addr: 0x%X failed"},
    {kTemplateSlotAnnounce, 0x3000, 106, 320, 0x0B, true, "writing Announce template to Addr: 0x%X failed"},
    {kTemplateSlotSync, 0x0400, 86, 319, 0x00, true, "writing Sync template to Addr: 0x%X failed"},
    {kTemplateSlotFollowUp, 0x2400, 86, 320, 0x08, true, "writing followup template to Addr: 0x%X failed"},
};

constexpr std::size_t kVlanBytes = 4;
constexpr std::size_t kImageTailBytes = 4;
constexpr std::uint32_t kTemplateSlotBytes = 256;

// Untagged frame offsets.
constexpr std::size_t kSourceMac = 6;
constexpr std::size_t kEtherType = 12;
constexpr std::size_t kTagControl = 14;  // tagged frame
constexpr std::size_t kIpHeader = 14;    // version and header length, then the type of service
constexpr std::size_t kTotalLength = 16;
constexpr std::size_t kFragment = 20;
constexpr std::size_t kTtl = 22;
constexpr std::size_t kProtocol = 23;
constexpr std::size_t kHeaderChecksum = 24;
constexpr std::size_t kSourceAddress = 26;
constexpr std::size_t kUdp = 34;  // source port, destination port, length, checksum
constexpr std::size_t kUdpLength = 38;
constexpr std::size_t kPtp = 42;
constexpr std::size_t kDomain = 46;
constexpr std::size_t kFlagField = 48;
constexpr std::size_t kCorrection = 50;
constexpr std::size_t kClockIdentity = 62;
constexpr std::size_t kPortNumber = 70;
constexpr std::size_t kControl = 74;  // controlField, logMessageInterval
constexpr std::size_t kUtcOffset = 86;
constexpr std::size_t kPriority1 = 89;
constexpr std::size_t kClockClass = 90;
constexpr std::size_t kClockAccuracy = 91;
constexpr std::size_t kVariance = 92;
constexpr std::size_t kPriority2 = 94;
constexpr std::size_t kGrandmasterIdentity = 95;
constexpr std::size_t kTimeSource = 105;

constexpr std::uint16_t kIpHeaderBytes = 20;
constexpr std::uint16_t kUdpHeaderBytes = 8;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint8_t kUdpProtocol = 17;

// Metadata half-word 0: valid, fixed bits, the VLAN mode and the IP version of the frame.
constexpr std::uint16_t kMetadataValid = 0x8000;
constexpr std::uint16_t kMetadataFixed = 0x0200 | 0x0020;
constexpr std::uint16_t kMetadataVlan = 0x0100;

// The padded Sync: a full-size frame whose padding the engine adds (zeros), and the engine's
// values that go with it in metadata half-words 3-5.
constexpr std::uint16_t kPaddedFrameLength = 1514;
constexpr std::array<std::uint16_t, 3> kPaddedMetadata = {714, 80, 81};

using Image = detail::Ipv4TemplateImage;

detail::Ipv4TemplateState& state() { return detail::bound().ipv4Templates; }

bool rowOne() { return state().source == TemplateSource::kPtpInterface; }

constexpr std::int32_t kMessageTypes[kMsgCount] = {kMsgDelayResp, kMsgAnnounce, kMsgSync, kMsgFollowUp};

std::size_t at(std::uint8_t vlan, std::size_t offset) {
  return offset < kEtherType || vlan == 0 ? offset : offset + kVlanBytes;
}

std::size_t frameLength(Msg m, std::uint8_t vlan) { return kSpecs[m].frameLength + (vlan != 0 ? kVlanBytes : 0); }

// IPv4 total length and UDP length of a frame as its headers state them.
std::uint16_t totalLength(std::size_t frame, std::uint8_t vlan) {
  return static_cast<std::uint16_t>(frame - kIpHeader - (vlan != 0 ? kVlanBytes : 0));
}

// The zero and fixed fields of a template.
Image skeleton(Msg m, std::uint8_t vlan) {
  const TemplateSpec& t = kSpecs[m];
  Image img{};
  std::uint8_t* b = img.data();
  if (vlan != 0) {
    plat::put_be16(b + kEtherType, 0x8100);
  }
  plat::put_be16(b + at(vlan, kEtherType), 0x0800);
  b[at(vlan, kIpHeader)] = 0x45;
  const std::uint16_t total = static_cast<std::uint16_t>(t.frameLength - kIpHeader);
  plat::put_be16(b + at(vlan, kTotalLength), total);
  plat::put_be16(b + at(vlan, kFragment), kDontFragment);
  b[at(vlan, kProtocol)] = kUdpProtocol;
  plat::put_be16(b + at(vlan, kUdp), t.udpPort);
  plat::put_be16(b + at(vlan, kUdp + 2), t.udpPort);
  plat::put_be16(b + at(vlan, kUdpLength), static_cast<std::uint16_t>(total - kIpHeaderBytes));
  b[at(vlan, kPtp)] = t.messageType;
  b[at(vlan, kPtp + 1)] = 0x02;
  plat::put_be16(b + at(vlan, kPtp + 2), static_cast<std::uint16_t>(total - kIpHeaderBytes - kUdpHeaderBytes));
  plat::put_be16(b + at(vlan, kPortNumber), 1);
  return img;
}

Image& currentImage(Msg m, std::uint8_t vlan) {
  detail::Ipv4TemplateState& s = state();
  if (!s.built) {
    for (std::size_t k = 0; k < kMsgCount; ++k) {
      for (std::uint8_t v = 0; v < 2; ++v) {
        s.images[k][v] = skeleton(static_cast<Msg>(k), v);
      }
    }
    s.built = true;
  }
  return s.images[m][vlan];
}

// Per-client flags: only the Announce carries the low octet of the clock's flags, the client
// record fills the high octet of every message. Interface 1's templates carry both: the
// twoStepFlag (0x0200) in the Sync alone, the low octet in the Announce alone.
constexpr std::uint16_t kRowOneFlagMasks[kMsgCount] = {0xFD00, 0xFDFF, 0xFF00, 0xFD00};

void putFlags(std::uint8_t* b, std::uint8_t vlan, Msg m, std::uint16_t flags) {
  std::uint16_t value = m == kAnnounce ? static_cast<std::uint16_t>(flags & 0x00FF) : 0;
  if (rowOne()) {
    value = static_cast<std::uint16_t>(flags & kRowOneFlagMasks[m]);
  }
  plat::put_be16(b + at(vlan, kFlagField), value);
}

// Interface 1's controlField and logMessageInterval of the messages its records do not control
// (the Announce's come from the record).
constexpr std::uint16_t kRowOneControl[kMsgCount] = {0x037F, 0x0000, 0x007F, 0x027F};

// Interface 1's IPv4 address (0 when it has none) at the source address.
void putRowOneAddress(std::uint8_t* b, std::uint8_t vlan, const TemplateValues& v) {
  std::array<std::uint8_t, 4> address{};
  if (v.ptpAddress) {
    std::copy(v.ptpAddress->begin(), v.ptpAddress->begin() + 4, address.begin());
  }
  std::copy(address.begin(), address.end(), b + at(vlan, kSourceAddress));
}

// A correction in nanoseconds as a correctionField (nanoseconds << 16).
void putCorrection(std::uint8_t* b, std::uint8_t vlan, std::int32_t ns) {
  plat::put_be64(b + at(vlan, kCorrection), static_cast<std::uint64_t>(static_cast<std::int64_t>(ns)) << 16);
}

void putDaemonByte(std::uint8_t* at, const std::optional<std::uint8_t>& value) {
  if (value) {
    *at = *value;
  }
}

void putAnnounceValues(std::uint8_t* b, std::uint8_t vlan, const TemplateValues& v) {
  const TemplateClockValues& cv = v.clock;
  plat::put_be16(b + at(vlan, kUtcOffset), static_cast<std::uint16_t>(cv.currentUtcOffset));
  putDaemonByte(b + at(vlan, kPriority1), v.priority1);
  b[at(vlan, kClockClass)] = cv.clockClass;
  b[at(vlan, kClockAccuracy)] = cv.clockAccuracy;
  plat::put_be16(b + at(vlan, kVariance), cv.offsetScaledLogVariance);
  putDaemonByte(b + at(vlan, kPriority2), v.priority2);
  b[at(vlan, kTimeSource)] = cv.timeSource;
}

void initTemplate(Msg m, const TemplateValues& v) {
  detail::CommandLock lock;
  const std::uint8_t vlan = fpgaIsVlanMode();
  std::uint8_t* b = currentImage(m, vlan).data();
  const TemplateClockValues& cv = v.clock;
  std::copy(v.macAddress.begin(), v.macAddress.end(), b + kSourceMac);
  b[at(vlan, kIpHeader + 1)] = cv.dscp;
  if (kSpecs[m].carriesDomain) {
    putDaemonByte(b + at(vlan, kDomain), v.domain);
  }
  putFlags(b, vlan, m, cv.flagField);
  std::copy(cv.clockIdentity.begin(), cv.clockIdentity.end(), b + at(vlan, kClockIdentity));
  plat::put_be16(b + at(vlan, kPortNumber), 1);
  if (m == kAnnounce) {
    putAnnounceValues(b, vlan, v);
    std::copy(cv.clockIdentity.begin(), cv.clockIdentity.end(), b + at(vlan, kGrandmasterIdentity));
  }
  if (rowOne()) {
    putRowOneAddress(b, vlan, v);
    if (vlan != 0 && v.ptpVlan) {
      plat::put_be16(b + kTagControl,
                     static_cast<std::uint16_t>((v.ptpVlan->id & 0x1FFF) | ((v.ptpVlan->priority & 7) << 13)));
    }
    plat::put_be16(b + at(vlan, kControl), kRowOneControl[m]);
  }
}

void refreshTemplate(Msg m, const TemplateValues& v) {
  detail::CommandLock lock;
  const std::uint8_t vlan = fpgaIsVlanMode();
  std::uint8_t* b = currentImage(m, vlan).data();
  b[at(vlan, kIpHeader + 1)] = v.clock.dscp;
  putFlags(b, vlan, m, v.clock.flagField);
  if (m == kAnnounce) {
    putAnnounceValues(b, vlan, v);
  } else if (m == kSync) {
    putCorrection(b, vlan, v.syncCorrection);
  } else if (m == kDelayResp) {
    putCorrection(b, vlan, v.delayCorrection);
  }
}

std::int32_t writeMessageTemplate(Msg m, const TemplateValues& v, std::uint8_t set) {
  detail::CommandLock lock;
  const TemplateSpec& t = kSpecs[m];
  const std::uint8_t vlan = fpgaIsVlanMode();
  const std::size_t frame = frameLength(m, vlan);
  Image& img = currentImage(m, vlan);
  std::uint8_t* b = img.data();

  std::array<std::uint16_t, kTemplateMetadataUnits> metadata{};
  const std::uint16_t typeBits = set == kNormalSet ? t.messageBits : templateTypeBits(kMessageTypes[m], set);
  metadata[0] = static_cast<std::uint16_t>(kMetadataValid | typeBits | kMetadataFixed | kMetadataIpv4 |
                                           (vlan != 0 ? kMetadataVlan : 0));
  metadata[2] = static_cast<std::uint16_t>(frame);
  // The padded Sync (the grandmaster's unicast addressing only): the headers state the full-size
  // frame, the image written stays the short one and the engine pads it.
  std::size_t stated = frame;
  if (m == kSync && !rowOne() && v.jumboPkt != 0 && engineAddressingMode() == kAddressingUnicast) {
    stated = kPaddedFrameLength;
    metadata[2] = kPaddedFrameLength;
    std::copy(kPaddedMetadata.begin(), kPaddedMetadata.end(), metadata.begin() + 3);
  }
  const std::uint16_t total = totalLength(stated, vlan);
  const std::uint16_t udpLength = static_cast<std::uint16_t>(total - kIpHeaderBytes);
  plat::put_be16(b + at(vlan, kTotalLength), total);
  plat::put_be16(b + at(vlan, kUdpLength), udpLength);
  if (rowOne()) {
    putRowOneAddress(b, vlan, v);  // so the partial sum covers it
  }

  // From the TTL byte on, with the TTL 0 and the UDP length in the header checksum, the image
  // sums as the UDP pseudo-header (addresses 0) and the datagram.
  const std::size_t ttl = at(vlan, kTtl);
  plat::put_be16(b + at(vlan, kHeaderChecksum), udpLength);
  b[ttl] = 0;
  metadata[1] = svc::inetChecksum(std::span<const std::uint8_t>(b + ttl, frame - ttl));
  plat::put_be16(b + at(vlan, kHeaderChecksum), 0);
  b[ttl] = v.hopLimit;

  const std::size_t count = (frame + kImageTailBytes) / 2;
  if (kTemplateMetadataWords * 4 + wordsForUnits(count) * 4 > kTemplateSlotBytes) {
    plat::log_msg(LOG_ERR, t.writeFailure, 0u);
    return -1;  // never written over the next slot
  }
  std::uint32_t active = 0;
  if (fpgaGetActivePageCommand(&active) != 0) {
    plat::log_msg(LOG_ERR, t.writeFailure, 0u);
    return -1;
  }
  const PacketEngineMap map = fpgaMap();
  const std::uint32_t address = (active == 1 ? map.templatePage0.start : map.templatePage1.start) + t.slot +
                                (set == kNormalSet ? 0 : kReflectorTemplateOffset);
  std::array<std::uint16_t, detail::kMaxIpv4TemplateImageBytes / 2> units{};
  for (std::size_t u = 0; u < count; ++u) {
    units[u] = unitOfBytes(img[2 * u], img[2 * u + 1]);
  }
  if (writeTemplate(address, metadata, std::span<const std::uint16_t>(units.data(), count)) != 0) {
    plat::log_msg(LOG_ERR, t.writeFailure, address);
    return -1;
  }
  return 0;
}

}  // namespace

std::int32_t templatesRamInit(const TemplateValues& values, TemplateSource source) {
  detail::CommandLock lock;
  state().source = source;
  const PacketEngineMap map = fpgaMap();
  if (fpgaZeroArea(map.templatePage0) != 0) {
    plat::log_msg(LOG_ERR, "templates ram page0 init error");
    return -1;
  }
  if (fpgaZeroArea(map.templatePage1) != 0) {
    plat::log_msg(LOG_ERR, "templates ram page1 init error");
    return -1;
  }
  state().built = false;
  for (Msg m : {kAnnounce, kSync, kFollowUp, kDelayResp}) {
    initTemplate(m, values);
  }
  return 0;
}

std::int32_t templatesRamInit(const TemplateValues& values) {
  return templatesRamInit(values, TemplateSource::kPerClient);
}

void refreshTemplates(const TemplateValues& values) {
  for (Msg m : {kAnnounce, kSync, kFollowUp, kDelayResp}) {
    refreshTemplate(m, values);
  }
}

std::int32_t writeAnnounceTemplate(const TemplateValues& v) { return writeMessageTemplate(kAnnounce, v, kNormalSet); }
std::int32_t writeSyncTemplate(const TemplateValues& v) { return ipv4::writeSyncTemplate(v, kNormalSet); }
std::int32_t writeFollowUpTemplate(const TemplateValues& v) { return ipv4::writeFollowUpTemplate(v, kNormalSet); }
std::int32_t writeDelayRespTemplate(const TemplateValues& v) { return ipv4::writeDelayRespTemplate(v, kNormalSet); }
std::int32_t writeSyncTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kSync, v, set);
}
std::int32_t writeFollowUpTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kFollowUp, v, set);
}
std::int32_t writeDelayRespTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kDelayResp, v, set);
}

std::int32_t loadTemplates(const TemplateValues& v) {
  detail::CommandLock lock;
  if (ipv4::writeAnnounceTemplate(v) != 0 || ipv4::writeSyncTemplate(v) != 0 || ipv4::writeFollowUpTemplate(v) != 0 ||
      ipv4::writeDelayRespTemplate(v) != 0) {
    plat::log_msg(LOG_ERR, "loading templates failed");
    return -1;
  }
  return 0;
}

std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) {
  return ipv4::updateTemplate(switchMode, values, [&values] { return ipv4::loadTemplates(values); });
}

std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values,
                            const std::function<std::int32_t()>& load) {
  detail::CommandLock lock;
  refreshTemplates(values);
  if (load() != 0 || fpgaSwitchActivePageCommand(switchMode) != 0) {
    plat::log_msg(LOG_ERR, "updating template failed");
    return -1;
  }
  return 0;
}

}  // namespace ptpengine::ipv4

namespace ptpengine::ipv4refl {

std::int32_t templatesRamInit(const TemplateValues& values) {
  return ipv4::templatesRamInit(values, TemplateSource::kPtpInterface);
}

std::int32_t loadTemplates(const TemplateValues& v) {
  detail::CommandLock lock;
  bool ok = ipv4::writeAnnounceTemplate(v) == 0;
  for (std::uint8_t set : {kNormalSet, kReflectorSet}) {
    ok = ok && ipv4::writeSyncTemplate(v, set) == 0 && ipv4::writeFollowUpTemplate(v, set) == 0 &&
         ipv4::writeDelayRespTemplate(v, set) == 0;
  }
  if (!ok) {
    plat::log_msg(LOG_ERR, "loading templates failed");
    return -1;
  }
  return 0;
}

std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) {
  return ipv4::updateTemplate(switchMode, values, [&values] { return ipv4refl::loadTemplates(values); });
}

}  // namespace ptpengine::ipv4refl
