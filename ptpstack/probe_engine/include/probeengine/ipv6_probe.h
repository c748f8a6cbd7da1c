// The IPv6 probe's build of the packet engine (the part it shares with the IPv4 probe is
// ip_probe.h): one 64-byte client record, a 28-entry field-descriptor header, sixteen hash keys
// over the IPv6 source address and a UDP/IPv6 Delay_Req template. The probe serves unicast
// grandmasters only, so its records always carry the unicastFlag.
//
// Client record (32 half-words; record half-word k + 4 belongs to header entry k):
//   4-6 grandmaster MAC   7 its VLAN tag   8-15 own address   16-23 grandmaster address
//   24-27 flagField first octet of Announce, Sync, Follow_Up, Delay_Req   28-31 their control words
//
// Filter program: UDP destination port at half-word 28, PTP header at 31, captures from 41 (VLAN
// two half-words later), the positions of a UDP/IPv6 frame.
//
// Delay_Req template (untagged offsets; the tagged frame has 0x8100 and the tag control at 12
// and everything from 12 on four bytes later):
//   0  destination MAC (the engine's)   6  own MAC   12 0x86DD
//   14 0x60 | DSCP >> 4   15 DSCP << 4: version 6, the traffic class, flow label 0
//   18 payload length 54   20 next header 17   21 hop limit 64
//   22 source, 38 destination address (the engine's)
//   54 UDP source port 319   56 destination port 319   58 UDP length 54   60 UDP checksum 0
//   62 PTP: 0x01 Delay_Req, 0x02 versionPTP 2, messageLength 44, domainNumber, flagField 0,
//      correctionField 0, clockIdentity at +20, portNumber 1 at +28, sequenceId, control and
//      originTimestamp the engine's
//   106 two zero octets after the message (the UDP/IPv6 transport's trailer)
// There is no padded form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "probeengine/ip_probe.h"
#include "probeengine/probe_build.h"

namespace probeengine {

// What the IPv6 probe's build reads from the rest of the daemon.
struct Ipv6ProbeSources {
  std::function<std::uint8_t()> vlanMode;                      // the port interface's VLAN mode
  std::function<std::array<std::uint8_t, 6>()> macAddress;     // the probe interface's MAC
  std::function<std::array<std::uint8_t, 8>()> clockIdentity;  // the clock interface's identity
  std::function<std::uint8_t()> domainNumber;                  // of the default data set
  std::function<std::uint8_t()> dscp;                          // the clock interface's DSCP byte
  std::function<std::string()> ownAddress;                     // the probe interface's IPv6 address text
};

// Golden values of this build, [vlan] = 0 untagged, 1 tagged.
inline constexpr std::uint32_t kIpv6ProbeRecordBytes = 64;
inline constexpr std::uint16_t kIpv6DelayReqFrameBytes[2] = {108, 112};
inline constexpr std::uint16_t kIpv6DelayReqTemplateUnits[2] = {56, 58};
inline constexpr std::uint16_t kIpv6DelayReqMetadata[2] = {0x8A60, 0x8B60};

class Ipv6ProbeBuild final : public IpProbeBuild {
 public:
  explicit Ipv6ProbeBuild(Ipv6ProbeSources sources);

  std::vector<std::uint16_t> clientHeaderUnits(std::uint8_t vlan) const override;
  // Frame bytes 22 to 37, the source address of an untagged frame ("hash keys load init error").
  std::int32_t loadHashKeys() override;

  // ---- Hash record (kept in the driver; the probe programs no inbound client) ----
  std::int32_t programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset);
  std::int32_t removeHashRecordEntry(const GrandmasterEngineRecord& gm);

  // ---- Delay_Req template ----
  void initDelayReqTemplate() override;
  void refreshDelayReqTemplate() override;

 private:
  std::vector<std::uint8_t> ownAddressBytes() const override;
  std::vector<std::uint8_t> grandmasterAddressBytes(const GrandmasterEngineRecord& gm) const override;
  void putTrafficClass(std::uint8_t vlan);
  void finishDelayReq(std::uint8_t vlan, std::array<std::uint16_t, 8>* metadata) override;

  Ipv6ProbeSources sources_;
};

}  // namespace probeengine
