#include "probeengine/l2_probe.h"

#include "probeengine/engine_control.h"

namespace probeengine {

L2ProbeBuild::L2ProbeBuild(L2ProbeSources sources) : sources_(std::move(sources)) {}

std::int32_t L2ProbeBuild::programClientHeader(std::uint8_t vlanMode) {
  (void)vlanMode;
  return -1;
}

std::int32_t L2ProbeBuild::loadFilters() { return -1; }

std::int32_t L2ProbeBuild::loadHashKeys() { return -1; }

std::int32_t L2ProbeBuild::loadProtocolRam() { return -1; }

std::int32_t L2ProbeBuild::initTemplates() { return -1; }

std::int32_t L2ProbeBuild::loadTemplates() { return -1; }

std::int32_t L2ProbeBuild::updateTemplate(std::int32_t kind) {
  (void)kind;
  return -1;
}

std::int32_t L2ProbeBuild::loadTransCapture(std::uint8_t flag) {
  (void)flag;
  return -1;
}

std::int32_t L2ProbeBuild::fpgaProgramResponseLimitCommand(std::uint32_t limit) {
  (void)limit;
  return -1;
}

std::uint8_t L2ProbeBuild::fpgaIsVlanMode() const { return 0; }

std::uint16_t L2ProbeBuild::getMsgControlWord(const GrandmasterEngineRecord& gm, std::int32_t msgType) {
  (void)gm;
  (void)msgType;
  return 0;
}

std::array<std::uint32_t, 8> L2ProbeBuild::buildClientRecord32(const GrandmasterEngineRecord& gm) {
  (void)gm;
  return {};
}

std::int32_t L2ProbeBuild::readClientRecord32(std::uint32_t recordOffset, std::array<std::uint32_t, 8>& words) {
  (void)recordOffset;
  (void)words;
  return -1;
}

std::int32_t L2ProbeBuild::writeClientRecord32(std::uint32_t recordOffset, const std::array<std::uint32_t, 8>& words) {
  (void)recordOffset;
  (void)words;
  return -1;
}

std::int32_t L2ProbeBuild::updateClientMac(std::uint32_t recordOffset, const std::array<std::uint8_t, 6>& mac) {
  (void)recordOffset;
  (void)mac;
  return -1;
}

std::int32_t L2ProbeBuild::programClient(GrandmasterEngineRecord& gm, std::int32_t msgType,
                                         std::uint8_t forceMacUpdate) {
  (void)gm;
  (void)msgType;
  (void)forceMacUpdate;
  return -1;
}

std::int32_t L2ProbeBuild::addClient(GrandmasterEngineRecord& gm, std::int32_t msgType) {
  (void)gm;
  (void)msgType;
  return -1;
}

std::int32_t L2ProbeBuild::addOutboundClient(GrandmasterEngineRecord& gm, std::int32_t msgType) {
  (void)gm;
  (void)msgType;
  return -1;
}

std::int32_t L2ProbeBuild::checkClient(GrandmasterEngineRecord& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) {
  (void)gm;
  (void)msgType;
  (void)forceMacUpdate;
  return -1;
}

std::int32_t L2ProbeBuild::cancelClientMsg(GrandmasterEngineRecord& gm, std::int32_t msgType) {
  (void)gm;
  (void)msgType;
  return -1;
}

std::int32_t L2ProbeBuild::removeClient(GrandmasterEngineRecord& gm) {
  (void)gm;
  return -1;
}

std::int32_t L2ProbeBuild::schedulerAddEntry(const GrandmasterEngineRecord& gm, std::int32_t msgType,
                                             std::uint32_t entryOffset, std::uint32_t recordOffset) {
  (void)gm;
  (void)msgType;
  (void)entryOffset;
  (void)recordOffset;
  return -1;
}

std::int32_t L2ProbeBuild::protocolAddEntry(std::int32_t msgType) {
  (void)msgType;
  return -1;
}

std::array<std::array<std::uint32_t, 32>, kL2FilterCount> L2ProbeBuild::filterTable(std::uint8_t vlan) const {
  (void)vlan;
  return {};
}

std::array<std::uint32_t, 32> L2ProbeBuild::transCaptureProgram(std::uint8_t vlan) {
  (void)vlan;
  return {};
}

void L2ProbeBuild::delayReqTemplateInit() {}

void L2ProbeBuild::delayReqTemplateUpdate() {}

std::int32_t L2ProbeBuild::loadDelayReqTemplate() { return -1; }

std::vector<std::uint8_t> L2ProbeBuild::delayReqTemplate(std::uint8_t vlan) const {
  (void)vlan;
  return {};
}

std::int32_t L2ProbeBuild::programHashRecord(const GrandmasterEngineRecord& gm, std::uint32_t hashOffset,
                                             std::uint32_t clientRamOffset) {
  (void)gm;
  (void)hashOffset;
  (void)clientRamOffset;
  return -1;
}

std::int32_t L2ProbeBuild::removeHashRecordEntry(std::uint32_t ipv4Address, std::uint32_t hashOffset) {
  (void)ipv4Address;
  (void)hashOffset;
  return -1;
}

std::int32_t L2ProbeBuild::updateInboundClient(std::uint32_t hashOffset, std::int8_t logInterval) {
  (void)hashOffset;
  (void)logInterval;
  return -1;
}

std::int32_t L2ProbeBuild::removeInboundClient(const GrandmasterEngineRecord& gm) {
  (void)gm;
  return -1;
}

std::int32_t packetEngineClientProgram(EngineControl& control, L2ProbeBuild& build, GrandmasterEngineRecord& gm,
                                       std::int32_t msgType, std::uint8_t forceMacUpdate) {
  return control.runClientOperation("Packet engine client program failed",
                                    [&] { return build.programClient(gm, msgType, forceMacUpdate); });
}

std::int32_t packetEngineClientMsgCancel(EngineControl& control, L2ProbeBuild& build, GrandmasterEngineRecord& gm,
                                         std::int32_t msgType) {
  return control.runClientOperation("Packet engine client msg cancel failed",
                                    [&] { return build.cancelClientMsg(gm, msgType); });
}

std::int32_t packetEngineClientRemove(EngineControl& control, L2ProbeBuild& build, GrandmasterEngineRecord& gm) {
  return control.runClientOperation("Packet engine client remove failed", [&] { return build.removeClient(gm); });
}

}  // namespace probeengine
