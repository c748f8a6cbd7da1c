#include "probeengine/ipv6_probe.h"

#include <syslog.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/codec.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "probe_detail.h"
#include "ptpengine/fpga_access.h"
#include "svc/inet_checksum.h"

namespace probeengine {
namespace {

using detail::commonOf;
using detail::ipAt;
using detail::kIp;
using detail::kProtocolUdp;

// ---- Field-descriptor header, [vlan] -------------------------------------------------------------
// Destination MAC, tag control, source and destination address, then the flagField octets and
// control words of Announce, Sync, Follow_Up and Delay_Req (entry 27 the last).
constexpr std::size_t kHeaderEntries = 28;
// clang-format off
constexpr std::array<std::array<std::uint16_t, kHeaderEntries>, 2> kHeader = {{
    {0x0300, 0x0301, 0x0302, 0x0007,
     0x030B, 0x030C, 0x030D, 0x030E, 0x030F, 0x0310, 0x0311, 0x0312,
     0x0313, 0x0314, 0x0315, 0x0316, 0x0317, 0x0318, 0x0319, 0x031A,
     0x6222, 0x0A22, 0x4A22, 0x1222,
     0x632F, 0x0B2F, 0x4B2F, 0x172F},
    {0x0300, 0x0301, 0x0302, 0x0307,
     0x030D, 0x030E, 0x030F, 0x0310, 0x0311, 0x0312, 0x0313, 0x0314,
     0x0315, 0x0316, 0x0317, 0x0318, 0x0319, 0x031A, 0x031B, 0x031C,
     0x6224, 0x0A24, 0x4A24, 0x1224,
     0x6331, 0x0B31, 0x4B31, 0x1731},
}};
// clang-format on

// ---- Hash keys ---------------------------------------------------------------------------------
constexpr std::uint32_t kHashKeyFirst = 22;
constexpr std::uint32_t kHashKeyCount = 16;
constexpr std::uint32_t kHashKeyLast = 0x8000;

// ---- Delay_Req template ------------------------------------------------------------------------
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
// Offsets of the untagged frame; ipAt() moves them behind a tag.
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::uint8_t kVersion = 0x60;
constexpr std::size_t kPayloadLength = 4;  // from the IPv6 header's start
constexpr std::size_t kNextHeader = 6;
constexpr std::size_t kHopLimit = 7;
constexpr std::uint8_t kHopLimitValue = 64;
constexpr std::size_t kIpv6Udp = 54;
constexpr std::size_t kIpv6UdpLength = 58;
// UDP header, 44-byte message and two zero octets.
constexpr std::uint16_t kDatagramBytes = 54;

constexpr IpProbeLayout kIpv6Layout = {
    .recordBytes = kIpv6ProbeRecordBytes,
    .addressUnits = 8,
    .flagsUnit = 24,
    .controlUnit = 28,
    .etherType = kEtherIpv6,
    .udp = kIpv6Udp,
    // Enabled, UDP destination port 319 (half-word 28), Delay_Req of versionPTP 2 (31), domain.
    .filterHead = {{
        {0x80000000, 0x0F1C013F, 0x051F0102, 0xCC210000},
        {0x80000000, 0x0F1E013F, 0x05210102, 0xCC230000},
    }},
    .captureFirst = {0x00290000, 0x002B0000},
};

}  // namespace

Ipv6ProbeBuild::Ipv6ProbeBuild(Ipv6ProbeSources sources)
    : IpProbeBuild(kIpv6Layout, commonOf(sources)), sources_(std::move(sources)) {
  initDelayReqTemplate();
}

std::vector<std::uint8_t> Ipv6ProbeBuild::ownAddressBytes() const {
  plat::Ipv6Address::Value a{};
  if (sources_.ownAddress) {
    (void)plat::Ipv6Address::fromText(sources_.ownAddress().c_str(), a);  // no address: all zero
  }
  return {a.begin(), a.end()};
}

std::vector<std::uint8_t> Ipv6ProbeBuild::grandmasterAddressBytes(const GrandmasterEngineRecord& gm) const {
  return {gm.ipv6Address.begin(), gm.ipv6Address.end()};
}

std::vector<std::uint16_t> Ipv6ProbeBuild::clientHeaderUnits(std::uint8_t vlan) const {
  const auto& e = kHeader[vlanIndex(vlan)];
  return {e.begin(), e.end()};
}

std::int32_t Ipv6ProbeBuild::loadHashKeys() {
  const std::uint32_t start = fpgaMap().hashKeys.start;
  for (std::uint32_t i = 0; i < kHashKeyCount; ++i) {
    const std::uint32_t key = (kHashKeyFirst + i) | (i + 1 == kHashKeyCount ? kHashKeyLast : 0);
    if (ptpengine::writeReg(start + 4 * i, key) != 0) {
      plat::log_msg(LOG_ERR, "hash keys load init error");
      return -1;
    }
  }
  return 0;
}

std::int32_t Ipv6ProbeBuild::programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset) {
  return programAddressHashRecord(gm.ipv6Address, gm.logDelayRespInterval, hashOffset, gm.clientRamOffset);
}

std::int32_t Ipv6ProbeBuild::removeHashRecordEntry(const GrandmasterEngineRecord& gm) {
  return removeAddressHashRecordEntry(gm.ipv6Address, gm.hashRecordOffset);
}

// ---- Delay_Req template ------------------------------------------------------------------------

void Ipv6ProbeBuild::putTrafficClass(std::uint8_t vlan) {
  const std::uint8_t dscp = sources_.dscp ? sources_.dscp() : 0;
  std::vector<std::uint8_t>& b = delayReq_[vlanIndex(vlan)];
  b[ipAt(vlan, kIp)] = static_cast<std::uint8_t>(kVersion | (dscp >> 4));
  b[ipAt(vlan, kIp) + 1] = static_cast<std::uint8_t>((dscp << 4) & 0xF0);
}

void Ipv6ProbeBuild::initDelayReqTemplate() {
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    std::vector<std::uint8_t>& b = delayReq_[vlan];
    b = delayReqImage(vlan, 2u * kIpv6DelayReqTemplateUnits[vlan]);
    putTrafficClass(vlan);
    const std::size_t ip = ipAt(vlan, kIp);
    plat::put_be16(&b[ip + kPayloadLength], kDatagramBytes);
    b[ip + kNextHeader] = kProtocolUdp;
    b[ip + kHopLimit] = kHopLimitValue;
    plat::put_be16(&b[ipAt(vlan, kIpv6UdpLength)], kDatagramBytes);
  }
}

void Ipv6ProbeBuild::refreshDelayReqTemplate() {
  const std::uint8_t vlan = fpgaIsVlanMode();
  putTrafficClass(vlan);
  plat::put_be16(&delayReq_[vlan][ptpAt(vlan, kPtpFlags)], 0);
}

void Ipv6ProbeBuild::finishDelayReq(std::uint8_t vlan, std::array<std::uint16_t, 8>* metadata) {
  const std::uint8_t v = vlanIndex(vlan);
  std::vector<std::uint8_t>& b = delayReq_[v];
  *metadata = {};
  (*metadata)[0] = kIpv6DelayReqMetadata[v];
  (*metadata)[2] = kIpv6DelayReqFrameBytes[v];
  // The IPv6 header cleared but for the payload length, and the next header in the hop-limit
  // byte: summed with the datagram it is the UDP pseudo-header of zero addresses, which the
  // engine completes with the record's addresses.
  const std::size_t ip = ipAt(v, kIp);
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(ip), kIpv6HeaderBytes, std::uint8_t{0});
  plat::put_be16(&b[ip + kPayloadLength], kDatagramBytes);
  b[ip + kHopLimit] = kProtocolUdp;
  (*metadata)[1] = svc::inetChecksum(std::span<const std::uint8_t>(b.data() + ip, kIpv6HeaderBytes + kDatagramBytes));
  putTrafficClass(v);
  b[ip + kNextHeader] = kProtocolUdp;
  b[ip + kHopLimit] = kHopLimitValue;
}

}  // namespace probeengine
