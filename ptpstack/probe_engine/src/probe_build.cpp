#include "probeengine/probe_build.h"

#include "probeengine/engine_control.h"

namespace probeengine {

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
