// The IPv4 probe's build of the packet engine (the part it shares with the IPv6 probe is
// ip_probe.h): one 40-byte client record (ptpengine/client_record40.h) and a UDP/IPv4 Delay_Req
// template. The field-descriptor header is the IPv4 grandmaster's, except that its last
// flagField and control-word entries place the Delay_Req fields.
//
// Client record (half-words, ClientRecord40's layout):
//   4-6 grandmaster MAC   7 its VLAN tag   8-9 own address   10-11 grandmaster address
//   12-15 flagField first octet of Announce, Sync, Follow_Up, Delay_Req   16-19 their control words
//
// Filter program: UDP destination port at half-word 18, PTP header at 21, captures from 31 (VLAN
// two half-words later).
//
// Delay_Req template (untagged offsets; the tagged frame has 0x8100 and the tag control at 12
// and everything from 12 on four bytes later):
//   0  destination MAC (the engine's)     6  own MAC            12 0x0800
//   14 0x45   15 type of service (DSCP)   16 total length 72    18 identification 0
//   20 0x4000 (don't fragment)            22 TTL 64             23 protocol 17
//   24 header checksum 0                  26 source, 30 destination address (the engine's)
//   34 UDP source port 319   36 destination port 319   38 UDP length 52   40 UDP checksum 0
//   42 PTP: 0x01 Delay_Req, 0x02 versionPTP 2, messageLength 44, domainNumber, flagField 0,
//      correctionField 0, clockIdentity at +20, portNumber 1 at +28, sequenceId, control and
//      originTimestamp the engine's
// Padded (the padded-frame setting, unicast mode only) the headers state a 1514-byte frame
// (total length 1500, UDP length 1480; 1496 and 1476 tagged) and the metadata asks the engine to
// fill it; the image written stays the short one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "probeengine/ip_probe.h"
#include "probeengine/probe_build.h"

namespace probeengine {

// What the IPv4 probe's build reads from the rest of the daemon.
struct Ipv4ProbeSources {
  std::function<std::uint8_t()> vlanMode;                      // the port interface's VLAN mode
  std::function<std::array<std::uint8_t, 6>()> macAddress;     // the probe interface's MAC
  std::function<std::array<std::uint8_t, 8>()> clockIdentity;  // the clock interface's identity
  std::function<std::uint8_t()> domainNumber;                  // of the default data set
  std::function<std::uint8_t()> dscp;                          // the clock interface's DSCP byte
  std::function<std::string()> ownAddress;                     // the probe interface's address text
  std::function<bool()> multicastMode;                         // the probe listens to the group
  std::function<bool()> paddedFrames;                          // the padded-frame setting
};

// Golden values of this build, [vlan] = 0 untagged, 1 tagged.
inline constexpr std::uint16_t kIpv4DelayReqFrameBytes[2] = {86, 90};
inline constexpr std::uint16_t kIpv4DelayReqTemplateUnits[2] = {45, 47};
inline constexpr std::uint16_t kIpv4DelayReqMetadata[2] = {0x8AA0, 0x8BA0};
inline constexpr std::uint16_t kIpv4PaddedFrameBytes = 1514;
inline constexpr std::array<std::uint16_t, 3> kIpv4PaddedMetadata = {714, 80, 81};

class Ipv4ProbeBuild final : public IpProbeBuild {
 public:
  explicit Ipv4ProbeBuild(Ipv4ProbeSources sources);

  static std::array<std::uint16_t, 16> clientHeaderEntries(std::uint8_t vlan);
  std::vector<std::uint16_t> clientHeaderUnits(std::uint8_t vlan) const override;

  // ---- Delay_Req template ----
  void initDelayReqTemplate() override;
  void refreshDelayReqTemplate() override;

 private:
  std::uint16_t flagsOfMode() const override;
  std::vector<std::uint8_t> ownAddressBytes() const override;
  std::vector<std::uint8_t> grandmasterAddressBytes(const GrandmasterEngineRecord& gm) const override;
  bool padded() const;
  void finishDelayReq(std::uint8_t vlan, std::array<std::uint16_t, 8>* metadata) override;

  Ipv4ProbeSources sources_;
};

}  // namespace probeengine
