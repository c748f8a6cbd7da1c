// The probe's packet engine as the PTP engine sees it: the family's engine control with the
// program's probe build (layer 2 or IPv4) and the transmit-timestamp cache, over the grandmaster
// record.
#pragma once

#include "probe/env.h"
#include "probeengine/engine_control.h"
#include "probeengine/probe_build.h"
#include "probeengine/tx_timestamps.h"

namespace probe {

class ProbeEngineOps : public PacketEngine {
 public:
  ProbeEngineOps(probeengine::EngineControl& control, probeengine::ProbeEngineBuild& build,
                 probeengine::TxTimestampCache& cache)
      : control_(control), build_(build), cache_(cache) {}

  std::int32_t setDithering(std::uint8_t on) override { return control_.packetEngineSetDithering(on); }
  std::int32_t getDithering(std::uint8_t* out) override { return control_.packetEngineGetDithering(out); }
  std::int32_t setActiveEngine(std::uint16_t engine) override { return control_.packetEngineSetActiveEngine(engine); }
  std::int32_t dumpMemory() override { return control_.packetEngineDumpMemory(); }
  std::int32_t collectTxTimestamps() override { return cache_.collectTxTimestamps(control_); }
  void resetTxTimestampCache() override { cache_.resetTxTimestampCache(); }
  std::int32_t getTxTimestamp(std::int32_t sequenceId, std::uint32_t* seconds, std::uint32_t* nanoseconds) override {
    return cache_.getTxTimestamp(sequenceId, seconds, nanoseconds);
  }
  std::int32_t clientProgram(PTP2_GmSignalingDS_T& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) override;
  std::int32_t clientMsgCancel(PTP2_GmSignalingDS_T& gm, std::int32_t msgType) override;
  std::int32_t clientRemove(PTP2_GmSignalingDS_T& gm) override;

  // The driver's view of the grandmaster record (its address text as an IPv4 address when it is
  // one, else 0), and the offsets it leaves there.
  static probeengine::GrandmasterEngineRecord engineRecord(const PTP2_GmSignalingDS_T& gm);
  static void keepOffsets(const probeengine::GrandmasterEngineRecord& record, PTP2_GmSignalingDS_T& gm);

 private:
  probeengine::EngineControl& control_;
  probeengine::ProbeEngineBuild& build_;
  probeengine::TxTimestampCache& cache_;
};

}  // namespace probe
