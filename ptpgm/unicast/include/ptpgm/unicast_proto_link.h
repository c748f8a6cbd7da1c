// The negotiation's and the message layer's view of the unicast port (ptpgm::ProtoLink) over
// the real port and node list. The daemon derives from it and adds what only the daemon has:
// sending, command-line injection, the reported port state, the card role and the link facts.
#pragma once

#include "ptpgm/proto_link.h"
#include "ptpgm/unicast_port.h"

namespace ptpgm {

class UnicastProtoLink : public ProtoLink {
 public:
  // The port may be set after construction (the port's environment hands this link to the port
  // while the port is being created).
  explicit UnicastProtoLink(PTP2_UnicastPort_T* port = nullptr) : port_(port) {}
  void setPort(PTP2_UnicastPort_T* port) { port_ = port; }
  PTP2_UnicastPort_T* port() const { return port_; }

  PTP2_DefaultDS_T& defaultDs() override { return *port_->defaultDs; }
  std::uint16_t portNumber() override { return port_->portNumber; }
  std::uint32_t portState() override { return port_->portState; }
  void restartAnnounceReceiptTimer() override { PTP2_Timer_T_start(&port_->announceReceiptTimer); }

  PTP2_UnicastNode_T* addNode(const std::uint8_t clockIdentity[8], const PortAddress& address, std::uint16_t ifIndex,
                              std::uint8_t isStatic, std::uint8_t existingOnly, std::uint8_t noLookup) override {
    return PTP2_UnicastPort_T_addNode(port_, clockIdentity, &address, ifIndex, isStatic, existingOnly, noLookup);
  }
  PTP2_UnicastNode_T* findNode(const std::uint8_t clockIdentity[8]) override {
    return PTP2_UnicastPort_T_findNode(port_, clockIdentity);
  }
  const std::uint8_t* nodeClockIdentity(PTP2_UnicastNode_T* node) override { return node->record.clockIdentity; }
  const PortAddress& nodeAddress(PTP2_UnicastNode_T* node) override { return node->record.portAddress; }
  std::uint16_t nodeIfIndex(PTP2_UnicastNode_T* node) override { return node->record.ifIndex; }
  NodeLease nodeLease(PTP2_UnicastNode_T* node, unsigned slot) override {
    return NodeLease{node->record.enabled[slot], node->record.logInterval[slot], node->record.duration[slot]};
  }

  void startMessage(PTP2_UnicastNode_T* node, std::uint32_t messageType, std::int8_t logInterval,
                    std::uint32_t duration) override {
    PTP2_UnicastNode_T_startMessage(node, messageType, logInterval, duration);
  }
  void stopMessage(PTP2_UnicastNode_T* node, std::uint32_t messageType) override {
    PTP2_UnicastNode_T_stopMessage(node, messageType);
  }
  void startAnnounce(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) override {
    PTP2_UnicastNode_T_startAnnounce(node, logInterval, duration);
  }
  void startSync(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) override {
    PTP2_UnicastNode_T_startSync(node, logInterval, duration);
  }
  void startDelayResp(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) override {
    PTP2_UnicastNode_T_startDelayResp(node, logInterval, duration);
  }

 private:
  PTP2_UnicastPort_T* port_;
};

}  // namespace ptpgm
