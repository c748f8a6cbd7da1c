// The probe daemon's outside dependencies as the card has them: the packet engine of the
// program's build with its transmit-timestamp cache, the build's packet port with the
// receive-timestamp list (probe_port.h), the alarm library, the redundancy daemon's state flag, the probe
// interface's hardware address and the report lines to the management card (through the
// card-communication daemon's client library).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "probe/daemon.h"
#include "probe/engine_ops.h"
#include "probe/env.h"
#include "probe/probe_port.h"
#include "probe/startup.h"
#include "probeengine/engine_control.h"
#include "probeengine/tx_timestamps.h"
#include "ptpstack/list.h"

namespace probe {

class RealProbeParts final : public StartupSystem, public StackLinks, public ReportSink, public ProbeDaemonView {
 public:
  // The program's build makes its port and engine build over this object's view of the daemon.
  explicit RealProbeParts(const MakeProbeBuild& makeBuild);
  ~RealProbeParts() override;
  RealProbeParts(const RealProbeParts&) = delete;
  RealProbeParts& operator=(const RealProbeParts&) = delete;

  // The daemon's shared state, which the engine's build and the port interface read.
  void attach(ProbeDaemonState& state) { state_ = &state; }
  PacketEngine& engine() { return ops_; }

  // ---- StartupSystem ----
  int getPtpIfaceMac(const BuildIfaceTable& table, bool vlanMode, std::uint8_t* mac) override;
  // Kept for the IP builds' port interfaces; layer-2 frames carry no hop limit.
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
  // Opens the build's port on the active probe interface; a failure ends the process (255).
  void portItfInit() override;
  void portItfClose() override { build_->port().close(); }
  void timestampItfStart() override {}
  void timestampItfInit() override;
  void timestampItfDestroy() override;
  int popTimestamp(PTP2_Timestamp_T* request) override;
  void portItfSend(std::uint16_t, const PTP2_Message& message) override { (void)build_->port().send(message); }

  // ---- ProbeDaemonView ----
  std::uint8_t vlanMode() const override { return vlanMode_ ? 1 : 0; }
  std::array<std::uint8_t, 6> macAddress() const override;
  std::array<std::uint8_t, 8> clockIdentity() const override;
  std::uint8_t domainNumber() const override;
  std::uint8_t dscp() const override;
  std::uint8_t profile() const override;
  std::string ownAddress() const override;
  bool paddedFrames() const override { return state_ != nullptr && state_->ctx.paddedFrames; }

 private:
  int openPort();
  void deliver(std::span<const std::uint8_t> message, const PTP2_Time_T* rxTime, const PortAddress& sender);

  ProbeDaemonState* state_ = nullptr;
  std::uint8_t mac_[6] = {};
  int hopLimit_ = 0;
  bool vlanMode_ = false;
  std::unique_ptr<ProbeBuildParts> build_;
  probeengine::EngineControl control_;
  probeengine::TxTimestampCache cache_;
  ProbeEngineOps ops_;
  std::mutex timesLock_;
  PTP2_List_T* times_ = nullptr;
};

}  // namespace probe
