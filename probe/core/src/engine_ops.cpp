/*
 * Runs the packet engine's client operations on the stack's grandmaster records. Each operation
 * builds a temporary engine record from the stack's one, passes it to the engine and copies three
 * offsets back afterwards. Those offsets are the only state carried from one call to the next,
 * since the temporary record is dropped on return.
 */
#include "probe/engine_ops.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace probe {

namespace {

// networkProtocol of a UDP/IPv6 port address: its 16 address bytes, not a text.
constexpr std::uint16_t kUdpIpv6NetworkProtocol = 2;

}  // namespace

probeengine::GrandmasterEngineRecord ProbeEngineOps::engineRecord(const PTP2_GmSignalingDS_T& gm) {
  probeengine::GrandmasterEngineRecord r;
  r.mac = gm.mac;
  r.vlanTag = gm.vlanTag;
  r.logAnnounceInterval = gm.logInterval[kGmAnnounce];
  r.logSyncInterval = gm.logInterval[kGmSync];
  r.logDelayRespInterval = gm.logInterval[kGmDelayResp];
  if (gm.address.networkProtocol == kUdpIpv6NetworkProtocol) {
    // The 16 address bytes as they are.
    std::memcpy(r.ipv6Address.data(), gm.address.address, r.ipv6Address.size());
  } else {
    // One byte longer than the address field and zeroed, so the text is terminated even when it
    // fills the field. The copy below is capped at the field size should addressLength be larger.
    char text[sizeof gm.address.address + 1] = {};
    std::memcpy(text, gm.address.address, std::min<std::size_t>(gm.address.addressLength, sizeof gm.address.address));
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) == 1) {
      r.ipv4Address = ntohl(a.s_addr);
    }
  }
  r.clientRamOffset = gm.clientRamOffset;
  r.schedulerOffset = gm.schedulerOffset;
  r.hashRecordOffset = gm.hashRecordOffset;
  return r;
}

void ProbeEngineOps::keepOffsets(const probeengine::GrandmasterEngineRecord& record, PTP2_GmSignalingDS_T& gm) {
  gm.clientRamOffset = record.clientRamOffset;
  gm.schedulerOffset = record.schedulerOffset;
  gm.hashRecordOffset = record.hashRecordOffset;
}

std::int32_t ProbeEngineOps::clientProgram(PTP2_GmSignalingDS_T& gm, std::int32_t msgType,
                                           std::uint8_t forceMacUpdate) {
  probeengine::GrandmasterEngineRecord r = engineRecord(gm);
  const std::int32_t result = probeengine::packetEngineClientProgram(control_, build_, r, msgType, forceMacUpdate);
  // Done whatever the result is, so the offsets also reach gm after a failed call; the next
  // engineRecord starts from them.
  keepOffsets(r, gm);
  return result;
}

std::int32_t ProbeEngineOps::clientMsgCancel(PTP2_GmSignalingDS_T& gm, std::int32_t msgType) {
  probeengine::GrandmasterEngineRecord r = engineRecord(gm);
  const std::int32_t result = probeengine::packetEngineClientMsgCancel(control_, build_, r, msgType);
  keepOffsets(r, gm);
  return result;
}

std::int32_t ProbeEngineOps::clientRemove(PTP2_GmSignalingDS_T& gm) {
  probeengine::GrandmasterEngineRecord r = engineRecord(gm);
  const std::int32_t result = probeengine::packetEngineClientRemove(control_, build_, r);
  keepOffsets(r, gm);
  return result;
}

}  // namespace probe
