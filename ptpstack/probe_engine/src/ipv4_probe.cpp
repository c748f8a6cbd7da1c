/*
 * Supplies the IPv4 side of the probe: the layout table, the address and flag values, the header
 * entries and the Delay_Req image. The constructor builds one image for each VLAN mode; a refresh
 * later renews the type-of-service byte, and finishing fills in the lengths and computes the
 * metadata with the UDP checksum. Settings are read through callbacks at the time of use, and one
 * that is not set counts as zero or false.
 */
#include "probeengine/ipv4_probe.h"

#include <syslog.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/codec.h"
#include "platform/log.h"
#include "probe_detail.h"
#include "ptpengine/client_record40.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/ipv4_build.h"
#include "svc/inet_checksum.h"

namespace probeengine {
namespace {

using detail::commonOf;
using detail::ipAt;
using detail::kIp;
using detail::kProtocolUdp;
using detail::kTagBytes;

// ---- Field-descriptor header -------------------------------------------------------------------
// Entries 11 and 15 of the IPv4 header place the flagField and the control word of the message
// type in bits 11-15 (messageType + 1); here they are those of the Delay_Req.
constexpr std::size_t kDelayReqFlagsEntry = 11;
constexpr std::size_t kDelayReqControlEntry = 15;
constexpr std::uint16_t kEntryTypeMask = 0xF800;
constexpr std::uint16_t kEntryTypeShift = 11;

// ---- Delay_Req template -----------------------------------------------------------------------
constexpr std::uint16_t kEtherIpv4 = 0x0800;
// Offsets of the untagged frame; ipAt() moves them behind a tag.
constexpr std::uint8_t kIpVersionLength = 0x45;
constexpr std::size_t kTos = 15;
constexpr std::size_t kTotalLength = 16;
constexpr std::size_t kFragment = 20;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::size_t kTtl = 22;
constexpr std::uint8_t kTtlValue = 64;
constexpr std::size_t kProtocol = 23;
constexpr std::size_t kHeaderChecksum = 24;
// 14 bytes of Ethernet header and 20 of IPv4 header without options.
constexpr std::size_t kIpv4Udp = 34;
constexpr std::size_t kIpv4UdpLength = 38;
constexpr std::uint16_t kIpv4HeaderBytes = 20;
constexpr std::uint16_t kEthernetHeaderBytes = 14;

// The second row of each table is for tagged frames. The 4-byte tag moves the fields by two
// half-words, so index 0x12 becomes 0x14, 0x15 becomes 0x17 and the first capture 0x1F becomes
// 0x21.
constexpr IpProbeLayout kIpv4Layout = {
    .recordBytes = ptpengine::kClientRecord40Bytes,
    .addressUnits = 2,
    .flagsUnit = ptpengine::kRecord40AnnounceFlags,
    .controlUnit = ptpengine::kRecord40AnnounceControl,
    .etherType = kEtherIpv4,
    .udp = kIpv4Udp,
    // Enabled, UDP destination port 319 (half-word 18), Delay_Req of versionPTP 2 (21), domain.
    .filterHead = {{
        {0x80000000, 0x0F12013F, 0x05150102, 0xCC170000},
        {0x80000000, 0x0F14013F, 0x05170102, 0xCC190000},
    }},
    .captureFirst = {0x001F0000, 0x00210000},
};

}  // namespace

// The base is initialised before sources_, so commonOf() reads the sources before they are moved
// from. The template is built in the body because it needs sources_ in place.
Ipv4ProbeBuild::Ipv4ProbeBuild(Ipv4ProbeSources sources)
    : IpProbeBuild(kIpv4Layout, commonOf(sources)), sources_(std::move(sources)) {
  initDelayReqTemplate();
}

// Multicast mode overrides the padding setting.
bool Ipv4ProbeBuild::padded() const {
  const bool multicast = sources_.multicastMode && sources_.multicastMode();
  return !multicast && sources_.paddedFrames && sources_.paddedFrames();
}

std::uint16_t Ipv4ProbeBuild::flagsOfMode() const {
  const bool multicast = sources_.multicastMode && sources_.multicastMode();
  return multicast ? 0 : kIpProbeUnicastFlag;
}

std::vector<std::uint8_t> Ipv4ProbeBuild::ownAddressBytes() const {
  const std::uint32_t a = sources_.ownAddress ? ptpengine::parseIpv4Address(sources_.ownAddress().c_str()) : 0;
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a)};
}

std::vector<std::uint8_t> Ipv4ProbeBuild::grandmasterAddressBytes(const GrandmasterEngineRecord& gm) const {
  const std::uint32_t a = gm.ipv4Address;
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a)};
}

// ---- Header ------------------------------------------------------------------------------------

std::array<std::uint16_t, 16> Ipv4ProbeBuild::clientHeaderEntries(std::uint8_t vlan) {
  std::array<std::uint16_t, 16> e = ptpengine::ipv4::clientHeaderEntries(vlan);
  // Delay_Req is messageType 1, so the field is 2 << 11 = 0x1000. Only the top five bits are
  // replaced: the untagged entry 11 becomes 0x1218, its lower bits 0x218 being kept.
  constexpr auto delayReq = static_cast<std::uint16_t>((kMsgDelayReq + 1) << kEntryTypeShift);
  for (std::size_t k : {kDelayReqFlagsEntry, kDelayReqControlEntry}) {
    e[k] = static_cast<std::uint16_t>((e[k] & ~kEntryTypeMask) | delayReq);
  }
  return e;
}

std::vector<std::uint16_t> Ipv4ProbeBuild::clientHeaderUnits(std::uint8_t vlan) const {
  const auto e = clientHeaderEntries(vlan);
  return {e.begin(), e.end()};
}

// ---- Delay_Req template ------------------------------------------------------------------------

void Ipv4ProbeBuild::initDelayReqTemplate() {
  const std::uint8_t dscp = sources_.dscp ? sources_.dscp() : 0;
  // Both images are built whatever the current mode, so each can be finished or loaded later
  // without a rebuild.
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    std::vector<std::uint8_t>& b = delayReq_[vlan];
    b = delayReqImage(vlan, 2u * kIpv4DelayReqTemplateUnits[vlan]);
    b[ipAt(vlan, kIp)] = kIpVersionLength;
    b[ipAt(vlan, kTos)] = dscp;
    plat::put_be16(&b[ipAt(vlan, kFragment)], kDontFragment);
    b[ipAt(vlan, kTtl)] = kTtlValue;
    b[ipAt(vlan, kProtocol)] = kProtocolUdp;
  }
}

// Touches only the image of the current VLAN mode, and needs it built already because it writes
// into existing bytes. The source delivers the complete type-of-service byte, which goes in
// unshifted: 0xB8 is stored as 0xB8.
void Ipv4ProbeBuild::refreshDelayReqTemplate() {
  const std::uint8_t vlan = fpgaIsVlanMode();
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
  // The IP length leaves out the Ethernet header and the tag. A padded frame of 1514 bytes gives
  // 1500 and a UDP length of 1480 untagged, 1496 and 1476 tagged; the unpadded 86 bytes give 72
  // and 52.
  const auto total = static_cast<std::uint16_t>(stated - kEthernetHeaderBytes - (v != 0 ? kTagBytes : 0));
  const auto udpLength = static_cast<std::uint16_t>(total - kIpv4HeaderBytes);
  plat::put_be16(&b[ipAt(v, kTotalLength)], total);
  // Has to come before the checksum below, which sums this field too.
  plat::put_be16(&b[ipAt(v, kIpv4UdpLength)], udpLength);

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
  // The UDP length is thus summed twice, here and in the UDP header. Padding an untagged frame
  // raises it by 1428, so the checksum drops by 2856, from 0xF6C8 to 0xEBA0. The sum ends at the
  // unpadded frame length, even when a longer one is stated.
  plat::put_be16(&b[ipAt(v, kHeaderChecksum)], udpLength);
  (*metadata)[1] = svc::inetChecksum(std::span<const std::uint8_t>(b.data() + ttl, frame - ttl));
  // Both borrowed fields are put back, or the image would be loaded with TTL 0 and a length in
  // place of the header checksum.
  plat::put_be16(&b[ipAt(v, kHeaderChecksum)], 0);
  b[ttl] = kTtlValue;
}

}  // namespace probeengine
