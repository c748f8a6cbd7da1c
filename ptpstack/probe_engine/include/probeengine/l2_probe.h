// The layer-2 probe's build of the packet engine: one client record for the grandmaster, one
// scheduler entry that makes the engine send the probe's Delay_Req template to it at the
// Delay_Req interval, the four filters, the Announce and Delay_Req protocol entries, the
// transmit-capture program that records when each Delay_Req left, and the hash keys and records
// of the IPv4 builds (kept, but never programmed by the layer-2 probe).
//
// Client records are 32 bytes (8 words; half-word 2k in bits 0-15 of word k, a half-word of two
// bytes holding the first in bits 8-15):
//   word 0  bit 31 valid            word 1  0 (the engine's)
//   word 2  mac[2..3] << 16 | mac[0..1]    word 3  vlanTag << 16 | mac[4..5]
//   words 4, 5  0
//   word 6  control word of Sync << 16 | control word of Announce
//   word 7  control word of Delay_Req << 16 | control word of Follow_Up
// Scheduler entry: word 0 bit 31 valid, bits 8-15 the phase bit, bits 0-7 the Delay_Req
// interval; word 1 the client record offset / 4.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "probeengine/driver.h"
#include "probeengine/probe_build.h"

namespace probeengine {

class EngineControl;

// What the probe's build reads from the rest of the daemon.
struct L2ProbeSources {
  std::function<std::uint8_t()> vlanMode;                      // the port interface's VLAN mode
  std::function<std::array<std::uint8_t, 6>()> macAddress;     // the probe interface's MAC
  std::function<std::array<std::uint8_t, 8>()> clockIdentity;  // the clock interface's identity
  std::function<std::uint8_t()> domainNumber;                  // of the default data set
};

// Golden tables of this build, [vlan] = 0 untagged, 1 tagged.
inline constexpr std::array<std::array<std::uint32_t, 6>, 2> kL2ClientHeader = {{
    {0x03010300, 0x00070302, 0x0A0A620A, 0x120A4A0A, 0x0B176317, 0x17174B17},
    {0x03010300, 0x03070302, 0x0A0C620C, 0x120C4A0C, 0x0B196319, 0x17194B19},
}};
inline constexpr std::uint32_t kL2ClientRecordBytes = 32;
inline constexpr std::uint32_t kL2FilterCount = 4;
inline constexpr std::uint16_t kDelayReqFrameBytes[2] = {58, 62};
inline constexpr std::uint16_t kDelayReqTemplateUnits[2] = {31, 33};
inline constexpr std::uint16_t kDelayReqMetadata[2] = {0x8A00, 0x8B00};

class L2ProbeBuild final : public ProbeEngineBuild {
 public:
  explicit L2ProbeBuild(L2ProbeSources sources);

  // ---- EngineBuild ----
  ControlVariant controlVariant() const override { return ControlVariant::kProbe; }
  std::uint32_t getClientRecordSize() const override { return kL2ClientRecordBytes; }
  std::int32_t programClientHeader(std::uint8_t vlanMode) override;
  std::int32_t loadFilters() override;
  std::int32_t loadHashKeys() override;
  std::int32_t loadProtocolRam() override;
  std::int32_t initTemplates() override;  // delayReqTemplateInit
  std::int32_t loadTemplates() override;
  std::int32_t updateTemplate(std::int32_t kind) override;
  std::int32_t loadTransCapture(std::uint8_t flag) override;
  std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit) override;  // limit + limit / 100

  std::uint8_t fpgaIsVlanMode() const;

  // ---- Client record ----
  static std::uint16_t getMsgControlWord(const GrandmasterEngineRecord& gm, std::int32_t msgType);
  static std::array<std::uint32_t, 8> buildClientRecord32(const GrandmasterEngineRecord& gm);
  std::int32_t readClientRecord32(std::uint32_t recordOffset, std::array<std::uint32_t, 8>& words);
  // Words 2 to 7; words 0 and 1 are the valid bit and the engine's.
  std::int32_t writeClientRecord32(std::uint32_t recordOffset, const std::array<std::uint32_t, 8>& words);
  std::int32_t updateClientMac(std::uint32_t recordOffset, const std::array<std::uint8_t, 6>& mac);

  // ---- Client operations (message type 1, Delay_Req, only) ----
  std::int32_t programClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) override;
  std::int32_t addClient(GrandmasterEngineRecord& gm, std::int32_t msgType);
  std::int32_t addOutboundClient(GrandmasterEngineRecord& gm, std::int32_t msgType);
  std::int32_t checkClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate);
  // The same over a record of another layout, whose MAC the given operation rewrites.
  static std::int32_t checkClientWith(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate,
                                      const std::function<std::int32_t()>& updateMac);
  std::int32_t cancelClientMsg(GrandmasterEngineRecord& gm, std::int32_t msgType) override;
  std::int32_t removeClient(GrandmasterEngineRecord& gm) override;
  std::int32_t schedulerAddEntry(const GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint32_t entryOffset,
                                 std::uint32_t recordOffset);

  // ---- Tables ----
  std::int32_t protocolAddEntry(std::int32_t msgType);
  // The filters of a VLAN mode with the own clockIdentity ORed into filter 2.
  std::array<std::array<std::uint32_t, 32>, kL2FilterCount> filterTable(std::uint8_t vlan) const;
  static std::array<std::uint32_t, 32> transCaptureProgram(std::uint8_t vlan);

  // ---- Delay_Req template ----
  void delayReqTemplateInit();
  void delayReqTemplateUpdate();
  std::int32_t loadDelayReqTemplate();
  // The template bytes of the VLAN mode, zero-padded to its half-words.
  std::vector<std::uint8_t> delayReqTemplate(std::uint8_t vlan) const;

  // ---- Hash records of the IPv4 builds ----
  std::int32_t programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset,
                                 std::uint32_t clientRamOffset);
  std::int32_t removeHashRecordEntry(std::uint32_t ipv4Address, std::uint32_t hashOffset);
  std::int32_t updateInboundClient(std::uint32_t hashOffset, std::int8_t logInterval);
  std::int32_t removeInboundClient(const GrandmasterEngineRecord& gm);

 private:
  L2ProbeSources sources_;
  std::array<std::vector<std::uint8_t>, 2> delayReq_;
};

}  // namespace probeengine
