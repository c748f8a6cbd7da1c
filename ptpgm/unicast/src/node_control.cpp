// Node transmission control: start, renew, stop, pause and resume each message type of a node
// in the packet engine, the port's total packet rate, and the per-node lease timers. Where a
// build's nodes differ, the port environment's node rules decide (ptpgm/node_rules.h).
#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/utils.h"
#include "unicast_internal.h"

namespace {

constexpr std::uint32_t kAllTypes[] = {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP};
// The lease slots of those types, same order: walking slots keeps every record index in range.
constexpr unsigned kAllSlots[] = {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP};

PTP2_Timer_T* leaseTimer(PTP2_UnicastNode_T* node, unsigned slot) {
  switch (slot) {
    case PTP2_SLOT_ANNOUNCE:
      return &node->announceTimer;
    case PTP2_SLOT_SYNC:
      return &node->syncTimer;
    default:
      return &node->delayRespTimer;
  }
}

std::uint32_t typeOf(unsigned slot) {
  return slot == PTP2_SLOT_ANNOUNCE ? PTP2_MSG_ANNOUNCE : slot == PTP2_SLOT_SYNC ? PTP2_MSG_SYNC : PTP2_MSG_DELAY_RESP;
}

std::uint8_t addressingMode(const PTP2_UnicastNode_T* node) { return node->port->env->addressingMode(); }

// The packet engine of the node's port, through the daemon's environment.
ptpgm::PacketEngine& engineOf(const PTP2_UnicastNode_T* node) { return node->port->env->packetEngine(); }

// In the Multicast and Hybrid modes only the pseudo-nodes' permanent Delay_Resp leases reach the
// engine; learnt and negotiated ones are recorded only.
bool delayRespProgrammed(const PTP2_UnicastNode_T* node, std::uint32_t duration, bool decision) {
  switch (addressingMode(node)) {
    case 2:
      return duration >= PTP2_PERMANENT_LEASE;
    case 1:
      return duration >= PTP2_PERMANENT_LEASE && node->record.paused == 0;
    default:
      return decision;
  }
}

ptpgm::NodeRules& rulesOf(const PTP2_UnicastNode_T* node) { return node->port->env->nodeRules(); }

// Lease timeout in ticks: duration (+ the Announce margin), the rules' grace (4 s for plain
// nodes) below the no-grace bound, and the lease extension; a sum beyond 32 bits stays at the
// longest timeout.
std::uint32_t leaseTicks(const PTP2_UnicastNode_T* node, unsigned slot, std::uint32_t duration) {
  ptpgm::UnicastEnv* env = node->port->env;
  std::uint64_t ticks = duration;
  if (slot == PTP2_SLOT_ANNOUNCE) {
    ticks += env->leaseMargin();
  }
  if (ticks < PTP2_LEASE_NO_GRACE) {
    ticks += env->nodeRules().leaseGrace(slot);
  }
  ticks += env->durationExtension();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, 0xFFFFFFFFu));
}

void startType(PTP2_UnicastNode_T* node, unsigned slot, std::int8_t logInterval, std::uint32_t duration) {
  PTP2_ClientRecord_T& rec = node->record;
  ptpgm::NodeRules& rules = rulesOf(node);
  bool program = duration != 0 && rec.paused == 0 && (rec.enabled[slot] == 0 || rec.logInterval[slot] != logInterval);
  rec.logInterval[slot] = logInterval;
  rec.duration[slot] = duration;
  rec.enabled[slot] = 1;
  if (slot == PTP2_SLOT_DELAY_RESP && rules.delayRespByAddressingMode()) {
    program = delayRespProgrammed(node, duration, program);
  }
  if (program && rules.mayProgram(node, slot)) {
    PTP2_ClientRecord_T_program(engineOf(node), &rec, typeOf(slot), 0);
  }
  if (!rules.leaseTimer(node, slot)) {
    return;
  }
  PTP2_Timer_T* timer = leaseTimer(node, slot);
  PTP2_Timer_T_setTimeout(timer, leaseTicks(node, slot, duration));
  PTP2_Timer_T_start(timer);
}

PTP2_Timer_T* stopType(PTP2_UnicastNode_T* node, unsigned slot) {
  node->record.enabled[slot] = 0;
  PTP2_Timer_T* timer = leaseTimer(node, slot);
  PTP2_Timer_T_stop(timer);
  node->port->cancelCount[slot] += 1;
  return timer;
}

double slotRate(const PTP2_UnicastNode_T* node, unsigned slot) {
  return logIntervalToRate(node->record.logInterval[slot]);
}

void subtractRate(PTP2_UnicastNode_T* node, double rate) {
  double& total = node->port->defaultDs->messageRate;
  if (total >= rate) {
    total -= rate;
  }
}

void debugClientLine(const PTP2_UnicastNode_T* node, const char* format) {
  if (debugMode() != 0) {
    std::printf(format, ptpgm::detail::addressText(node->record.portAddress).c_str());
  }
}

}  // namespace

namespace ptpgm {

NodeRules& plainNodeRules() {
  static NodeRules rules;
  return rules;
}

}  // namespace ptpgm

namespace ptpgm::detail {

double nodeRate(const PTP2_UnicastNode_T* node) {
  double rate = 0.0;
  for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
    if (node->record.enabled[slot] != 0) {
      rate += slotRate(node, slot);
    }
  }
  return rate;
}

}  // namespace ptpgm::detail

int PTP2_UnicastNode_T_hasLease(const PTP2_UnicastNode_T* node) {
  const PTP2_ClientRecord_T& rec = node->record;
  return rec.enabled[PTP2_SLOT_ANNOUNCE] != 0 || rec.enabled[PTP2_SLOT_SYNC] != 0 ||
                 rec.enabled[PTP2_SLOT_DELAY_RESP] != 0
             ? 1
             : 0;
}

void PTP2_UnicastNode_T_startMessage(PTP2_UnicastNode_T* node, std::uint32_t msgType, std::int8_t logInterval,
                                     std::uint32_t duration) {
  const unsigned slot = ptpgm::detail::slotOf(msgType);
  if (slot > PTP2_SLOT_DELAY_RESP) {
    return;
  }
  const double oldRate = node->record.enabled[slot] != 0 ? slotRate(node, slot) : 0.0;
  startType(node, slot, logInterval, duration);
  subtractRate(node, oldRate);
  node->port->defaultDs->messageRate += logIntervalToRate(logInterval);
}

void PTP2_UnicastNode_T_startAnnounce(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) {
  startType(node, PTP2_SLOT_ANNOUNCE, logInterval, duration);
}

void PTP2_UnicastNode_T_startSync(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) {
  startType(node, PTP2_SLOT_SYNC, logInterval, duration);
}

void PTP2_UnicastNode_T_startDelayResp(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration) {
  startType(node, PTP2_SLOT_DELAY_RESP, logInterval, duration);
}

void PTP2_UnicastNode_T_stopMessage(PTP2_UnicastNode_T* node, std::uint32_t msgType, std::uint8_t keepAlive) {
  const unsigned slot = ptpgm::detail::slotOf(msgType);
  if (slot == ptpgm::detail::kNoSlot) {
    return;
  }
  double oldRate = 0.0;
  if (slot != PTP2_SLOT_PDELAY_RESP) {
    PTP2_ClientRecord_T_cancel(engineOf(node), &node->record, msgType);
    if (slot == PTP2_SLOT_ANNOUNCE && keepAlive != 0 && rulesOf(node).stopAnnounceKeepAlive(node)) {
      return;
    }
    oldRate = node->record.enabled[slot] != 0 ? slotRate(node, slot) : 0.0;
    stopType(node, slot);
  }
  subtractRate(node, oldRate);
  if (PTP2_UnicastNode_T_hasLease(node) == 0) {
    node->record.removePending = 1;
  }
}

PTP2_Timer_T* PTP2_UnicastNode_T_stopAnnounce(PTP2_UnicastNode_T* node) { return stopType(node, PTP2_SLOT_ANNOUNCE); }

PTP2_Timer_T* PTP2_UnicastNode_T_stopSync(PTP2_UnicastNode_T* node) { return stopType(node, PTP2_SLOT_SYNC); }

PTP2_Timer_T* PTP2_UnicastNode_T_stopDelayResp(PTP2_UnicastNode_T* node) {
  return stopType(node, PTP2_SLOT_DELAY_RESP);
}

void PTP2_UnicastNode_T_pause(PTP2_UnicastNode_T* node) {
  if (node->record.paused != 0) {
    return;
  }
  node->record.paused = 1;
  PTP2_ClientRecord_T_remove(engineOf(node), &node->record);
  debugClientLine(node, "Debug: Pausing client: %s \n");
}

void PTP2_UnicastNode_T_resume(PTP2_UnicastNode_T* node) {
  PTP2_ClientRecord_T& rec = node->record;
  if (rec.paused != 1) {
    return;
  }
  rec.paused = 0;
  if (rec.enabled[PTP2_SLOT_ANNOUNCE] != 0) {
    if (addressingMode(node) == 1) {
      // A burst of Announce (8 a second) so that multicast clients pick this master up at once.
      const std::int8_t interval = rec.logInterval[PTP2_SLOT_ANNOUNCE];
      rec.logInterval[PTP2_SLOT_ANNOUNCE] = -3;
      PTP2_ClientRecord_T_program(engineOf(node), &rec, PTP2_MSG_ANNOUNCE, 0);
      plat::sleep_ms(2000);
      rec.logInterval[PTP2_SLOT_ANNOUNCE] = interval;
    }
    PTP2_ClientRecord_T_program(engineOf(node), &rec, PTP2_MSG_ANNOUNCE, 0);
  }
  if (rec.enabled[PTP2_SLOT_SYNC] != 0) {
    PTP2_ClientRecord_T_program(engineOf(node), &rec, PTP2_MSG_SYNC, 0);
  }
  if (rec.enabled[PTP2_SLOT_DELAY_RESP] != 0) {
    PTP2_ClientRecord_T_program(engineOf(node), &rec, PTP2_MSG_DELAY_RESP, 0);
  }
  debugClientLine(node, "Debug: Resuming client: %s \n");
}

void PTP2_UnicastNode_T_updateMac(PTP2_UnicastNode_T* node) {
  for (std::uint32_t type : kAllTypes) {
    if (node->record.enabled[ptpgm::detail::slotOf(type)] != 0) {
      PTP2_ClientRecord_T_program(engineOf(node), &node->record, type, 1);
      return;
    }
  }
}

void PTP2_UnicastNode_T_checkTimers(PTP2_UnicastNode_T* node) {
  bool expired = false;
  if (PTP2_Timer_T_tick(&node->syncTimer) == 1) {
    PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_SYNC);
    expired = true;
  }
  ptpgm::NodeRules& rules = rulesOf(node);
  if (PTP2_Timer_T_tick(&node->announceTimer) == 1) {
    PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_ANNOUNCE);
    rules.announceExpired(node);
    expired = true;
  }
  if (PTP2_Timer_T_tick(&node->delayRespTimer) == 1) {
    PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_DELAY_RESP);
    expired = true;
  }
  if (rules.tickBuildTimers(node)) {
    expired = true;
  }
  const bool hasLease = PTP2_UnicastNode_T_hasLease(node) != 0;
  // A negotiated node that never held a lease (a request for a message type this grandmaster
  // does not serve) has nothing that would ever end it: it goes like one whose leases ended.
  const bool orphan = node->record.isStatic == 0 && !hasLease;
  if (!expired && node->record.removePending == 0 && !orphan) {
    return;
  }
  if (!hasLease) {
    node->port->env->removeNode(node->record.clockIdentity);
  } else {
    node->record.removePending = 0;
  }
}

void PTP2_UnicastPort_T_reprogramAllNodes(PTP2_UnicastPort_T* port) {
  int count = 0;
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    auto* node = reinterpret_cast<PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
    PTP2_ClientRecord_T& rec = node->record;
    // A paused node stays out of the engine, and a recorded-only Delay_Resp lease stays recorded.
    if (rec.paused == 0) {
      for (unsigned slot : kAllSlots) {
        const std::uint32_t type = typeOf(slot);
        if (rec.enabled[slot] == 0 || rec.duration[slot] == 0) {
          continue;
        }
        if (slot == PTP2_SLOT_DELAY_RESP && !delayRespProgrammed(node, rec.duration[slot], true)) {
          continue;
        }
        // What the build's rules keep out of the engine (a reflector node's renewed grants) stays out.
        if (!rulesOf(node).mayProgram(node, slot)) {
          continue;
        }
        PTP2_ClientRecord_T_cancel(engineOf(node), &rec, type);
        PTP2_ClientRecord_T_program(engineOf(node), &rec, type, 0);
      }
    }
    if (++count % 50 == 0) {
      plat::sleep_ms(1);
    }
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
}
