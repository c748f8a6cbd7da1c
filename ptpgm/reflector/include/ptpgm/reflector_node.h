// Reflector nodes. A unicast client starts as an ordinary node. Whether a reflector node has a
// keep-alive is the build's trait (kReflectorKeepAlive); with it (refl6), as follows.
//
// The first of a client's Delay_Req that reaches the daemon converts it (command lines "d f", "s f", "a f", in that
// order): its Delay_Resp and Sync grants end and their engine entries go, its Announce entry goes too while the
// Announce grant and lease stay, and all engine state of the client is removed. From then on the packet engine answers
// the client's Delay_Req from its reflector tables, and each Delay_Req that still reaches the daemon restarts the
// node's keep-alive timer. The node goes when the keep-alive or the Announce lease ends.
//
// A conversion whose engine writes fail leaves the node as it was: the types it had already
// taken out are started again, an error line is logged, and the rest of that conversion's lines
// change nothing.
//
// Without keep-alive (refl4), every Delay_Req that reaches the daemon injects "d f" then "s f" for
// its sender, also for a node that already is a reflector node: each takes that type out of the
// engine and ends its grant, and the node is (or stays) a reflector node. Its client record, its
// Announce entry, grant and lease stay; renewed Sync and Delay_Resp grants run their leases (4 s
// of grace, as the plain nodes) but are not programmed; the node ends through its leases or a
// cancellation, as any node. An engine write that fails leaves the node as that command found it,
// with an error line.
//
// Dispatcher thread only, like every node operation.
#pragma once

#include <cstdint>

#include "ptpgm/node_rules.h"
#include "ptpgm/proto_link.h"
#include "ptpgm/unicast_port.h"

static_assert(ptpgm::BuildTraits::kReflector, "reflector nodes belong to reflector builds");

// Keep-alive of the conversion's Announce step, in seconds, before the first Delay_Req of the
// reflector node sets the reflector client timeout.
inline constexpr std::uint32_t PTP2_REFLECTOR_FIRST_KEEP_ALIVE = 100;

// For a reflector node: (re)starts its keep-alive timer with the timeout of `seconds`; no effect
// on other nodes (nor in builds without keep-alive).
void PTP2_UnicastNode_T_restartKeepAlive(PTP2_UnicastNode_T* node, std::uint32_t seconds);
// For a reflector node: clears its three grants and its reflector flag, marks it for the removal
// check and stops its Announce lease; no effect on other nodes.
void PTP2_UnicastNode_T_leaveReflectorMode(PTP2_UnicastNode_T* node);

namespace ptpgm {

// The node rules of a reflector build. Without keep-alive: a reflector node's Sync and
// Delay_Resp are not programmed (its Announce is), every lease runs with the plain nodes' grace, and
// a unicast Delay_Req goes to reflectorRxDelayReq. With keep-alive: a reflector node is never
// programmed into the engine,
// its Sync and Delay_Resp renewals run no lease timer, leases get 3 s (Sync), 2 s (Delay_Resp)
// and 4 s (Announce) of grace, a Delay_Resp lease reaches the engine whatever the addressing
// mode, and the keep-alive timer is ticked after the three leases. A unicast Delay_Req goes to its
// node (reflectorDelayReq) in every addressing mode; one of a clock identity with no node is
// dropped, it never creates one.
class ReflectorNodeRules : public NodeRules {
 public:
  bool mayProgram(const PTP2_UnicastNode_T* node, unsigned slot) override;
  bool leaseTimer(const PTP2_UnicastNode_T* node, unsigned slot) override;
  std::uint32_t leaseGrace(unsigned slot) override;
  bool delayRespByAddressingMode() override { return false; }
  bool stopAnnounceKeepAlive(PTP2_UnicastNode_T* node) override;
  void announceExpired(PTP2_UnicastNode_T* node) override;
  bool tickBuildTimers(PTP2_UnicastNode_T* node) override;
  int unicastDelayReq(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) override;
  bool hasConvert() override { return true; }
  void convert(PTP2_UnicastNode_T* node, std::uint32_t msgType) override;
};

// A unicast Delay_Req that passed the frame checks, in a build without keep-alive: in the MASTER
// state and longer than 43 bytes it injects "d f" then "s f" for the sender's clock identity;
// always releases the message.
void reflectorRxDelayReq(ProtoLink* link, PTP2_Message* msg);

// A Delay_Req of a known node that reached the daemon (builds with keep-alive): a reflector node's keep-alive restarts
// with the reflector client timeout; an ordinary node is converted through the three command
// lines the link injects.
void reflectorDelayReq(ProtoLink& link, PTP2_UnicastNode_T* node, std::uint16_t sequenceId);

}  // namespace ptpgm
