// What the unicast port, its nodes, the frame analyser and the command language read from and
// ask of the rest of the grandmaster engine: the data sets, the unicast settings, client address
// learning, the interface table, client alarms, the engine control calls the command language
// makes, and the protocol handlers the frame analyser dispatches to.
//
// The engine environment implements it and hands it to PTP2_UnicastPort_T_new; tests pass a
// double. Every member has a harmless default (nothing learnt, nothing raised, received
// messages freed) except the data sets, which the port cannot run without.
#pragma once

#include <cstdint>

#include "korv_ptp_records.h"
#include "ptpgm/address.h"
#include "ptpgm/node_rules.h"
#include "ptpgm/proto_link.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/message.h"

struct PTP2_UnicastPort_T;
struct PTP2_UnicastNode_T;

namespace ptpgm {

class PacketEngine;

class UnicastEnv {
 public:
  virtual ~UnicastEnv() = default;

  // ---- Data sets of the engine (owned by the environment, read and written by the port) ----
  virtual PTP2_DefaultDS_T* defaultDs() = 0;
  virtual PTP2_CurrentDS_T* currentDs() = 0;
  virtual PTP2_ParentDS_T* parentDs() = 0;
  virtual PTP2_TimePropertiesDS_T* timePropertiesDs() = 0;

  // The negotiation's view of the port and the daemon (null: Signaling frames are dropped).
  virtual ProtoLink* protoLink() { return nullptr; }

  // ---- Settings ----------------------------------------------------------------------------
  // 0 Unicast, 1 Multicast, 2 Hybrid (default: the clock interface's).
  virtual std::uint8_t addressingMode();
  // PTP profile index (default: the clock interface's).
  virtual std::uint8_t profile();
  // Seconds added to every Announce lease, and to every lease.
  virtual std::uint32_t leaseMargin() { return 0; }
  virtual std::uint32_t durationExtension() { return 0; }
  // 1 on the standby card of a redundant pair.
  virtual int isStandby() { return 0; }

  // ---- Client address learning --------------------------------------------------------------
  // The MAC the engine must send to for a client and whether it is on the interface's subnet;
  // 0, or -1 when it cannot be learnt now (default: only the multicast group and the own
  // address resolve, to the multicast MAC).
  virtual int getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local);
  // 1 when the address is the address of interface entry 0 (default: the interface table's).
  virtual int isOwnIpAddress(const PortAddress& address);

  // ---- Interface table -----------------------------------------------------------------------
  // The first enabled row 1..17 with this VLAN id; 0, or -1 when none (default: the interface
  // table the PTP stack sees).
  virtual int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row);

  // ---- Client alarms and removal -------------------------------------------------------------
  // kind 1 ADD, 2 DROP.
  virtual void raiseClientAlarm(const std::uint8_t* /*clockIdentity*/, std::uint8_t /*kind*/) {}
  // Queues the removal of a node whose leases all ended (the command line "s <id> r n").
  virtual void removeNode(const std::uint8_t* /*clockIdentity*/) {}

  // ---- Engine control the command language calls -------------------------------------------
  // The packet-engine driver (default: the one bound to its request names).
  virtual PacketEngine& packetEngine();
  // What the build's nodes do differently when a message type starts or stops and when their
  // timers tick (ptpgm/node_rules.h); the plain rules by default.
  virtual NodeRules& nodeRules() { return plainNodeRules(); }
  virtual void saveNvm() {}
  virtual void resetNvm() {}
  virtual void setTwoStep(std::uint8_t /*on*/) {}
  virtual void setPriority1(std::uint8_t /*value*/) {}
  virtual void setPriority2(std::uint8_t /*value*/) {}
  // Sends the client a Signaling CANCEL for one message type (default: the port's negotiation).
  virtual void txCancel(PTP2_UnicastNode_T* node, std::uint32_t msgType);
  // The stop's CANCEL of one message type, to every port (default: the port's negotiation).
  virtual void txStopCancel(PTP2_UnicastNode_T* node, std::uint32_t msgType);
  // The best master's pause (1) or release (0) of the own-identity pseudo-node.
  virtual void bmcSetPassive(std::uint8_t /*passive*/) {}

  // ---- Protocol handlers of received frames (each takes over the message and frees it) -------
  // Defaults: Signaling frames to the port's negotiation, Delay_Req and Announce to the message
  // layer (without a protoLink they are freed unread), management messages freed unread.
  virtual void rxSignaling(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex);
  virtual void rxHwSignaling(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex);
  // path 0 unicast, 1 multicast.
  virtual void rxDelayReq(PTP2_Message* msg, std::uint16_t ifIndex, std::uint8_t path);
  // An Announce for the own-identity pseudo-node's message layer.
  virtual void rxAnnounce(PTP2_UnicastNode_T* node, PTP2_Message* msg);
  virtual void mmReceive(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex);
};

}  // namespace ptpgm
