// The IPv4 probe's build of the packet engine: the engine sends the probe's Delay_Req to the
// grandmaster over UDP/IPv4 from one 40-byte client record (ptpengine/client_record40.h), one
// scheduler entry and a UDP/IPv4 Delay_Req template. The field-descriptor header is the IPv4
// grandmaster's, except that its last flagField and control-word entries place the Delay_Req
// fields; the filter program passes the Delay_Req of the probe's domain. Hash keys, protocol
// entries, transmit capture, response limit and the scheduler are the layer-2 probe's
// (l2_probe.h), as are the cancel and removal of the grandmaster's client.
//
// Client record (half-words, ClientRecord40's layout):
//   4-6 grandmaster MAC   7 its VLAN tag   8-9 own address   10-11 grandmaster address
//   12-15 flagField first octet of Announce, Sync, Follow_Up, Delay_Req: the unicastFlag (0x0400)
//         in unicast mode, 0 in multicast mode; Follow_Up masked with 0xFD00
//   16-19 control words of the same four (0x0500 | Announce interval, Sync interval, 0x0400, 0x017F)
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

#include "probeengine/l2_probe.h"
#include "probeengine/probe_build.h"
#include "ptpengine/client_record40.h"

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
inline constexpr std::uint16_t kIpv4UnicastFlag = 0x0400;

class Ipv4ProbeBuild final : public ProbeEngineBuild {
 public:
  explicit Ipv4ProbeBuild(Ipv4ProbeSources sources);

  // ---- EngineBuild ----
  ControlVariant controlVariant() const override { return ControlVariant::kProbe; }
  std::uint32_t getClientRecordSize() const override { return ptpengine::kClientRecord40Bytes; }
  std::int32_t programClientHeader(std::uint8_t vlanMode) override;
  std::int32_t loadFilters() override;
  std::int32_t loadHashKeys() override { return base_.loadHashKeys(); }
  std::int32_t loadProtocolRam() override { return base_.loadProtocolRam(); }
  std::int32_t initTemplates() override;  // initDelayReqTemplate
  std::int32_t loadTemplates() override;  // writeDelayReqTemplate
  std::int32_t updateTemplate(std::int32_t kind) override;
  std::int32_t loadTransCapture(std::uint8_t flag) override { return base_.loadTransCapture(flag); }
  std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit) override {
    return base_.fpgaProgramResponseLimitCommand(limit);
  }

  // ---- ProbeEngineBuild ----
  // Message type 1 only: a new record and scheduler entry, or the Delay_Req fields of the
  // grandmaster's existing record rewritten.
  std::int32_t programClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) override;
  std::int32_t cancelClientMsg(GrandmasterEngineRecord& gm, std::int32_t msgType) override {
    return base_.cancelClientMsg(gm, msgType);
  }
  std::int32_t removeClient(GrandmasterEngineRecord& gm) override { return base_.removeClient(gm); }

  // ---- Tables ----
  static std::array<std::uint16_t, 16> clientHeaderEntries(std::uint8_t vlan);
  // The 32 filter words of a VLAN mode for a domain.
  static std::array<std::uint32_t, 32> filterProgram(std::uint8_t vlan, std::uint8_t domain);
  // The grandmaster's record for the current mode and own address.
  ptpengine::ClientRecord40 buildProbeClientRecord(const GrandmasterEngineRecord& gm) const;

  // ---- Delay_Req template ----
  void initDelayReqTemplate();
  void refreshDelayReqTemplate();
  std::int32_t writeDelayReqTemplate();
  // What writeDelayReqTemplate writes for a VLAN mode: the metadata and the image (its bytes,
  // zero-padded to its half-words), with lengths and checksum finished.
  std::array<std::uint16_t, 8> delayReqMetadata(std::uint8_t vlan);
  std::vector<std::uint8_t> delayReqTemplate(std::uint8_t vlan);

 private:
  bool padded() const;
  std::uint16_t flagsOfMode() const;
  void finishDelayReq(std::uint8_t vlan, std::array<std::uint16_t, 8>* metadata);

  Ipv4ProbeSources sources_;
  L2ProbeBuild base_;
  std::array<std::vector<std::uint8_t>, 2> delayReq_;
};

}  // namespace probeengine
