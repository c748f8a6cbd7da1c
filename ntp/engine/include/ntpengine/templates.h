// The NTP reply templates: the complete Ethernet / IP / UDP / NTP frame from which the packet
// engine builds every NTP packet it sends (its answers in server mode, its requests in probe
// mode). The daemon sets what describes the server and the port; the engine fills, per packet,
// the MAC and IP addresses, the UDP destination port, the originate, receive and transmit
// timestamps and the checksums, which the template leaves 0.
//
// One template per NTP version (4 and 3), in the program's IP version, untagged or 802.1Q-tagged
// after the port's VLAN mode. Ahead of each template the engine reads four metadata words: the
// control half-word, the UDP checksum seed (the checksum over the template with every
// engine-filled field still 0, from which the engine completes each packet's checksum) and the
// frame length.
//
// Frame layouts (offsets of the untagged frame; the tagged one carries 81 00 00 00 at offset 12
// and every later field 4 bytes further on). The image written to the engine is the frame plus
// 4 zero bytes.
//
//   IPv6 (frame 110 bytes)                      IPv4 (frame 90 bytes)
//   0   destination MAC      0                  0   destination MAC      0
//   6   source MAC           port record 0      6   source MAC           port record 0
//   12  EtherType            0x86DD             12  EtherType            0x0800
//   14  version, class, flow 6C C0 00 00        14  version, IHL         0x45
//   18  payload length       56                 15  type of service      traffic class
//   20  next header          17                 16  total length         76
//   21  hop limit            ttl                18  identification       0
//   22  source address       0                  20  flags, fragment      0x4000
//   38  destination address  0                  22  TTL                  ttl
//   54  UDP source port      123                23  protocol             17
//   56  UDP destination port 0                  24  header checksum      0
//   58  UDP length           56                 26  source, destination  0
//   60  UDP checksum         0                  34  UDP: 123, 0, 56, 0
//   62  NTP header (48)                         42  NTP header (48)
//
//   (C C: the traffic class, 184 giving 6B 80.)
//   NTP header: 0 LI/VN/mode, 1 stratum, 2 poll (0 in server mode; in probe mode the probe
//   interval, at least 4), 3 precision 0xE9, 4 root delay 0, 8 root dispersion, 12 reference
//   id, 16 reference time (seconds; fraction 0), 24-47 originate, receive, transmit 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ntpengine {

inline constexpr std::uint8_t kNtpModeClient = 3;  // the probe
inline constexpr std::uint8_t kNtpModeServer = 4;
inline constexpr std::uint8_t kNtpPort = 123;

enum class IpVersion : std::uint8_t { kIpv4 = 4, kIpv6 = 6 };

// What the daemon puts into its templates.
struct TemplateFields {
  std::array<std::uint8_t, 6> mac{};  // the port's MAC (taken by the build step only)
  std::uint8_t leapStatus = 0xC0;     // the leap indicator in bits 7-6 (0xC0: not synchronised)
  std::uint8_t ntpMode = kNtpModeServer;
  std::uint8_t stratum = 0;
  std::int8_t probeInterval = 0;
  std::uint32_t rootDispersion = 0;
  std::uint32_t refId = 0;
  std::uint32_t referenceTime = 0;  // seconds since 1900
  std::uint8_t trafficClass = 0;    // DSCP << 2
  std::uint8_t ttl = 64;
};

// Metadata control half-word bits.
inline constexpr std::uint16_t kControlValid = 0x8000;
inline constexpr std::uint16_t kControlFixed = 0x0200;
inline constexpr std::uint16_t kControlVlan = 0x0100;
inline constexpr std::uint16_t kControlIpv6 = 0x0060;
inline constexpr std::uint16_t kControlIpv4 = 0x00A0;
inline constexpr unsigned kControlKindShift = 10;
inline constexpr std::uint16_t kKindServer = 1;
inline constexpr std::uint16_t kKindProbe = 2;

inline constexpr std::size_t kMetadataUnits = 8;
inline constexpr std::size_t kMaxTemplateBytes = 118;  // tagged IPv6 frame + 4
inline constexpr std::size_t kTemplateTailBytes = 4;

// Where the templates lie in a template page.
inline constexpr std::uint32_t kV4TemplateSlot = 0x000;
inline constexpr std::uint32_t kV3TemplateSlot = 0x100;
inline constexpr std::uint32_t kMetadataBytes = 16;

// Frame geometry of an IP version and VLAN mode.
struct FrameLayout {
  std::size_t ipHeader;  // start of the IP header
  std::size_t udp;       // start of the UDP header
  std::size_t ntp;       // start of the NTP header
  std::size_t frame;     // frame length
};
FrameLayout frameLayout(IpVersion ip, bool vlan);

// One finished template: its metadata and the bytes written to the engine (frame + 4).
struct TemplateImage {
  std::array<std::uint16_t, kMetadataUnits> metadata{};
  std::array<std::uint8_t, kMaxTemplateBytes> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> written() const { return {bytes.data(), size}; }
  std::size_t halfWords() const { return size / 2; }
  std::uint16_t halfWord(std::size_t i) const {
    return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
};

// The template of one NTP version in one IP version, as the daemon keeps it: build takes the
// MAC and the NTP fields, update the NTP fields alone (and, for IPv4, the type of service);
// finish sets the IP fields that follow the settings, computes the checksum seed and gives the
// image of the VLAN mode asked for.
class NtpTemplate {
 public:
  NtpTemplate(IpVersion ip, std::uint8_t version) : ip_(ip), version_(version) {}

  void build(const TemplateFields& fields);
  void update(const TemplateFields& fields);
  TemplateImage finish(const TemplateFields& fields, bool vlan) const;

  IpVersion ip() const { return ip_; }
  std::uint8_t version() const { return version_; }

 private:
  IpVersion ip_;
  std::uint8_t version_;
  std::array<std::uint8_t, 6> mac_{};
  TemplateFields ntp_{};
};

// The poll byte: 0 in server mode; in probe mode the probe interval, raised to 4 below 4.
std::int8_t templatePoll(std::uint8_t ntpMode, std::int8_t probeInterval);

}  // namespace ntpengine
