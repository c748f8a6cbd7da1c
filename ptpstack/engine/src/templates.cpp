/*
 * Builds IPv6 PTP frame templates in memory and writes them to the FPGA's two template pages.
 * There is one image per message and VLAN mode: init fills in the interface and clock fields,
 * refresh renews those that change at run time, and write recomputes the IPv6 header and checksum
 * and sends the image to the inactive page. updateTemplate runs refresh, load and page switch in
 * that order under the command lock, so the engine changes page only after a complete load.
 * Overloads without values take them from engineTemplateValues.
 */
#include "ptpengine/templates.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>

#include "driver.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/environment.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/packing.h"
#include "ptpengine/reflector_layout.h"
#include "svc/inet_checksum.h"

namespace ptpengine {
namespace {

// The values index both kSpecs and the stored images, so their order has to match the rows of
// kSpecs.
enum Msg : std::size_t { kDelayResp = 0, kAnnounce = 1, kSync = 2, kFollowUp = 3, kMsgCount = 4 };

// What differs between the four templates. Frame offsets below are those of the untagged frame;
// the tagged frame carries 4 more bytes at offset 12.
struct TemplateSpec {
  std::uint32_t slot;           // byte offset in the page
  std::uint16_t messageBits;    // of the metadata control word
  std::uint16_t payloadLength;  // IPv6 payload = UDP length
  std::uint16_t udpPort;        // source and destination
  std::uint8_t messageType;     // transportSpecific and messageType
  std::uint16_t messageLength;  // PTP messageLength
  std::uint8_t controlField;
  std::uint8_t logMessageInterval;
  std::uint16_t flagsDropped;  // flagField bits the message never carries
  bool carriesDomain;          // the Delay_Resp takes the request's domain from the engine
  const char* writeFailure;    // with the slot address
};

// The payload is the message plus 8 bytes of UDP header and 2 bytes past the message: Delay_Resp
// has 54 + 8 + 2 = 64, Sync 44 + 8 + 2 = 54.
constexpr TemplateSpec kSpecs[kMsgCount] = {
    {kTemplateSlotDelayResp, 0x2800, 64, 320, 0x09, 54, 0x03, 0x7F, 0x02FF, false,
     "writing DelayResp template to Addr: 0x%X failed"},
    {kTemplateSlotAnnounce, 0x3000, 74, 320, 0x0B, 64, 0x00, 0x00, 0x0200, true,
     "writing Announce template to Addr: 0x%X failed"},
    {kTemplateSlotSync, 0x0400, 54, 319, 0x00, 44, 0x00, 0x7F, 0x00FF, true,
     "writing Sync template to Addr: 0x%X failed"},
    {kTemplateSlotFollowUp, 0x2400, 54, 320, 0x08, 44, 0x02, 0x7F, 0x02FF, true,
     "writing followup template to Addr: 0x%X failed"},
};

// Ethernet header up to the IPv6 header, the IPv6 header, and the 4 bytes the image carries
// beyond the frame.
constexpr std::size_t kEthernetBytes = 14;
constexpr std::size_t kVlanBytes = 4;
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::size_t kImageTailBytes = 4;
// 74 is the Announce's payloadLength, the largest in kSpecs: 14 + 4 + 40 + 74 + 4 = 136 bytes. A
// longer message needs a larger number here.
constexpr std::size_t kMaxImageBytes = kEthernetBytes + kVlanBytes + kIpv6HeaderBytes + 74 + kImageTailBytes;

// Untagged frame offsets.
constexpr std::size_t kSourceMac = 6;
constexpr std::size_t kTagControl = 14;  // tagged frame only, after the 0x8100
constexpr std::size_t kIpv6Header = 14;
constexpr std::size_t kSourceAddress = 22;
constexpr std::size_t kUdp = 54;
// The PTP header starts at 62, so the domain is its byte 4, the flags start at its byte 6 and the
// correction at its byte 8.
constexpr std::size_t kDomain = 66;
constexpr std::size_t kFlagField = 68;
constexpr std::size_t kCorrection = 70;
constexpr std::size_t kClockIdentity = 82;
constexpr std::size_t kPortNumber = 90;
constexpr std::size_t kUtcOffset = 106;
constexpr std::size_t kPriority1 = 109;
constexpr std::size_t kClockClass = 110;
constexpr std::size_t kClockAccuracy = 111;
constexpr std::size_t kVariance = 112;
constexpr std::size_t kPriority2 = 114;
constexpr std::size_t kGrandmasterIdentity = 115;
constexpr std::size_t kTimeSource = 125;
constexpr std::size_t kLogMessageInterval = 95;

constexpr std::uint16_t kControlValid = 0x8000;
// Part of the control word of every template: with kControlValid and the Sync's 0x0400 the word is
// 0x8660, or 0x8760 when tagged.
constexpr std::uint16_t kControlFixed = 0x0200 | 0x0040 | 0x0020;
constexpr std::uint16_t kControlVlan = 0x0100;

using Image = detail::TemplateImage;
// The shared state sizes its arrays with constants of its own, which have to agree with the ones
// here.
static_assert(kMaxImageBytes == detail::kMaxTemplateImageBytes && kMsgCount == detail::kTemplateMessages);

// Looked up on each call, so the images belong to whatever is bound at that moment.
detail::TemplateState& templateState() { return detail::bound().templates; }

// Offset of an untagged-frame field in the image of this VLAN mode.
std::size_t at(std::uint8_t vlan, std::size_t offset) {
  // The tag follows the two MAC addresses, so the first 12 bytes stay in place and the rest moves:
  // the domain at 66 is at 70 in a tagged image.
  return offset < 12 || vlan == 0 ? offset : offset + kVlanBytes;
}

std::size_t frameLength(Msg m, std::uint8_t vlan) {
  // A Sync is 54 + 54 = 108 bytes untagged and 112 tagged. The four tail bytes of the image are
  // not counted.
  return kUdp + kSpecs[m].payloadLength + (vlan != 0 ? kVlanBytes : 0);
}

// The zero and fixed fields of a template.
Image skeleton(Msg m, std::uint8_t vlan) {
  const TemplateSpec& t = kSpecs[m];
  Image img{};
  std::uint8_t* b = img.data();
  if (vlan != 0) {
    // The tag control field behind this stays zero until initTemplate has a VLAN to put there.
    plat::put_be16(b + 12, 0x8100);
  }
  plat::put_be16(b + at(vlan, 12), 0x86DD);
  // IP version 6 in the upper four bits; putTrafficClass later writes this byte again with the
  // class in the lower four.
  b[at(vlan, kIpv6Header)] = 0x60;
  plat::put_be16(b + at(vlan, 18), t.payloadLength);
  // Next header 17 is UDP.
  b[at(vlan, 20)] = 17;
  plat::put_be16(b + at(vlan, kUdp), t.udpPort);
  plat::put_be16(b + at(vlan, kUdp + 2), t.udpPort);
  plat::put_be16(b + at(vlan, kUdp + 4), t.payloadLength);
  b[at(vlan, 62)] = t.messageType;
  // PTP version 2.
  b[at(vlan, 63)] = 0x02;
  plat::put_be16(b + at(vlan, 64), t.messageLength);
  plat::put_be16(b + at(vlan, kPortNumber), 1);
  b[at(vlan, 94)] = t.controlField;
  b[at(vlan, kLogMessageInterval)] = t.logMessageInterval;
  return img;
}

void buildSkeletons() {
  detail::TemplateState& s = templateState();
  for (std::size_t m = 0; m < kMsgCount; ++m) {
    // Both modes are built because init, refresh and write each ask for the VLAN mode anew and
    // pick the image by it.
    for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
      s.images[m][vlan] = skeleton(static_cast<Msg>(m), vlan);
    }
  }
  // Until initTemplate records a source, putOwnAddress finds no address and the source address
  // stays zero.
  s.source.fill(TemplateSource::kPerClient);
  s.built = true;
}

Image& currentImage(Msg m, std::uint8_t vlan) {
  detail::TemplateState& s = templateState();
  // A refresh or write before templatesRamInit thus still has an image to work on, while the flag
  // keeps later calls from wiping fields already filled in.
  if (!s.built) {
    buildSkeletons();
  }
  return s.images[m][vlan];
}

// tc is the whole traffic class byte, although callers pass the field named dscp. It straddles two
// bytes: 0xB8 gives 0x6B and 0x80, and the flow label bits in the second byte become zero.
void putTrafficClass(std::uint8_t* b, std::uint8_t vlan, std::uint8_t tc) {
  b[at(vlan, kIpv6Header)] = static_cast<std::uint8_t>(0x60 | (tc >> 4));
  b[at(vlan, kIpv6Header + 1)] = static_cast<std::uint8_t>(tc << 4);
}

void putFlags(std::uint8_t* b, std::uint8_t vlan, Msg m, std::uint16_t flags) {
  // From flags 0x063F the Sync, which drops 0x00FF, sends 0x0600, and the Announce, which drops
  // 0x0200, sends 0x043F.
  plat::put_be16(b + at(vlan, kFlagField), static_cast<std::uint16_t>(flags & ~kSpecs[m].flagsDropped));
}

// A correction in nanoseconds as a correctionField (nanoseconds << 16).
void putCorrection(std::uint8_t* b, std::uint8_t vlan, std::int32_t ns) {
  // The sign is extended to 64 bits before the shift, so -1 becomes 0xFFFFFFFFFFFF0000; the shift
  // itself is done unsigned.
  plat::put_be64(b + at(vlan, kCorrection), static_cast<std::uint64_t>(static_cast<std::int64_t>(ns)) << 16);
}

// A byte the daemon gives only while its protocol environment runs; the template keeps its
// previous byte otherwise.
void putDaemonByte(std::uint8_t* at, const std::optional<std::uint8_t>& value) {
  if (value) {
    *at = *value;
  }
}

// The fields of the Announce body that follow the clock's data.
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

// The address and VLAN of the interface a template source names (none for per-client frames).
const std::optional<std::array<std::uint8_t, 16>>& sourceAddress(TemplateSource source, const TemplateValues& v) {
  // Static because the function returns a reference, which has to outlive the call.
  static const std::optional<std::array<std::uint8_t, 16>> kNone;
  switch (source) {
    case TemplateSource::kInterfaceZero:
      return v.ownAddress;
    case TemplateSource::kPtpInterface:
      return v.ptpAddress;
    default:
      return kNone;
  }
}

const std::optional<TemplateVlan>& sourceVlan(TemplateSource source, const TemplateValues& v) {
  static const std::optional<TemplateVlan> kNone;
  switch (source) {
    case TemplateSource::kInterfaceZero:
      return v.ownVlan;
    case TemplateSource::kPtpInterface:
      return v.ptpVlan;
    default:
      return kNone;
  }
}

// The source interface's IPv6 address at the source address; nothing is written when the
// frames carry no interface's address or it has none.
void putOwnAddress(std::uint8_t* b, std::uint8_t vlan, TemplateSource source, const TemplateValues& v) {
  const std::optional<std::array<std::uint8_t, 16>>& address = sourceAddress(source, v);
  if (address) {
    std::copy(address->begin(), address->end(), b + at(vlan, kSourceAddress));
  }
}

// Fills in what comes from the build, the interface and the clock. Only the image of the current
// VLAN mode is filled, so after a change of mode the other image needs its own init.
void initTemplate(Msg m, const EngineBuild& build, const TemplateValues& v) {
  // templatesRamInit already holds this lock when it gets here, so CommandLock has to allow
  // nesting within a thread.
  detail::CommandLock lock;
  const TemplateSource source = build.templateSource();
  // Kept because writeMessageTemplate clears the IPv6 header and has to put the address of the
  // same interface back.
  templateState().source[m] = source;
  const std::uint8_t vlan = fpgaIsVlanMode();
  std::uint8_t* b = currentImage(m, vlan).data();
  const TemplateClockValues& cv = v.clock;
  // The source MAC lies before the tag, so its offset is the same in both modes.
  std::copy(v.macAddress.begin(), v.macAddress.end(), b + kSourceMac);
  const std::optional<TemplateVlan>& tag = sourceVlan(source, v);
  if (vlan != 0 && tag) {
    // The priority takes the top three bits and the id the 13 below: id 100 with priority 5 gives
    // 0x0064 | 0xA000 = 0xA064.
    plat::put_be16(b + kTagControl, static_cast<std::uint16_t>((tag->id & 0x1FFF) | ((tag->priority & 7) << 13)));
  }
  putOwnAddress(b, vlan, source, v);
  putTrafficClass(b, vlan, cv.dscp);
  // refreshTemplate leaves the domain alone, so a changed domain reaches the frames only through
  // another init.
  if (kSpecs[m].carriesDomain) {
    putDaemonByte(b + at(vlan, kDomain), v.domain);
  }
  putFlags(b, vlan, m, cv.flagField);
  std::copy(cv.clockIdentity.begin(), cv.clockIdentity.end(), b + at(vlan, kClockIdentity));
  plat::put_be16(b + at(vlan, kPortNumber), 1);
  if (m == kAnnounce) {
    putAnnounceValues(b, vlan, v);
    // The clock announces itself as grandmaster, so both identity fields carry the same eight
    // bytes.
    std::copy(cv.clockIdentity.begin(), cv.clockIdentity.end(), b + at(vlan, kGrandmasterIdentity));
  }
}

// Renews the traffic class, the flags and the values particular to the message, in memory only; a
// write has to follow. Identity, MAC address, domain and VLAN tag stay as initTemplate left them.
void refreshTemplate(Msg m, const TemplateValues& v) {
  detail::CommandLock lock;
  const std::uint8_t vlan = fpgaIsVlanMode();
  std::uint8_t* b = currentImage(m, vlan).data();
  putTrafficClass(b, vlan, v.clock.dscp);
  putFlags(b, vlan, m, v.clock.flagField);
  if (m == kAnnounce) {
    putAnnounceValues(b, vlan, v);
  } else if (m == kSync) {
    // Corrections are set here and not at init, so templates loaded right after templatesRamInit
    // carry zero. A Follow_Up gets no correction at all.
    putCorrection(b, vlan, v.syncCorrection);
  } else if (m == kDelayResp) {
    putCorrection(b, vlan, v.delayCorrection);
  }
}

// Writes a message's image into the inactive page: the normal set at the message's slot with its
// own metadata type bits, the reflector set the same image kReflectorTemplateOffset above it with
// the reflector set's type bits.
std::int32_t writeMessageTemplate(Msg m, const TemplateValues& v, std::uint8_t set = kNormalSet) {
  detail::CommandLock lock;
  const TemplateSpec& t = kSpecs[m];
  // The reflector lookup goes by PTP message type, not by the Msg index, hence t.messageType
  // rather than m.
  const std::uint16_t messageBits =
      set == kNormalSet ? t.messageBits : templateTypeBits(static_cast<std::int32_t>(t.messageType), set);
  const std::uint32_t slot = set == kNormalSet ? t.slot : t.slot + kReflectorTemplateOffset;
  const std::uint8_t tc = v.clock.dscp;
  const std::uint8_t vlan = fpgaIsVlanMode();
  const std::size_t frame = frameLength(m, vlan);
  std::array<std::uint16_t, kTemplateMetadataUnits> metadata{};
  // Unit 0 is the control word, unit 1 the partial checksum and unit 2 the frame length without
  // the image tail; the rest stay zero.
  metadata[0] =
      static_cast<std::uint16_t>(kControlValid | messageBits | kControlFixed | (vlan != 0 ? kControlVlan : 0));
  metadata[2] = static_cast<std::uint16_t>(frame);

  // The IPv6 header as the pseudo-header of the UDP checksum: payload length, next header,
  // and the source address where the template carries one; destination and engine-filled
  // fields are zero, so the engine completes the sum per frame.
  Image& img = currentImage(m, vlan);
  std::uint8_t* h = img.data() + at(vlan, kIpv6Header);
  // The previous write left the real header here, and its version, class and hop limit would spoil
  // the sum, so the header is rebuilt from zero each time.
  std::fill(h, h + kIpv6HeaderBytes, std::uint8_t{0});
  plat::put_be16(h + 4, t.payloadLength);
  // The pseudo-header has the next header value in the low byte of a 16-bit unit, so it goes into
  // byte 7 for the sum; in byte 6 it would count as 0x1100.
  h[7] = 17;
  putOwnAddress(img.data(), vlan, templateState().source[m], v);
  // The sum covers the 40 header bytes and the UDP payload. The image's own UDP checksum field is
  // zero and stays so; the result travels in the metadata.
  metadata[1] = svc::inetChecksum(std::span<const std::uint8_t>(h, kIpv6HeaderBytes + t.payloadLength));
  // The real header values replace the checksum layout only now; written any earlier they would
  // change the sum. Byte 7 turns from next header into hop limit.
  h[0] = static_cast<std::uint8_t>(0x60 | (tc >> 4));
  h[1] = static_cast<std::uint8_t>(tc << 4);
  h[6] = 17;
  h[7] = v.hopLimit;

  std::uint32_t active = 0;
  if (fpgaGetActivePageCommand(&active) != 0) {
    // Without the active page there is no slot address to report, so the message shows 0.
    plat::log_msg(LOG_ERR, t.writeFailure, 0u);
    return -1;
  }
  const PacketEngineMap map = fpgaMap();
  // The target is the page the engine is not using: page 0 while page 1 is active, otherwise page
  // 1.
  const std::uint32_t address = (active == 1 ? map.templatePage0.start : map.templatePage1.start) + slot;
  std::array<std::uint16_t, kMaxImageBytes / 2> units{};
  // An untagged Sync takes (108 + 4) / 2 = 56 units. The frame lengths are even, so the division
  // loses no byte.
  const std::size_t count = (frame + kImageTailBytes) / 2;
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

std::int32_t templatesRamInit(const EngineBuild& build) { return templatesRamInit(build, engineTemplateValues()); }

// Clears both pages and prepares the images in memory. Nothing but zeros is on the FPGA
// afterwards; the templates get there with a load or an update.
std::int32_t templatesRamInit(const EngineBuild& build, const TemplateValues& values) {
  detail::CommandLock lock;
  const PacketEngineMap map = fpgaMap();
  if (fpgaZeroArea(map.templatePage0) != 0) {
    plat::log_msg(LOG_ERR, "templates ram page0 init error");
    return -1;
  }
  if (fpgaZeroArea(map.templatePage1) != 0) {
    plat::log_msg(LOG_ERR, "templates ram page1 init error");
    return -1;
  }
  // Has to come before the four inits, since it overwrites every image along with the recorded
  // sources.
  buildSkeletons();
  initAnnounceTemplate(build, values);
  initSyncTemplate(build, values);
  initFollowUpTemplate(build, values);
  initDelayRespTemplate(build, values);
  return 0;
}

void initAnnounceTemplate(const EngineBuild& build, const TemplateValues& v) { initTemplate(kAnnounce, build, v); }
void initSyncTemplate(const EngineBuild& build, const TemplateValues& v) { initTemplate(kSync, build, v); }
void initFollowUpTemplate(const EngineBuild& build, const TemplateValues& v) { initTemplate(kFollowUp, build, v); }
void initDelayRespTemplate(const EngineBuild& build, const TemplateValues& v) { initTemplate(kDelayResp, build, v); }

void refreshAnnounceTemplate(const TemplateValues& v) { refreshTemplate(kAnnounce, v); }
void refreshSyncTemplate(const TemplateValues& v) { refreshTemplate(kSync, v); }
void refreshFollowUpTemplate(const TemplateValues& v) { refreshTemplate(kFollowUp, v); }
void refreshDelayRespTemplate(const TemplateValues& v) { refreshTemplate(kDelayResp, v); }

std::int32_t writeAnnounceTemplate(const TemplateValues& v) { return writeMessageTemplate(kAnnounce, v); }
std::int32_t writeSyncTemplate(const TemplateValues& v) { return writeMessageTemplate(kSync, v); }
std::int32_t writeFollowUpTemplate(const TemplateValues& v) { return writeMessageTemplate(kFollowUp, v); }
std::int32_t writeDelayRespTemplate(const TemplateValues& v) { return writeMessageTemplate(kDelayResp, v); }

// The set picks the message's own slot or the reflector copy above it; the overload without a set
// writes the normal one.
std::int32_t writeAnnounceTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kAnnounce, v, set);
}
std::int32_t writeSyncTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kSync, v, set);
}
std::int32_t writeFollowUpTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kFollowUp, v, set);
}
std::int32_t writeDelayRespTemplate(const TemplateValues& v, std::uint8_t set) {
  return writeMessageTemplate(kDelayResp, v, set);
}

void setAnnounceTemplateInterval(std::int8_t logInterval) {
  detail::CommandLock lock;
  // Both images are changed, so the interval survives a switch of VLAN mode. It is stored as a
  // byte, -2 as 0xFE, and goes out with the next write; templatesRamInit puts it back to zero.
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    currentImage(kAnnounce, vlan)[at(vlan, kLogMessageInterval)] = static_cast<std::uint8_t>(logInterval);
  }
}

// These fetch the values on each call. To have several templates agree on one set, fetch it once
// and pass it to the overloads that take values.
void initAnnounceTemplate(const EngineBuild& build) { initAnnounceTemplate(build, engineTemplateValues()); }
void initSyncTemplate(const EngineBuild& build) { initSyncTemplate(build, engineTemplateValues()); }
void initFollowUpTemplate(const EngineBuild& build) { initFollowUpTemplate(build, engineTemplateValues()); }
void initDelayRespTemplate(const EngineBuild& build) { initDelayRespTemplate(build, engineTemplateValues()); }
void refreshAnnounceTemplate() { refreshAnnounceTemplate(engineTemplateValues()); }
void refreshSyncTemplate() { refreshSyncTemplate(engineTemplateValues()); }
void refreshFollowUpTemplate() { refreshFollowUpTemplate(engineTemplateValues()); }
void refreshDelayRespTemplate() { refreshDelayRespTemplate(engineTemplateValues()); }
std::int32_t writeAnnounceTemplate() { return writeAnnounceTemplate(engineTemplateValues()); }
std::int32_t writeSyncTemplate() { return writeSyncTemplate(engineTemplateValues()); }
std::int32_t writeFollowUpTemplate() { return writeFollowUpTemplate(engineTemplateValues()); }
std::int32_t writeDelayRespTemplate() { return writeDelayRespTemplate(engineTemplateValues()); }

std::int32_t loadTemplates() { return loadTemplates(engineTemplateValues()); }

// Writes the images as they stand to the inactive page, without a refresh or a page switch. The
// first failure ends it, so the messages after it keep their old slot contents.
std::int32_t loadTemplates(const TemplateValues& v) {
  detail::CommandLock lock;
  if (writeAnnounceTemplate(v) != 0 || writeSyncTemplate(v) != 0 || writeFollowUpTemplate(v) != 0 ||
      writeDelayRespTemplate(v) != 0) {
    plat::log_msg(LOG_ERR, "loading templates failed");
    return -1;
  }
  return 0;
}

// Writes the metadata words at the slot address and the image directly behind them. Two 16-bit
// units share a register word, the first in the low half.
std::int32_t writeTemplate(std::uint32_t address, std::span<const std::uint16_t, kTemplateMetadataUnits> metadata,
                           std::span<const std::uint16_t> image) {
  std::array<std::uint32_t, kTemplateMetadataWords> meta{};
  packUnits(metadata, meta);
  for (std::uint32_t i = 0; i < meta.size(); ++i) {
    if (writeReg(address + 4 * i, meta[i]) != 0) {
      plat::log_msg(LOG_ERR, "writing metadata to Addr: 0x%X failed", address + 4 * i);
      return -1;
    }
  }
  std::array<std::uint32_t, kMaxImageBytes / 4 + 1> words{};
  const std::size_t count = wordsForUnits(image.size());
  // Checked before the span is made, which would otherwise reach past the buffer of 136 / 4 + 1 =
  // 35 words.
  if (count > words.size()) {
    return -1;
  }
  packUnits(image, std::span<std::uint32_t>(words.data(), count));
  const std::uint32_t first = address + 4 * kTemplateMetadataWords;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (writeReg(first + 4 * i, words[i]) != 0) {
      plat::log_msg(LOG_ERR, "writing template to Addr: 0x%X failed", first + 4 * i);
      return -1;
    }
  }
  return 0;
}

std::int32_t updateTemplate(std::int32_t switchMode) { return updateTemplate(switchMode, engineTemplateValues()); }

std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values) {
  // Capturing by reference works because load is called before updateTemplate returns and is not
  // kept.
  return updateTemplate(switchMode, values, [&values] { return loadTemplates(values); });
}

// load decides what is written into the inactive page and must return 0 on success; any other
// result leaves the active page as it is.
std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values,
                            const std::function<std::int32_t()>& load) {
  // Held throughout: an update from the management thread and one from the dispatcher, or an
  // update and an engine switch, never interleave their page writes.
  detail::CommandLock lock;
  refreshAnnounceTemplate(values);
  refreshSyncTemplate(values);
  refreshFollowUpTemplate(values);
  refreshDelayRespTemplate(values);
  // The switch is requested only after a successful load, so a page left half written by a failed
  // one is not switched in. The refreshed images stay in memory either way and go out with the
  // next load.
  if (load() != 0 || fpgaSwitchActivePageCommand(switchMode) != 0) {
    plat::log_msg(LOG_ERR, "updating template failed");
    return -1;
  }
  return 0;
}

}  // namespace ptpengine
