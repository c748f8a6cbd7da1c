// What the negotiation, the PTP message layer and the best master comparison use of the rest of
// the grandmaster: the unicast port with its node list and lease control, and the daemon around
// the engine (general-message send, command lines, the reported port state, the card role, the
// start-up's interface-rate switch and link speed).
//
// The daemon implements it over its unicast port and environment; tests put a table of nodes
// and a recorder of sent frames and command lines behind it. Everything runs on the dispatcher
// thread. Nodes are opaque here: the link answers for their fields.
#pragma once

#include <cstdint>

#include "ptpstack/data_sets.h"
#include "ptpstack/message.h"

struct PTP2_UnicastNode_T;

namespace ptpgm {

// The lease of one message type of a node, as its client record holds it.
struct NodeLease {
  std::uint8_t enabled = 0;
  std::int8_t logInterval = 0;
  std::uint32_t duration = 0;
};

// Port states (IEEE 1588 portState).
inline constexpr std::uint32_t kPortInitializing = 1;
inline constexpr std::uint32_t kPortFaulty = 2;
inline constexpr std::uint32_t kPortDisabled = 3;
inline constexpr std::uint32_t kPortMaster = 6;
inline constexpr std::uint32_t kPortPassive = 7;

class ProtoLink {
 public:
  virtual ~ProtoLink() = default;

  // The unicast port.
  virtual PTP2_DefaultDS_T& defaultDs() = 0;
  virtual std::uint16_t portNumber() = 0;
  // The port's own state word (6 while serving; 1, 2, 3 while not).
  virtual std::uint32_t portState() = 0;
  // The port's Announce-receipt timer: started again from its full timeout.
  virtual void restartAnnounceReceiptTimer() = 0;

  // The node list (PTP2_UnicastPort_T_addNode / _findNode).
  virtual PTP2_UnicastNode_T* addNode(const std::uint8_t clockIdentity[8], const PortAddress& address,
                                      std::uint16_t ifIndex, std::uint8_t isStatic, std::uint8_t existingOnly,
                                      std::uint8_t noLookup) = 0;
  virtual PTP2_UnicastNode_T* findNode(const std::uint8_t clockIdentity[8]) = 0;
  virtual const std::uint8_t* nodeClockIdentity(PTP2_UnicastNode_T* node) = 0;
  virtual const PortAddress& nodeAddress(PTP2_UnicastNode_T* node) = 0;
  virtual std::uint16_t nodeIfIndex(PTP2_UnicastNode_T* node) = 0;
  // slot: PTP2_UNICAST_ANNOUNCE, _SYNC or _DELAY_RESP.
  virtual NodeLease nodeLease(PTP2_UnicastNode_T* node, unsigned slot) = 0;

  // Lease control (PTP2_UnicastNode_T_startMessage / _stopMessage with rate accounting, and the
  // per-type starts without it).
  virtual void startMessage(PTP2_UnicastNode_T* node, std::uint32_t messageType, std::int8_t logInterval,
                            std::uint32_t duration) = 0;
  virtual void stopMessage(PTP2_UnicastNode_T* node, std::uint32_t messageType) = 0;
  virtual void startAnnounce(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) = 0;
  virtual void startSync(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) = 0;
  virtual void startDelayResp(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) = 0;

  // The daemon.
  // Sends a general message through the port interface to msg.address on that interface.
  virtual void send(const PTP2_Message& msg, std::uint16_t ifIndex) = 0;
  // Queues a command line for the command language, run after the current event.
  virtual void injectCommandLine(const char* line) = 0;
  // The port state reported to the management card, and its setter (which raises the
  // port-state alarm).
  virtual int reportedPortState() = 0;
  virtual void setReportedPortState(int state) = 0;
  // True on the standby card.
  virtual bool standby() = 0;
  // The start-up's interface-rate TLV switch, and the link-speed code (1 100 Mbit/s, 2 1 Gbit/s,
  // 3 10 Gbit/s).
  virtual bool interfaceRateTlv() = 0;
  virtual std::uint8_t linkSpeedCode() = 0;
};

}  // namespace ptpgm
