// What a build's nodes do differently from plain unicast nodes: the state a node carries beyond
// its three leases, and the rules the node transmission control asks when a message type starts
// or stops and when the node's timers tick.
//
// The node state is chosen by the build's traits; the rules are an object the port's environment
// gives (UnicastEnv::nodeRules), the plain rules unless the build's composition hands in its own
// (a reflector build hands in the reflector part's). Dispatcher thread only, like the nodes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "ptpgm_build_traits.h"
#include "ptpstack/timer.h"

struct PTP2_UnicastNode_T;
struct PTP2_UnicastPort_T;
struct PTP2_Message;

namespace ptpgm {

// Nothing beyond the leases.
struct PlainNodeState {};

// A client the packet engine may serve from its reflector tables.
struct ReflectorNodeState {
  // 1 once the node was converted: the engine answers its Delay_Req itself and holds nothing of it.
  std::uint8_t reflector = 0;
  // Message-type slots (bit per slot) that the conversion under way has taken out of the engine,
  // so that a conversion whose engine writes fail can put them back; 1 once a step of it failed,
  // until the conversion's last step.
  std::uint8_t converted = 0;
  std::uint8_t conversionFailed = 0;
  // Runs while the node is a reflector node; ticked after the three lease timers. Stopped and
  // one-shot when the node is created or restored.
  PTP2_Timer_T keepAliveTimer{};
};

using NodeBuildState = std::conditional_t<BuildTraits::kReflector, ReflectorNodeState, PlainNodeState>;

// A new or restored node's build state: a reflector build's node starts as an ordinary one.
inline void initNodeBuildState(PlainNodeState& /*state*/) {}
inline void initNodeBuildState(ReflectorNodeState& state) {
  state = ReflectorNodeState{};
  PTP2_Timer_T_init(&state.keepAliveTimer, 0, 1);
}

// Whether the node is a reflector node now (never in plain builds).
inline bool isReflectorNode(const PlainNodeState& /*state*/) { return false; }
inline bool isReflectorNode(const ReflectorNodeState& state) { return state.reflector != 0; }

// The node print's line of the build's state, between " Hybrid:" and " Operation:": none for plain
// nodes, " Reflector: TRUE" or "FALSE" for a node that may be a reflector node.
inline void printNodeBuildState(std::FILE* /*out*/, const PlainNodeState& /*state*/) {}
inline void printNodeBuildState(std::FILE* out, const ReflectorNodeState& state) {
  std::fprintf(out, " Reflector: %s\n", state.reflector != 0 ? "TRUE" : "FALSE");
}

class NodeRules {
 public:
  virtual ~NodeRules() = default;

  // Start of one message-type slot (PTP2_SLOT_*): whether the engine may be programmed for it
  // (the plain rules decide the rest), whether a lease timer runs, and the seconds of grace added
  // to a lease below the no-grace bound.
  virtual bool mayProgram(const PTP2_UnicastNode_T* /*node*/, unsigned /*slot*/) { return true; }
  virtual bool leaseTimer(const PTP2_UnicastNode_T* /*node*/, unsigned /*slot*/) { return true; }
  virtual std::uint32_t leaseGrace(unsigned /*slot*/) { return 4; }
  // Whether a Delay_Resp lease reaches the engine by the addressing mode's rule (Multicast and
  // Hybrid program only the pseudo-nodes' permanent leases); false: as every other type.
  virtual bool delayRespByAddressingMode() { return true; }

  // A stop of Announce with keepAlive set: true when the rules took it over (the node's Announce
  // grant then stays); false: an ordinary stop.
  virtual bool stopAnnounceKeepAlive(PTP2_UnicastNode_T* /*node*/) { return false; }
  // After the node's Announce lease ended and Announce was stopped.
  virtual void announceExpired(PTP2_UnicastNode_T* /*node*/) {}
  // Ticks the timers the build adds after the three leases; true when one expired.
  virtual bool tickBuildTimers(PTP2_UnicastNode_T* /*node*/) { return false; }

  // A unicast Delay_Req that passed the frame checks: 1 taken over (the rules own the message), 0
  // dropped (the rules freed it), -1 left to the addressing mode's rule.
  virtual int unicastDelayReq(PTP2_UnicastPort_T* /*port*/, PTP2_Message* /*msg*/, std::uint16_t /*ifIndex*/) {
    return -1;
  }

  // The command language's action f (convert one message type of a node); without it the word
  // is a syntax error as any unknown one.
  virtual bool hasConvert() { return false; }
  virtual void convert(PTP2_UnicastNode_T* /*node*/, std::uint32_t /*msgType*/) {}
};

// The rules of plain unicast nodes.
NodeRules& plainNodeRules();
// The rules of reflector nodes: defined by the reflector part, which only builds whose traits say
// kReflector link; their composition hands them in.
NodeRules& reflectorNodeRules();

}  // namespace ptpgm
