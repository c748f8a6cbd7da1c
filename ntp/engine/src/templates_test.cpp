// The reply templates byte for byte, and their checksum seed against a UDP checksum computed
// here from the pseudo-header, independently of the template code.
#include "ntpengine/templates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/hex.h"

namespace ntpengine {
namespace {

using kit::hex_bytes;

// The card: MAC 02:00:00:00:00:02, DSCP 46 (traffic class 184), hop limit 64, a leap second to
// insert, root dispersion 3, reference time 0xEB0D5E00. Server: stratum 1, "GPS"; probe:
// stratum 2, reference id 0, probe interval 6.
TemplateFields cardFields(std::uint8_t mode) {
  TemplateFields f;
  f.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  f.leapStatus = 0x40;
  f.ntpMode = mode;
  f.stratum = mode == kNtpModeServer ? 1 : 2;
  f.probeInterval = 6;
  f.rootDispersion = 3;
  f.refId = mode == kNtpModeServer ? 0x47505300 : 0;
  f.referenceTime = 0xEB0D5E00;
  f.trafficClass = 184;
  f.ttl = 64;
  return f;
}

// Frame fields.
const char* const kEthIpv6 = "00 00 00 00 00 00  02 00 00 00 00 02  86 DD";
const char* const kEthIpv6Vlan = "00 00 00 00 00 00  02 00 00 00 00 02  81 00 00 00  86 DD";
const char* const kEthIpv4 = "00 00 00 00 00 00  02 00 00 00 00 02  08 00";
const char* const kEthIpv4Vlan = "00 00 00 00 00 00  02 00 00 00 00 02  81 00 00 00  08 00";
const char* const kIpv6 =
    "6B 80 00 00  00 38 11 40"
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const char* const kIpv4 = "45 B8 00 4C  00 00 40 00  40 11 00 00  00 00 00 00  00 00 00 00";
const char* const kUdp = "00 7B 00 00 00 38 00 00";
// NTP header up to the reference time; originate, receive and transmit follow as zeros.
const char* const kNtpV4Server = "64 01 00 E9  00 00 00 00  00 00 00 03  47 50 53 00  EB 0D 5E 00 00 00 00 00";
const char* const kNtpV3Server = "5C 01 00 E9  00 00 00 00  00 00 00 03  47 50 53 00  EB 0D 5E 00 00 00 00 00";
const char* const kNtpV4Probe = "63 02 06 E9  00 00 00 00  00 00 00 03  00 00 00 00  EB 0D 5E 00 00 00 00 00";
const char* const kNtpV3Probe = "5B 02 06 E9  00 00 00 00  00 00 00 03  00 00 00 00  EB 0D 5E 00 00 00 00 00";
const std::string kTimestampsAndTail(2 * (24 + 4), '0');

struct GoldenCase {
  IpVersion ip;
  std::uint8_t version;
  bool vlan;
  std::uint8_t mode;
  std::uint16_t control;
  std::uint16_t seed;
  std::uint16_t frame;
  const char* eth;
  const char* ipHeader;
  const char* ntp;
};

constexpr IpVersion k6 = IpVersion::kIpv6;
constexpr IpVersion k4 = IpVersion::kIpv4;
constexpr std::uint8_t kS = kNtpModeServer;
constexpr std::uint8_t kP = kNtpModeClient;

const GoldenCase kGolden[] = {
    {k6, 4, false, kS, 0x8660, 0xB6B7, 110, kEthIpv6, kIpv6, kNtpV4Server},
    {k6, 4, false, kP, 0x8A60, 0x4C07, 110, kEthIpv6, kIpv6, kNtpV4Probe},
    {k6, 4, true, kS, 0x8760, 0xB6B7, 114, kEthIpv6Vlan, kIpv6, kNtpV4Server},
    {k6, 4, true, kP, 0x8B60, 0x4C07, 114, kEthIpv6Vlan, kIpv6, kNtpV4Probe},
    {k6, 3, false, kS, 0x8660, 0xBEB7, 110, kEthIpv6, kIpv6, kNtpV3Server},
    {k6, 3, false, kP, 0x8A60, 0x5407, 110, kEthIpv6, kIpv6, kNtpV3Probe},
    {k6, 3, true, kS, 0x8760, 0xBEB7, 114, kEthIpv6Vlan, kIpv6, kNtpV3Server},
    {k6, 3, true, kP, 0x8B60, 0x5407, 114, kEthIpv6Vlan, kIpv6, kNtpV3Probe},
    {k4, 4, false, kS, 0x86A0, 0xB6B7, 90, kEthIpv4, kIpv4, kNtpV4Server},
    {k4, 4, false, kP, 0x8AA0, 0x4C07, 90, kEthIpv4, kIpv4, kNtpV4Probe},
    {k4, 4, true, kS, 0x87A0, 0xB6B7, 94, kEthIpv4Vlan, kIpv4, kNtpV4Server},
    {k4, 4, true, kP, 0x8BA0, 0x4C07, 94, kEthIpv4Vlan, kIpv4, kNtpV4Probe},
    {k4, 3, false, kS, 0x86A0, 0xBEB7, 90, kEthIpv4, kIpv4, kNtpV3Server},
    {k4, 3, false, kP, 0x8AA0, 0x5407, 90, kEthIpv4, kIpv4, kNtpV3Probe},
    {k4, 3, true, kS, 0x87A0, 0xBEB7, 94, kEthIpv4Vlan, kIpv4, kNtpV3Server},
    {k4, 3, true, kP, 0x8BA0, 0x5407, 94, kEthIpv4Vlan, kIpv4, kNtpV3Probe},
};

std::string caseName(const GoldenCase& c) {
  return std::string(c.ip == k6 ? "IPv6" : "IPv4") + " NTPv" + std::to_string(c.version) +
         (c.vlan ? " VLAN" : " plain") + (c.mode == kS ? " server" : " probe");
}

TemplateImage imageOf(const GoldenCase& c, const TemplateFields& f) {
  NtpTemplate t(c.ip, c.version);
  t.build(f);
  return t.finish(f, c.vlan);
}

TEST(NtpTemplates, EveryCombinationByteForByte) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(caseName(c));
    const TemplateImage img = imageOf(c, cardFields(c.mode));
    const std::vector<std::uint8_t> want =
        hex_bytes(std::string(c.eth) + c.ipHeader + kUdp + c.ntp + kTimestampsAndTail);
    EXPECT_EQ(std::vector<std::uint8_t>(img.written().begin(), img.written().end()), want);
    EXPECT_EQ(img.size, c.frame + 4u);
    EXPECT_EQ(img.halfWords(), (c.frame + 4u) / 2);
    const std::array<std::uint16_t, kMetadataUnits> meta = {c.control, c.seed, c.frame, 0, 0, 0, 0, 0};
    EXPECT_EQ(img.metadata, meta);
  }
}

// ---- The checksum seed, checked from first principles ------------------------------------

// RFC 768 / RFC 8200: the ones'-complement sum of the pseudo-header (addresses, upper-layer
// length, protocol 17) and the UDP datagram with its checksum field zero, complemented.
std::uint16_t udpChecksum(const std::vector<std::uint8_t>& src, const std::vector<std::uint8_t>& dst,
                          const std::vector<std::uint8_t>& datagram) {
  std::vector<std::uint8_t> buf(src);
  buf.insert(buf.end(), dst.begin(), dst.end());
  const std::size_t len = datagram.size();
  if (src.size() == 16) {
    buf.insert(buf.end(), {0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0, 0, 0, 17});
  } else {
    buf.insert(buf.end(), {0, 17, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
  buf.insert(buf.end(), datagram.begin(), datagram.end());
  buf[buf.size() - len + 6] = 0;
  buf[buf.size() - len + 7] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < buf.size(); i += 2) {
    sum += (std::uint32_t{buf[i]} << 8) | (i + 1 < buf.size() ? buf[i + 1] : 0);
  }
  while (sum > 0xFFFF) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// Adds a 16-bit value to a ones'-complement sum held complemented (as the seed is).
std::uint16_t addToChecksum(std::uint16_t checksum, std::uint16_t value) {
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum) + std::uint32_t{value};
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(NtpTemplates, SeedCompletesToTheUdpChecksumOfEveryPacket) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(caseName(c));
    const TemplateImage img = imageOf(c, cardFields(c.mode));
    const FrameLayout lay = frameLayout(c.ip, c.vlan);
    std::vector<std::uint8_t> frame(img.bytes.begin(), img.bytes.begin() + lay.frame);
    const std::size_t addrLen = c.ip == k6 ? 16 : 4;
    const std::size_t srcAt = c.ip == k6 ? lay.ipHeader + 8 : lay.ipHeader + 12;

    // With the engine's fields still zero the seed is the datagram's own checksum.
    std::vector<std::uint8_t> zeros(addrLen, 0);
    EXPECT_EQ(img.metadata[1],
              udpChecksum(zeros, zeros, std::vector<std::uint8_t>(frame.begin() + lay.udp, frame.end())));

    // The engine fills addresses, destination port and timestamps and adds each filled
    // half-word to the seed; the result is the packet's checksum.
    std::uint16_t completed = img.metadata[1];
    auto fill = [&](std::size_t at, std::uint8_t seedByte, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        frame[at + i] = static_cast<std::uint8_t>(seedByte + 37 * i);
      }
      for (std::size_t i = 0; i < n; i += 2) {
        completed = addToChecksum(completed, static_cast<std::uint16_t>((frame[at + i] << 8) | frame[at + i + 1]));
      }
    };
    fill(srcAt, 0xFD, 2 * addrLen);  // source and destination
    fill(lay.udp + 2, 0xC3, 2);      // destination port
    fill(lay.ntp + 24, 0x11, 24);    // originate, receive, transmit
    const std::vector<std::uint8_t> src(frame.begin() + srcAt, frame.begin() + srcAt + addrLen);
    const std::vector<std::uint8_t> dst(frame.begin() + srcAt + addrLen, frame.begin() + srcAt + 2 * addrLen);
    EXPECT_EQ(completed, udpChecksum(src, dst, std::vector<std::uint8_t>(frame.begin() + lay.udp, frame.end())));
  }
}

// ---- Fields that follow the daemon's state -----------------------------------------------

TEST(NtpTemplates, FirstByteIsLeapVersionAndMode) {
  struct Case {
    std::uint8_t leapStatus;
    std::uint8_t version;
    std::uint8_t mode;
    std::uint8_t first;
  };
  const Case cases[] = {
      {0xC0, 4, kS, 0xE4},  // not synchronised
      {0x40, 4, kS, 0x64},  // insertion pending
      {0x80, 4, kS, 0xA4},  // deletion pending
      {0x00, 4, kS, 0x24}, {0x00, 3, kS, 0x1C}, {0xC0, 3, kP, 0xDB}, {0x40, 4, kP, 0x63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    TemplateFields f = cardFields(c.mode);
    f.leapStatus = c.leapStatus;
    NtpTemplate t(k6, c.version);
    t.build(f);
    EXPECT_EQ(t.finish(f, false).bytes[62], c.first);
    NtpTemplate t4(k4, c.version);
    t4.build(f);
    EXPECT_EQ(t4.finish(f, true).bytes[46], c.first);
  }
}

TEST(NtpTemplates, PollIsTheProbeIntervalAtLeastFourAndZeroForAServer) {
  struct Case {
    std::uint8_t mode;
    std::int8_t interval;
    std::uint8_t poll;
  };
  const Case cases[] = {{kP, 2, 4}, {kP, 6, 6}, {kP, 4, 4}, {kP, -6, 4}, {kP, 7, 7}, {kS, 6, 0}, {kS, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.interval));
    TemplateFields f = cardFields(c.mode);
    f.probeInterval = c.interval;
    NtpTemplate t(k6, 4);
    t.build(f);
    EXPECT_EQ(t.finish(f, true).bytes[66 + 2], c.poll);  // VLAN frame: NTP header at 66
    NtpTemplate t4(k4, 3);
    t4.build(f);
    EXPECT_EQ(t4.finish(f, false).bytes[42 + 2], c.poll);
  }
}

// The two versions' templates differ in the version bits of the NTP header's first byte and
// nowhere else, metadata included.
TEST(NtpTemplates, VersionsDifferOnlyInTheVersionBits) {
  for (const GoldenCase& c : kGolden) {
    if (c.version != 4) {
      continue;
    }
    SCOPED_TRACE(caseName(c));
    const TemplateFields f = cardFields(c.mode);
    TemplateImage v4 = imageOf(c, f);
    GoldenCase c3 = c;
    c3.version = 3;
    TemplateImage v3 = imageOf(c3, f);
    const std::size_t first = frameLayout(c.ip, c.vlan).ntp;
    EXPECT_EQ(first, c.ip == k6 ? (c.vlan ? 66u : 62u) : (c.vlan ? 46u : 42u));
    EXPECT_EQ(v4.bytes[first] ^ v3.bytes[first], 0x38);  // version 4 (100) against 3 (011)
    v3.bytes[first] = v4.bytes[first];
    EXPECT_EQ(v3.bytes, v4.bytes);
    // The checksum seed follows the byte: 0x20 against 0x18 in its high half.
    EXPECT_EQ(static_cast<std::uint16_t>(v3.metadata[1] - v4.metadata[1]), 0x0800);
    v3.metadata[1] = v4.metadata[1];
    EXPECT_EQ(v3.metadata, v4.metadata);
  }
}

// The IPv4 seed is summed with the TTL byte 0: a new TTL reaches the frame and leaves the seed,
// and the frame's header checksum stays the engine's (0).
TEST(NtpTemplates, Ipv4TtlChangeKeepsTheSeed) {
  for (bool vlan : {false, true}) {
    SCOPED_TRACE(vlan);
    const FrameLayout lay = frameLayout(k4, vlan);
    TemplateFields f = cardFields(kS);
    NtpTemplate t(k4, 4);
    t.build(f);
    const TemplateImage before = t.finish(f, vlan);
    f.ttl = 1;
    t.update(f);
    const TemplateImage after = t.finish(f, vlan);
    EXPECT_EQ(after.bytes[lay.ipHeader + 8], 1);
    EXPECT_EQ(after.bytes[lay.ipHeader + 10], 0);
    EXPECT_EQ(after.bytes[lay.ipHeader + 11], 0);
    EXPECT_EQ(after.metadata, before.metadata);
    TemplateImage back = after;
    back.bytes[lay.ipHeader + 8] = 64;
    EXPECT_EQ(back.bytes, before.bytes);
  }
}

TEST(NtpTemplates, UpdateKeepsTheBuiltMacAndTakesEverythingElse) {
  NtpTemplate t(k6, 4);
  TemplateFields f = cardFields(kS);
  t.build(f);
  f.mac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  f.stratum = 0;
  f.refId = 0x494E4954;  // "INIT"
  f.leapStatus = 0xC0;
  f.trafficClass = 0;
  f.ttl = 255;
  t.update(f);
  const TemplateImage img = t.finish(f, false);
  EXPECT_EQ(std::vector<std::uint8_t>(img.bytes.begin() + 6, img.bytes.begin() + 12), hex_bytes("02 00 00 00 00 02"));
  EXPECT_EQ(std::vector<std::uint8_t>(img.bytes.begin() + 14, img.bytes.begin() + 22),
            hex_bytes("60 00 00 00 00 38 11 FF"));
  EXPECT_EQ(std::vector<std::uint8_t>(img.bytes.begin() + 62, img.bytes.begin() + 78),
            hex_bytes("E4 00 00 E9 00 00 00 00 00 00 00 03 49 4E 49 54"));
}

}  // namespace
}  // namespace ntpengine
