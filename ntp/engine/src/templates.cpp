#include "ntpengine/templates.h"

#include "platform/codec.h"
#include "svc/inet_checksum.h"

namespace ntpengine {
namespace {

constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::size_t kMacBytes = 6;
constexpr std::size_t kEtherHeader = 14;
constexpr std::size_t kTagBytes = 4;
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::size_t kIpv4HeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;
constexpr std::size_t kNtpHeaderBytes = 48;
constexpr std::uint16_t kUdpLength = kUdpHeaderBytes + kNtpHeaderBytes;  // 56
constexpr std::uint8_t kUdpProtocol = 17;
constexpr std::uint8_t kIpv4VersionIhl = 0x45;
constexpr std::uint16_t kIpv4DontFragment = 0x4000;
constexpr std::uint8_t kPrecision = 0xE9;  // 2^-23 s
constexpr std::int8_t kMinProbePoll = 4;

// Offsets inside the IP header.
constexpr std::size_t kIpv6PayloadLength = 4;
constexpr std::size_t kIpv6NextHeader = 6;
constexpr std::size_t kIpv6HopLimit = 7;
constexpr std::size_t kIpv4Ttl = 8;
constexpr std::size_t kIpv4Checksum = 10;

// The seed is summed from these bytes of the IP header on: IPv6 from the header's start (the
// zeroed header then carries just the pseudo-header's length and next header), IPv4 from the
// TTL (TTL 0 and protocol 17 give the pseudo-header's protocol word, the checksum field holds
// its UDP length, then come the two addresses).
constexpr std::size_t kIpv6SeedStart = 0;
constexpr std::size_t kIpv4SeedStart = kIpv4Ttl;

void putNtpHeader(plat::BeWriter& w, const TemplateFields& f, std::uint8_t version) {
  const std::uint8_t versionField = version == 3 ? 0x18 : 0x20;
  w.u8(static_cast<std::uint8_t>((f.leapStatus & 0xC0) | versionField | (f.ntpMode & 0x07)))
      .u8(f.stratum)
      .i8(templatePoll(f.ntpMode, f.probeInterval))
      .u8(kPrecision)
      .u32(0)  // root delay
      .u32(f.rootDispersion)
      .u32(f.refId)
      .u32(f.referenceTime)
      .u32(0)      // reference fraction
      .zeros(24);  // originate, receive, transmit: the engine's
}

void putUdpHeader(plat::BeWriter& w) { w.u16(kNtpPort).u16(0).u16(kUdpLength).u16(0); }

}  // namespace

std::int8_t templatePoll(std::uint8_t ntpMode, std::int8_t probeInterval) {
  if (ntpMode == kNtpModeServer) {
    return 0;
  }
  return probeInterval < kMinProbePoll ? kMinProbePoll : probeInterval;
}

FrameLayout frameLayout(IpVersion ip, bool vlan) {
  const std::size_t ipHeader = kEtherHeader + (vlan ? kTagBytes : 0);
  const std::size_t udp = ipHeader + (ip == IpVersion::kIpv6 ? kIpv6HeaderBytes : kIpv4HeaderBytes);
  return {ipHeader, udp, udp + kUdpHeaderBytes, udp + kUdpHeaderBytes + kNtpHeaderBytes};
}

void NtpTemplate::build(const TemplateFields& fields) {
  mac_ = fields.mac;
  update(fields);
}

void NtpTemplate::update(const TemplateFields& fields) { ntp_ = fields; }

TemplateImage NtpTemplate::finish(const TemplateFields& fields, bool vlan) const {
  const bool v6 = ip_ == IpVersion::kIpv6;
  const FrameLayout lay = frameLayout(ip_, vlan);
  TemplateImage img;
  img.size = lay.frame + kTemplateTailBytes;
  plat::BeWriter w(std::span<std::uint8_t>(img.bytes.data(), img.size));
  w.zeros(kMacBytes).bytes(mac_);
  if (vlan) {
    w.u16(kEtherVlan).u16(0);
  }
  w.u16(v6 ? kEtherIpv6 : kEtherIpv4);

  // The IP header as the checksum seed wants it: zero but for what stands for the
  // pseudo-header's length and protocol.
  if (v6) {
    w.zeros(kIpv6PayloadLength).u16(kUdpLength).u8(0).u8(kUdpProtocol).zeros(32);
  } else {
    w.u8(kIpv4VersionIhl).u8(ntp_.trafficClass).u16(kUdpLength + kIpv4HeaderBytes).u16(0).u16(kIpv4DontFragment);
    w.u8(0).u8(kUdpProtocol).u16(kUdpLength).zeros(8);
  }
  putUdpHeader(w);
  putNtpHeader(w, ntp_, version_);
  w.zeros(kTemplateTailBytes);

  std::uint8_t* ip = img.bytes.data() + lay.ipHeader;
  const std::size_t seedStart = v6 ? kIpv6SeedStart : kIpv4SeedStart;
  const std::size_t seedEnd = lay.frame - lay.ipHeader;
  const std::uint16_t seed = svc::inetChecksum(std::span<const std::uint8_t>(ip + seedStart, seedEnd - seedStart));

  // Then the header as it is sent.
  if (v6) {
    ip[0] = static_cast<std::uint8_t>(0x60 | (fields.trafficClass >> 4));
    ip[1] = static_cast<std::uint8_t>(fields.trafficClass << 4);
    ip[kIpv6NextHeader] = kUdpProtocol;
    ip[kIpv6HopLimit] = fields.ttl;
  } else {
    plat::put_be16(ip + kIpv4Checksum, 0);
    ip[kIpv4Ttl] = fields.ttl;
  }

  const std::uint16_t kind = ntp_.ntpMode == kNtpModeClient ? kKindProbe : kKindServer;
  img.metadata[0] = static_cast<std::uint16_t>(kControlValid | kControlFixed | (kind << kControlKindShift) |
                                               (vlan ? kControlVlan : 0) | (v6 ? kControlIpv6 : kControlIpv4));
  img.metadata[1] = seed;
  img.metadata[2] = static_cast<std::uint16_t>(lay.frame);
  return img;
}

}  // namespace ntpengine
