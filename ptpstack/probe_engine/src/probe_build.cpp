#include "probeengine/probe_build.h"

#include <syslog.h>

#include <algorithm>

#include "platform/log.h"
#include "probe_detail.h"
#include "probeengine/driver.h"
#include "probeengine/engine_control.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"

namespace probeengine {

namespace {

using detail::logError;

// Hash record word 0 of the IPv4 builds.
constexpr std::uint32_t kHashRecordFixed = 0x00C00000;

}  // namespace

// ---- Hash records of the IP builds ----------------------------------------------------------

namespace {

constexpr std::size_t kHashRecordWords = 8;
constexpr std::size_t kHashAddressWord = 2;

std::array<std::uint8_t, 16> hashKeyOf(std::span<const std::uint8_t> address) {
  std::array<std::uint8_t, 16> key{};
  std::copy_n(address.begin(), std::min(address.size(), key.size()), key.begin());
  return key;
}

std::array<std::uint8_t, 4> ipv4Bytes(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a)};
}

}  // namespace

std::int32_t programAddressHashRecord(std::span<const std::uint8_t> address, std::int8_t logDelayRespInterval,
                                      std::uint32_t hashOffset, std::uint32_t clientRamOffset) {
  std::array<std::uint32_t, kHashRecordWords> w{};
  w[0] = kHashRecordFixed | (std::uint32_t{ptpengine::intervalToRateCount(logDelayRespInterval)} << 8);
  w[1] = (clientRamOffset >> 2) & kSchRecordMask;
  const std::array<std::uint8_t, 16> key = hashKeyOf(address);
  for (std::size_t g = 0; 4 * g < std::min(address.size(), key.size()); ++g) {
    w[kHashAddressWord + g] = (std::uint32_t{key[4 * g + 3]} << 24) | (std::uint32_t{key[4 * g + 2]} << 16) |
                              (std::uint32_t{key[4 * g + 1]} << 8) | key[4 * g];
  }
  const std::uint32_t start = fpgaMap().hashRecords.start + hashOffset;
  for (std::uint32_t i = 0; i < w.size(); ++i) {
    if (ptpengine::writeReg(start + 4 * i, w[i]) != 0) {
      logError("reg write failed on programming hash record ");
      return -1;
    }
  }
  ptpengine::hashMarkRecord(hashOffset, true);
  const std::uint16_t hash = ptpengine::calcAddressHash(key);
  switch (ptpengine::checkHashCollision(hash)) {
    case 0:
      return addTableIndexEntry(hash, hashOffset, 1);
    case 1:
      return resolveHashCollision(hash, hashOffset);
    default:
      logError("collision function error");
      return -1;
  }
}

std::int32_t removeAddressHashRecordEntry(std::span<const std::uint8_t> address, std::uint32_t hashOffset) {
  if (removeHash(ptpengine::calcAddressHash(hashKeyOf(address)), hashOffset) != 0) {
    logError("remove hash record entry failed");
    return -1;
  }
  return 0;
}

std::int32_t programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset,
                               std::uint32_t clientRamOffset) {
  return programAddressHashRecord(ipv4Bytes(gm.ipv4Address), gm.logDelayRespInterval, hashOffset, clientRamOffset);
}

std::int32_t removeHashRecordEntry(std::uint32_t ipv4Address, std::uint32_t hashOffset) {
  return removeAddressHashRecordEntry(ipv4Bytes(ipv4Address), hashOffset);
}

std::int32_t updateInboundClient(std::uint32_t hashOffset, std::int8_t logInterval) {
  return ptpengine::updateInboundClient(hashOffset, kMsgDelayResp, logInterval);
}

std::int32_t removeInboundClient(const GrandmasterEngineRecord& gm) {
  if (removeHashRecordEntry(gm.ipv4Address, gm.hashRecordOffset) != 0) {
    logError("remove inbound client failed");
    return -1;
  }
  return 0;
}

// ---- Engine control of the probe's client ----------------------------------------------------

std::int32_t packetEngineClientProgram(EngineControl& control, ProbeEngineBuild& build, GrandmasterEngineRecord& gm,
                                       std::int32_t msgType, std::uint8_t forceMacUpdate) {
  return control.runClientOperation("Packet engine client program failed",
                                    [&] { return build.programClient(gm, msgType, forceMacUpdate); });
}

std::int32_t packetEngineClientMsgCancel(EngineControl& control, ProbeEngineBuild& build, GrandmasterEngineRecord& gm,
                                         std::int32_t msgType) {
  return control.runClientOperation("Packet engine client msg cancel failed",
                                    [&] { return build.cancelClientMsg(gm, msgType); });
}

std::int32_t packetEngineClientRemove(EngineControl& control, ProbeEngineBuild& build, GrandmasterEngineRecord& gm) {
  return control.runClientOperation("Packet engine client remove failed", [&] { return build.removeClient(gm); });
}

}  // namespace probeengine
