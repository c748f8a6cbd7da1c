// The engine's modules joined to the core: the unicast port with its node list, the command
// language, the negotiation, the message layer and the best master comparison, driven by the
// event loop (ptpgm::EngineModules) and seeing the engine through the environment's data sets
// and the control interface (ptpgm::UnicastEnv, ptpgm::ProtoLink).
//
// main creates one EngineWiring and passes it as the engine modules of the control interface;
// the port is created by PTP2_Api_start. attach() hands it the daemon's facts (the interface
// table's VLAN lookup, the link facts) once they exist. Operations of modules that are not part
// of the daemon yet (state transfer, client-list and MAC snapshots, management messages,
// address learning, client alarms) keep the defaults of their interfaces.
#pragma once

#include "ptpgm/api.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/unicast_env.h"
#include "ptpgm/unicast_proto_link.h"

namespace ptpgm {

class EngineWiring : public EngineModules, public UnicastEnv {
 public:
  EngineWiring() : link_(*this) {}
  void attach(DaemonFacts* facts) { facts_ = facts != nullptr ? facts : &noFacts_; }

  // ---- EngineModules ----
  PTP2_UnicastPort_T* newUnicastPort(PTP2_Env_T* env, std::uint16_t portNumber) override;
  void freeUnicastPort(PTP2_UnicastPort_T* port) override;
  void tick(PTP2_UnicastPort_T* port) override;
  void receiveMulticast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) override;
  void receiveUnicast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) override;
  void setPortState(PTP2_UnicastPort_T* port, std::uint8_t state) override;
  void setAnnounceReceiptTimer(PTP2_UnicastPort_T* port, std::uint32_t seconds, bool start) override;
  void setTransportMode(PTP2_UnicastPort_T* port, std::int32_t mode) override;
  std::int32_t getTransportMode(PTP2_UnicastPort_T* port) override;
  void executeCommandLine(PTP2_Env_T* env, const char* text, std::uint32_t length) override;
  void reprogramAllClients(PTP2_Env_T* env) override;

  // ---- UnicastEnv ----
  PTP2_DefaultDS_T* defaultDs() override { return &env_->defaultDs; }
  PTP2_CurrentDS_T* currentDs() override { return &env_->currentDs; }
  PTP2_ParentDS_T* parentDs() override { return &env_->parentDs; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &env_->timePropertiesDs; }
  ProtoLink* protoLink() override { return &link_; }
  std::uint32_t leaseMargin() override;
  std::uint32_t durationExtension() override;
  int isStandby() override;
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) override;
  void removeNode(const std::uint8_t* clockIdentity) override;
  void saveNvm() override;
  void resetNvm() override;
  void setTwoStep(std::uint8_t on) override;
  void setPriority1(std::uint8_t value) override;
  void setPriority2(std::uint8_t value) override;
  void bmcSetPassive(std::uint8_t passive) override;
  void rxDelayReq(PTP2_Message* msg, std::uint16_t ifIndex, std::uint8_t path) override;
  void rxAnnounce(PTP2_UnicastNode_T* node, PTP2_Message* msg) override;

  PTP2_ApiState* api() const { return env_ != nullptr ? env_->api : nullptr; }

 private:
  // The negotiation's and the message layer's view of the port and the daemon.
  class Link : public UnicastProtoLink {
   public:
    explicit Link(EngineWiring& owner) : owner_(owner) {}
    void send(const PTP2_Message& msg, std::uint16_t ifIndex) override;
    void injectCommandLine(const char* line) override;
    int reportedPortState() override;
    void setReportedPortState(int state) override;
    bool standby() override;
    bool interfaceRateTlv() override;
    std::uint8_t linkSpeedCode() override;

   private:
    EngineWiring& owner_;
  };

  PTP2_Env_T* env_ = nullptr;
  DaemonFacts noFacts_;
  DaemonFacts* facts_ = &noFacts_;
  Link link_;
};

}  // namespace ptpgm
