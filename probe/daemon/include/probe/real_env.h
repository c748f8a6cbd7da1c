// The probe daemon's outside dependencies as the card has them: the packet engine of the
// layer-2 probe's build with its transmit-timestamp cache, the layer-2 port interface with the
// receive-timestamp list, the alarm library, the redundancy daemon's state flag, the probe
// interface's hardware address and the report lines to the management card (through the
// card-communication daemon's client library).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "probe/daemon.h"
#include "probe/engine_ops.h"
#include "probe/env.h"
#include "probe/l2_port.h"
#include "probe/startup.h"
#include "probeengine/engine_control.h"
#include "probeengine/l2_probe.h"
#include "probeengine/tx_timestamps.h"
#include "ptpstack/list.h"

namespace probe {

class RealProbeParts final : public StartupSystem, public StackLinks, public ReportSink {
 public:
  RealProbeParts();
  ~RealProbeParts() override;
  RealProbeParts(const RealProbeParts&) = delete;
  RealProbeParts& operator=(const RealProbeParts&) = delete;

  // The daemon's shared state, which the engine's build and the port interface read.
  void attach(ProbeDaemonState& state) { state_ = &state; }
  PacketEngine& engine() { return ops_; }

  // ---- StartupSystem ----
  int getPtpIfaceMac(const ProbeIfaceTable& table, bool vlanMode, std::uint8_t* mac) override;
  // Layer-2 frames carry no hop limit: the value is kept for the IP builds' port interfaces.
  void storeHopLimit(int hops) override { hopLimit_ = hops; }
  void setVlanMode(bool on) override { vlanMode_ = on; }
  void clearAlarm(int id, int instance) override;
  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
  int ptpStateDataReady(int instance) override;
  int packetEngineInit(std::uint16_t instance) override;
  int packetEngineStart(bool ptpEnabled, bool vlanMode) override;
  void packetEngineStop() override { (void)control_.packetEngineStop(); }
  void packetEnginePause() override { (void)control_.packetEnginePause(); }
  void packetEngineReleasePause() override { (void)control_.packetEngineReleasePause(); }
  void packetEngineSetResponseLimit(std::uint32_t limit) override {
    (void)control_.packetEngineSetResponseLimit(limit);
  }

  // ---- ReportSink ----
  // One line to the management card: probe channel instance + 1, the NUL sent with the text.
  void sendReportLine(std::string_view line) override;

  // ---- StackLinks ----
  // Opens the layer-2 port on the active probe interface; a failure ends the process (255).
  void portItfInit() override;
  void portItfClose() override { port_.close(); }
  void timestampItfStart() override {}
  void timestampItfInit() override;
  void timestampItfDestroy() override;
  int popTimestamp(PTP2_Timestamp_T* request) override;
  void portItfSend(std::uint16_t, const PTP2_Message& message) override { (void)L2PortItf::send(message); }

 private:
  int openPort();
  void deliver(std::span<const std::uint8_t> message, const PTP2_Time_T& rxTime);

  ProbeDaemonState* state_ = nullptr;
  std::uint8_t mac_[6] = {};
  int hopLimit_ = 0;
  bool vlanMode_ = false;
  probeengine::L2ProbeBuild build_;
  probeengine::EngineControl control_;
  probeengine::TxTimestampCache cache_;
  ProbeEngineOps ops_;
  L2PortItf port_;
  std::mutex timesLock_;
  PTP2_List_T* times_ = nullptr;
};

}  // namespace probe
