// What the IP probes' builds of the packet engine share (the IPv4 probe, ipv4_probe.h, and the
// IPv6 probe, ipv6_probe.h): the engine sends the probe's Delay_Req to the grandmaster over UDP
// from one client record, one scheduler entry and one Delay_Req template. The builds differ in
// the record's size and where its fields sit, the field-descriptor header, the filter positions
// and the IP header of the template; the rest is one code here. Hash keys, protocol entries,
// transmit capture, response limit and the scheduler entry are the layer-2 probe's
// (l2_probe.h), as are the cancel and removal of the grandmaster's client.
//
// Client record (half-words; the positions after unit 7 are the layout's):
//   1 0x8000 (the valid bit)   4-6 grandmaster MAC   7 its VLAN tag
//   8 on: own address, then the grandmaster's (address order, two bytes a half-word)
//   flags: flagField first octet of Announce, Sync, Follow_Up, Delay_Req: the unicastFlag
//          (0x0400) in unicast mode, 0 in multicast mode; Follow_Up masked with 0xFD00
//   control: control words of the same four (0x0500 | Announce interval, Sync interval, 0x0400,
//            0x017F)
//
// Filter program (32 words): words 0-3 enable it and match the UDP destination port 319, a
// Delay_Req of versionPTP 2 and the domain (bits 8-15 of word 3); words 16-21 capture the
// sourcePortIdentity and sequenceId, one half-word each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "probeengine/l2_probe.h"
#include "probeengine/probe_build.h"

namespace probeengine {

// Where one IP build keeps its fields. Frame offsets are those of the untagged frame; a tagged
// frame has everything from byte 12 on four bytes later.
struct IpProbeLayout {
  std::uint32_t recordBytes;
  std::size_t addressUnits;  // of one address in the record
  std::size_t flagsUnit;     // Announce's; Sync, Follow_Up and Delay_Req follow
  std::size_t controlUnit;   // the same
  std::uint16_t etherType;
  std::size_t udp;  // the UDP header in the frame; the PTP message follows it
  // Filter words 0-3 and the first captured half-word, [vlan].
  std::array<std::array<std::uint32_t, 4>, 2> filterHead;
  std::array<std::uint32_t, 2> captureFirst;
};

inline constexpr std::uint16_t kIpProbeUnicastFlag = 0x0400;
inline constexpr std::size_t kIpProbeRecordMac = 4;
inline constexpr std::size_t kIpProbeRecordVlanTag = 7;
inline constexpr std::size_t kIpProbeRecordOwnAddress = 8;

class IpProbeBuild : public ProbeEngineBuild {
 public:
  // ---- EngineBuild ----
  ControlVariant controlVariant() const override { return ControlVariant::kProbe; }
  std::uint32_t getClientRecordSize() const override { return layout_.recordBytes; }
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
  // grandmaster's existing record rewritten and its entry checked (checkClient).
  std::int32_t programClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) override;
  std::int32_t cancelClientMsg(GrandmasterEngineRecord& gm, std::int32_t msgType) override {
    return base_.cancelClientMsg(gm, msgType);
  }
  std::int32_t removeClient(GrandmasterEngineRecord& gm) override { return base_.removeClient(gm); }

  // ---- Client operations ----
  // With force set the record takes the grandmaster's MAC (valid bit cleared meanwhile); the
  // scheduler entry then follows the grandmaster's Delay_Req interval.
  std::int32_t checkClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate);
  std::int32_t schedulerAddEntry(const GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint32_t entryOffset) {
    return base_.schedulerAddEntry(gm, msgType, entryOffset, gm.clientRamOffset);
  }
  std::int32_t readClientRecord(const GrandmasterEngineRecord& gm, std::vector<std::uint16_t>& units);
  // Half-words 4 on; the valid word and the engine's word 1 are left alone.
  std::int32_t writeClientRecord(const GrandmasterEngineRecord& gm, const std::vector<std::uint16_t>& units);
  std::int32_t updateClientMac(const GrandmasterEngineRecord& gm);

  // ---- Tables ----
  // The grandmaster's record for the current mode and own address.
  std::vector<std::uint16_t> buildProbeClientRecord(const GrandmasterEngineRecord& gm) const;
  // The 32 filter words of a VLAN mode for a domain.
  std::array<std::uint32_t, 32> filterProgram(std::uint8_t vlan, std::uint8_t domain) const;
  // The entries of the field-descriptor header of a VLAN mode.
  virtual std::vector<std::uint16_t> clientHeaderUnits(std::uint8_t vlan) const = 0;

  // ---- Delay_Req template ----
  virtual void initDelayReqTemplate() = 0;
  virtual void refreshDelayReqTemplate() = 0;
  std::int32_t writeDelayReqTemplate();
  // What writeDelayReqTemplate writes for a VLAN mode: the metadata and the image, finished by
  // the build (lengths, padding, checksum).
  std::array<std::uint16_t, 8> delayReqMetadata(std::uint8_t vlan);
  std::vector<std::uint8_t> delayReqTemplate(std::uint8_t vlan);

  std::uint8_t fpgaIsVlanMode() const { return base_.fpgaIsVlanMode(); }

 protected:
  IpProbeBuild(const IpProbeLayout& layout, const L2ProbeSources& common);

  // flagField's first octet of the current mode.
  virtual std::uint16_t flagsOfMode() const { return kIpProbeUnicastFlag; }
  // The own address and the grandmaster's, in address order.
  virtual std::vector<std::uint8_t> ownAddressBytes() const = 0;
  virtual std::vector<std::uint8_t> grandmasterAddressBytes(const GrandmasterEngineRecord& gm) const = 0;

  // Offsets of the frame of a VLAN mode.
  static std::size_t frameAt(std::uint8_t vlan, std::size_t untagged) {
    return untagged + (untagged >= kFrameEtherType && vlan != 0 ? kFrameTagBytes : 0);
  }
  std::size_t ptpAt(std::uint8_t vlan, std::size_t field) const { return frameAt(vlan, layout_.udp + 8) + field; }
  // A template image of `bytes` bytes with the fields both builds fill: own MAC, the tag's
  // EtherType, the build's EtherType, UDP ports 319 to 319 (length and checksum the build's) and
  // the PTP Delay_Req of the own port in the domain, flagField 0.
  std::vector<std::uint8_t> delayReqImage(std::uint8_t vlan, std::size_t bytes) const;
  // Writes metadata and image (its bytes as half-words) at the start of the inactive page.
  static std::int32_t writeDelayReqImage(std::span<const std::uint16_t> metadata, std::span<const std::uint8_t> image);
  // Finishes the image of a VLAN mode for writing and gives its metadata.
  virtual void finishDelayReq(std::uint8_t vlan, std::array<std::uint16_t, 8>* metadata) = 0;
  static std::uint8_t vlanIndex(std::uint8_t vlan) { return vlan != 0 ? 1 : 0; }

  static constexpr std::size_t kFrameEtherType = 12;
  static constexpr std::size_t kFrameTagBytes = 4;
  static constexpr std::size_t kPtpFlags = 6;

  // The Delay_Req images of both VLAN modes.
  std::array<std::vector<std::uint8_t>, 2> delayReq_;
  L2ProbeSources common_;
  L2ProbeBuild base_;

 private:
  const IpProbeLayout& layout_;
};

}  // namespace probeengine
