// What a probe build of the packet engine offers the probe daemon beside the engine control's
// steps (build.h): the grandmaster's client record and the scheduling of its Delay_Req. The
// layer-2 probe (l2_probe.h) and the IPv4 probe (ipv4_probe.h) are such builds; the daemon holds
// whichever its program was built with.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "probeengine/build.h"

namespace probeengine {

class EngineControl;

// PTP messageType values the probe's engine knows.
inline constexpr std::int32_t kMsgSync = 0;
inline constexpr std::int32_t kMsgDelayReq = 1;
inline constexpr std::int32_t kMsgFollowUp = 8;
inline constexpr std::int32_t kMsgDelayResp = 9;
inline constexpr std::int32_t kMsgAnnounce = 11;

// The engine's part of the grandmaster record: what the driver reads to program the grandmaster
// and the offsets it keeps there (0: none).
struct GrandmasterEngineRecord {
  std::array<std::uint8_t, 6> mac{};
  std::uint16_t vlanTag = 0;
  std::int8_t logAnnounceInterval = 0;
  std::int8_t logSyncInterval = 0;
  std::int8_t logDelayRespInterval = 0;        // the interval at which the engine sends Delay_Req
  std::uint32_t ipv4Address = 0;               // IPv4 builds' records (host order)
  std::array<std::uint8_t, 16> ipv6Address{};  // IPv6 builds' records (address order)
  std::uint32_t clientRamOffset = 0;
  std::uint32_t schedulerOffset = 0;
  std::uint32_t hashRecordOffset = 0;
};

class ProbeEngineBuild : public EngineBuild {
 public:
  // The grandmaster's client record and Delay_Req scheduler entry (message type 1 only); the
  // offsets are kept in the record.
  virtual std::int32_t programClient(GrandmasterEngineRecord& gm, std::int32_t msgType,
                                     std::uint8_t forceMacUpdate) = 0;
  virtual std::int32_t cancelClientMsg(GrandmasterEngineRecord& gm, std::int32_t msgType) = 0;
  virtual std::int32_t removeClient(GrandmasterEngineRecord& gm) = 0;
};

// The probe's engine-control client operations of any probe build (guarded by the started flag).
std::int32_t packetEngineClientProgram(EngineControl& control, ProbeEngineBuild& build, GrandmasterEngineRecord& gm,
                                       std::int32_t msgType, std::uint8_t forceMacUpdate);
std::int32_t packetEngineClientMsgCancel(EngineControl& control, ProbeEngineBuild& build, GrandmasterEngineRecord& gm,
                                         std::int32_t msgType);
std::int32_t packetEngineClientRemove(EngineControl& control, ProbeEngineBuild& build, GrandmasterEngineRecord& gm);

// The grandmaster's hash record of the IP builds: word 0 its Delay_Req allowance, word 1 its
// client record, from word 2 on its address (4 or 16 bytes), each group of four address bytes
// a, b, c, d as the word d << 24 | c << 16 | b << 8 | a; linked under the hash of the address
// (ptpengine::calcAddressHash, an IPv4 address in the first four of 16 bytes).
std::int32_t programAddressHashRecord(std::span<const std::uint8_t> address, std::int8_t logDelayRespInterval,
                                      std::uint32_t hashOffset, std::uint32_t clientRamOffset);
std::int32_t removeAddressHashRecordEntry(std::span<const std::uint8_t> address, std::uint32_t hashOffset);

// The same for the IPv4 builds' records (the address in ipv4Address).
std::int32_t programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset,
                               std::uint32_t clientRamOffset);
std::int32_t removeHashRecordEntry(std::uint32_t ipv4Address, std::uint32_t hashOffset);
std::int32_t updateInboundClient(std::uint32_t hashOffset, std::int8_t logInterval);
std::int32_t removeInboundClient(const GrandmasterEngineRecord& gm);

}  // namespace probeengine
