/*
 * Turns unicast clients into reflector nodes and ends that state again, in two variants chosen at
 * compile time by kKeepAlive. A Delay_Req enters through unicastDelayReq and leads to injected
 * command lines with action f; convert carries that action out, writing to the engine before it
 * changes the node. With keep-alive, a conversion spans several commands and keeps its progress in
 * node->build, so they must come in the order d, s, a. Each grant that ends also takes its rate
 * out of the port's shared messageRate total.
 */
#include "ptpgm/reflector_node.h"

#include <cstdio>

#include "platform/log.h"
#include "ptpgm/ptp_messages.h"
#include "ptpgm/ptp_wire.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"

namespace {

constexpr std::uint32_t kInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_MESSAGES;
constexpr std::uint32_t kWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_MESSAGES;
constexpr std::uint32_t kFrameInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER;
constexpr std::uint32_t kError = PTP2_DEBUG_ERROR | PTP2_DEBUG_MESSAGES;

// A reflector node with keep-alive (refl6) leaves the engine whole and ends through its
// keep-alive; one without (refl4) keeps its Announce service and its leases, and ends as any node.
constexpr bool kKeepAlive = ptpgm::BuildTraits::kReflectorKeepAlive;

// One bit per slot for the converted set in the node's build state; slot 2 gives 0x04.
constexpr std::uint8_t bitOf(unsigned slot) { return static_cast<std::uint8_t>(1u << slot); }

ptpgm::PacketEngine& engineOf(const PTP2_UnicastNode_T* node) { return node->port->env->packetEngine(); }

bool isReflector(const PTP2_UnicastNode_T* node) { return node->build.reflector != 0; }

void subtractRate(PTP2_UnicastNode_T* node, double rate) {
  double& total = node->port->defaultDs->messageRate;
  // A total smaller than the rate is left alone, so it cannot turn negative: 8 less 16 stays 8.
  if (total >= rate) {
    total -= rate;
  }
}

bool hasGrant(const PTP2_UnicastNode_T* node) { return PTP2_UnicastNode_T_hasLease(node) != 0; }

// The grant of Sync or Delay_Resp ends as a stop does, without the engine write the conversion
// has already made.
void endGrant(PTP2_UnicastNode_T* node, unsigned slot) {
  const PTP2_ClientRecord_T& rec = node->record;
  // The rate is worked out before the stop, while the record still describes the running grant. A
  // slot without a grant gives 0.0, which leaves the total unchanged.
  const double rate = rec.enabled[slot] != 0 ? logIntervalToRate(rec.logInterval[slot]) : 0.0;
  if (slot == PTP2_SLOT_SYNC) {
    PTP2_UnicastNode_T_stopSync(node);
  } else {
    PTP2_UnicastNode_T_stopDelayResp(node);
  }
  subtractRate(node, rate);
}

void logConversionError(const PTP2_ClientRecord_T& rec, std::uint32_t failedType) {
  plat::log_msg(LOG_ERR,
                "PTP: Error converting client %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x to Reflector mode "
                "(message type %u): packet engine write failed",
                rec.clockIdentity[0], rec.clockIdentity[1], rec.clockIdentity[2], rec.clockIdentity[3],
                rec.clockIdentity[4], rec.clockIdentity[5], rec.clockIdentity[6], rec.clockIdentity[7],
                static_cast<unsigned>(failedType));
}

// Puts back what the conversion under way took out: the node is ordinary again with the grants
// it had (their engine entries programmed anew, their leases started again).
void rollBack(PTP2_UnicastNode_T* node, std::uint32_t failedType, bool announceCancelled) {
  ptpgm::ReflectorNodeState& state = node->build;
  PTP2_ClientRecord_T& rec = node->record;
  // The flag must fall before the grants are started again, because mayProgram and leaseTimer
  // refuse the Sync and Delay_Resp of a reflector node in the keep-alive build.
  state.reflector = 0;
  PTP2_Timer_T_stop(&state.keepAliveTimer);
  for (unsigned slot : {PTP2_SLOT_DELAY_RESP, PTP2_SLOT_SYNC}) {
    // Only types that held a grant when they were converted are started again. Interval and
    // duration come from the record, so the stop made by endGrant must leave both in place.
    if ((state.converted & bitOf(slot)) != 0) {
      const std::uint32_t type = slot == PTP2_SLOT_SYNC ? PTP2_MSG_SYNC : PTP2_MSG_DELAY_RESP;
      PTP2_UnicastNode_T_startMessage(node, type, rec.logInterval[slot], rec.duration[slot]);
    }
  }
  // The conversion never ends the Announce grant, so just its engine entry has to be put back, and
  // only if the cancel had succeeded. A paused client gets no entry.
  if (announceCancelled && rec.enabled[PTP2_SLOT_ANNOUNCE] != 0 && rec.paused == 0) {
    PTP2_ClientRecord_T_program(engineOf(node), &rec, PTP2_MSG_ANNOUNCE, 0);
  }
  state.converted = 0;
  // After a failed Delay_Resp or Sync step, later lines of the same conversion are still to come
  // and must be ignored. Announce is the last step, so nothing is left to suppress.
  state.conversionFailed = failedType == PTP2_MSG_ANNOUNCE ? 0 : 1;
  logConversionError(rec, failedType);
}

// Action f without keep-alive: each command takes one type out of the engine and ends its grant,
// the node becoming (or staying) a reflector node; a failed engine write leaves the node as it was.
[[maybe_unused]] void convertWithoutKeepAlive(PTP2_UnicastNode_T* node, std::uint32_t msgType) {
  PTP2_ClientRecord_T& rec = node->record;
  unsigned slot = 0;
  switch (msgType) {
    case PTP2_MSG_SYNC:
      slot = PTP2_SLOT_SYNC;
      break;
    case PTP2_MSG_DELAY_RESP:
      slot = PTP2_SLOT_DELAY_RESP;
      break;
    case PTP2_MSG_ANNOUNCE:
      slot = PTP2_SLOT_ANNOUNCE;
      break;
    // This type has no slot here: it is stopped directly, with no separate engine cancel, no rate
    // to subtract and no removal check.
    case PTP2_MSG_PDELAY_RESP:
      node->build.reflector = 1;
      PTP2_UnicastNode_T_stopMessage(node, msgType);
      return;
    default:
      return;
  }
  if (PTP2_ClientRecord_T_cancel(engineOf(node), &rec, msgType) != 0) {
    logConversionError(rec, msgType);
    return;
  }
  node->build.reflector = 1;
  // As in endGrant, the rate is taken before the stop and subtracted after it.
  const double rate = rec.enabled[slot] != 0 ? logIntervalToRate(rec.logInterval[slot]) : 0.0;
  switch (slot) {
    case PTP2_SLOT_SYNC:
      PTP2_UnicastNode_T_stopSync(node);
      break;
    case PTP2_SLOT_DELAY_RESP:
      PTP2_UnicastNode_T_stopDelayResp(node);
      break;
    default:
      PTP2_UnicastNode_T_stopAnnounce(node);
      break;
  }
  subtractRate(node, rate);
  // The node is only marked, not deleted, so callers can go on using the pointer after this
  // returns.
  if (!hasGrant(node)) {
    rec.removePending = 1;
  }
}

}  // namespace

void PTP2_UnicastNode_T_restartKeepAlive(PTP2_UnicastNode_T* node, std::uint32_t seconds) {
  if constexpr (ptpgm::BuildTraits::kReflectorKeepAlive) {
    if (!isReflector(node)) {
      return;
    }
    // Sets the period before the start, so each call begins a full new period of the given length.
    PTP2_Timer_T_setTimeout(&node->build.keepAliveTimer, seconds);
    PTP2_Timer_T_start(&node->build.keepAliveTimer);
  }
}

void PTP2_UnicastNode_T_leaveReflectorMode(PTP2_UnicastNode_T* node) {
  if (!isReflector(node)) {
    return;
  }
  PTP2_ClientRecord_T& rec = node->record;
  // The grants end here rather than through a stop, so the rate a grant still holds (Announce's)
  // leaves the port's total with them.
  for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
    // Has to run before the enabled flags are cleared below, since they decide which rates are
    // still counted.
    if (rec.enabled[slot] != 0) {
      subtractRate(node, logIntervalToRate(rec.logInterval[slot]));
    }
  }
  rec.enabled[PTP2_SLOT_ANNOUNCE] = 0;
  rec.enabled[PTP2_SLOT_SYNC] = 0;
  rec.enabled[PTP2_SLOT_DELAY_RESP] = 0;
  // No engine call is made here, because the Announce step of the conversion has already removed
  // the client from the engine.
  node->build.reflector = 0;
  rec.removePending = 1;
  // Without this the Announce lease would go on running for a grant that no longer exists.
  PTP2_Timer_T_stop(&node->announceTimer);
}

namespace ptpgm {

bool ReflectorNodeRules::mayProgram(const PTP2_UnicastNode_T* node, unsigned slot) {
  if constexpr (!kKeepAlive) {
    // Its Announce service is the base's.
    if (slot == PTP2_SLOT_ANNOUNCE) {
      return true;
    }
  }
  // Reached for every slot with keep-alive, but only for Sync and Delay_Resp without it.
  return !isReflector(node);
}

bool ReflectorNodeRules::leaseTimer(const PTP2_UnicastNode_T* node, unsigned slot) {
  // False in one case only: the Sync or Delay_Resp of a reflector node in the keep-alive build.
  return !kKeepAlive || slot == PTP2_SLOT_ANNOUNCE || !isReflector(node);
}

std::uint32_t ReflectorNodeRules::leaseGrace(unsigned slot) {
  if constexpr (!kKeepAlive) {
    return 4;
  }
  switch (slot) {
    case PTP2_SLOT_SYNC:
      return 3;
    case PTP2_SLOT_DELAY_RESP:
      return 2;
    default:
      return 4;
  }
}

bool ReflectorNodeRules::stopAnnounceKeepAlive(PTP2_UnicastNode_T* node) {
  if constexpr (!kKeepAlive) {
    return false;
  }
  // The restart does nothing for an ordinary node, while the engine removal after it runs for
  // either kind.
  PTP2_UnicastNode_T_restartKeepAlive(node, PTP2_REFLECTOR_FIRST_KEEP_ALIVE);
  PTP2_ClientRecord_T_remove(engineOf(node), &node->record);
  return true;
}

void ReflectorNodeRules::announceExpired(PTP2_UnicastNode_T* node) {
  if (kKeepAlive && isReflector(node)) {
    // Sync and Delay_Resp grants renewed on such a node run no lease timer, so they are ended here
    // along with the Announce lease.
    PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_SYNC);
    PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_DELAY_RESP);
  }
}

bool ReflectorNodeRules::tickBuildTimers(PTP2_UnicastNode_T* node) {
  if constexpr (BuildTraits::kReflectorKeepAlive) {
    // A tick result of 1 is taken as expiry. The node then loses its remaining grants and is
    // marked for removal, and the caller is told by true.
    if (PTP2_Timer_T_tick(&node->build.keepAliveTimer) == 1) {
      PTP2_UnicastNode_T_leaveReflectorMode(node);
      return true;
    }
  }
  return false;
}

// Action f. The engine writes come first; only when they succeed does the node change, so that a
// failed write leaves it as it was (with the steps already made put back).
void ReflectorNodeRules::convert(PTP2_UnicastNode_T* node, std::uint32_t msgType) {
  if constexpr (!kKeepAlive) {
    convertWithoutKeepAlive(node, msgType);
    return;
  }
  ReflectorNodeState& state = node->build;
  PTP2_ClientRecord_T& rec = node->record;
  switch (msgType) {
    case PTP2_MSG_DELAY_RESP:
    case PTP2_MSG_SYNC: {
      if (msgType == PTP2_MSG_DELAY_RESP) {
        // The first step of a conversion.
        state.converted = 0;
        // Only this step clears the two fields. The Sync step adds its bit to what Delay_Resp left
        // and must still see a failure from it.
        state.conversionFailed = 0;
      } else if (state.conversionFailed != 0) {
        return;
      }
      // On failure this type's own bit is not yet set, so rollBack restarts only what earlier
      // steps took out. If Sync fails, that is Delay_Resp, provided it had a grant.
      if (PTP2_ClientRecord_T_cancel(engineOf(node), &rec, msgType) != 0) {
        rollBack(node, msgType, false);
        return;
      }
      const unsigned slot = msgType == PTP2_MSG_SYNC ? PTP2_SLOT_SYNC : PTP2_SLOT_DELAY_RESP;
      state.reflector = 1;
      // Must be read before endGrant stops the grant. A type that had none is not recorded, so a
      // rollback cannot start a service the client never had.
      if (rec.enabled[slot] != 0) {
        state.converted |= bitOf(slot);
      }
      endGrant(node, slot);
      break;
    }
    case PTP2_MSG_ANNOUNCE: {
      // The last step: the Announce grant, its lease and its rate stay; the engine holds nothing
      // of the client from here on.
      if (state.conversionFailed != 0) {
        // The failed conversion ends with this line. Clearing the flag keeps a later Announce
        // command from being ignored as well.
        state.conversionFailed = 0;
        return;
      }
      if (PTP2_ClientRecord_T_cancel(engineOf(node), &rec, msgType) != 0) {
        // The last argument is false because the Announce entry is still in the engine.
        rollBack(node, msgType, false);
        return;
      }
      if (PTP2_ClientRecord_T_remove(engineOf(node), &rec) != 0) {
        // Here the cancel has gone through and only the removal failed, so true makes rollBack
        // program the Announce entry again.
        rollBack(node, msgType, true);
        return;
      }
      state.reflector = 1;
      // From here on there is nothing to roll back.
      state.converted = 0;
      // The reflector flag has to be set already, since restartKeepAlive ignores ordinary nodes.
      PTP2_UnicastNode_T_restartKeepAlive(node, PTP2_REFLECTOR_FIRST_KEEP_ALIVE);
      break;
    }
    case PTP2_MSG_PDELAY_RESP:
      state.reflector = 1;
      break;
    default:
      return;
  }
  // In the keep-alive build the Announce grant survives a conversion, so this normally marks only
  // clients that have no Announce grant.
  if (!hasGrant(node)) {
    rec.removePending = 1;
  }
}

int ReflectorNodeRules::unicastDelayReq(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t /*ifIndex*/) {
  if constexpr (!kKeepAlive) {
    PTP2_DEBUG(kFrameInfo, "FRM: Received Unicast delay request message from %s\n",
               senderAddressText(msg->address).c_str());
    // The message is handed over here and released by the callee, so it must not be touched
    // afterwards.
    reflectorRxDelayReq(port->env->protoLink(), msg);
    return 1;
  }
  wire::CommonHeader header;
  const bool decoded = msg->data != nullptr &&
                       wire::decode_common_header(std::span<const std::uint8_t>(msg->data, msg->dataLength), header);
  // The lookup uses the clock identity from the header, not the sender's address. The header is
  // read only if it decoded; a null or short message takes the same path as an unknown client.
  PTP2_UnicastNode_T* node = decoded ? PTP2_UnicastPort_T_findNode(port, header.source.clockIdentity.data()) : nullptr;
  if (node == nullptr) {
    PTP2_DEBUG(kFrameInfo, "FRM: Received Unicast delay request message from %s but can't find node. Drop it.\n",
               senderAddressText(msg->address).c_str());
    PTP2_Message_free(msg);
    return 0;
  }
  PTP2_DEBUG(kFrameInfo, "FRM: Received Unicast delay request message from %s\n",
             senderAddressText(msg->address).c_str());
  ProtoLink* link = port->env->protoLink();
  // A known client's request is released and reported as 1 even when the port state or the length
  // makes it a no-op; 0 is returned only when no node was found.
  if (link == nullptr || link->reportedPortState() != static_cast<int>(kPortMaster)) {
    PTP2_DEBUG(kWarning, "PTP MSG: RX delay request while port not Master State\n");
  } else if (msg->dataLength < kDelayReqMinLength) {
    PTP2_DEBUG(kWarning, "PTP MSG: Received delay request discarded: Frame length too small\n");
  } else {
    reflectorDelayReq(*link, node, header.sequenceId);
  }
  PTP2_Message_free(msg);
  return 1;
}

NodeRules& reflectorNodeRules() {
  // One object serves all callers; the class adds no data members, as everything that varies is
  // kept in the node.
  static ReflectorNodeRules rules;
  return rules;
}

void reflectorRxDelayReq(ProtoLink* link, PTP2_Message* msg) {
  // Tested first because every later path ends in releasing the message.
  if (msg == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX delay request msg_ptr == NULL\n");
    return;
  }
  if (link == nullptr || link->reportedPortState() != static_cast<int>(kPortMaster)) {
    // The length test also guards the identity read below, which needs octets 20 to 27 to be
    // present.
    PTP2_DEBUG(kWarning, "PTP MSG: RX delay request while port not Master State\n");
  } else if (msg->data == nullptr || msg->dataLength < kDelayReqMinLength) {
    PTP2_DEBUG(kWarning, "PTP MSG: Received delay request discarded: Frame length too small\n");
  } else {
    // sourcePortIdentity.clockIdentity, header bytes 20..27; a sender without a node is found by
    // neither command.
    const std::uint8_t* id = msg->data + 20;
    const struct {
      const char* trace;
      const char* type;
    } steps[] = {
        {"PTP MSG: Removing Delay Response Entry from client\n", "d"},
        {"PTP MSG: Removing Sync Entry from client\n", "s"},
    };
    for (const auto& step : steps) {
      PTP2_DEBUG(kInfo, "%s", step.trace);
      char line[64];
      // The text takes 2 + 23 + 4 = 29 characters and a terminator, well within the 64 of the
      // buffer.
      std::snprintf(line, sizeof line, "u %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x %s f", id[0], id[1], id[2], id[3],
                    id[4], id[5], id[6], id[7], step.type);
      link->injectCommandLine(line);
    }
  }
  PTP2_Message_free(msg);
}

void reflectorDelayReq(ProtoLink& link, PTP2_UnicastNode_T* node, std::uint16_t sequenceId) {
  if (isReflector(node)) {
    // Replaces the first keep-alive of 100 s, set by the conversion, with the configured reflector
    // timeout.
    PTP2_UnicastNode_T_restartKeepAlive(node, PTP2_ClockItf_T_getReflectorTimeout());
    PTP2_DEBUG(kInfo, "PTP MSG: Received delay request SeqId: 0x%X. Update timeout.\n", sequenceId);
    return;
  }
  PTP2_DEBUG(kInfo, "PTP MSG: Received delay request SeqId: 0x%X. Convert client to Reflector mode...\n", sequenceId);
  const std::uint8_t* id = node->record.clockIdentity;
  // The order matters: d resets the conversion state, s builds on it, and a removes the client
  // from the engine. id points into the node's record, so the node must still exist for each line;
  // convert only sets removePending and deletes nothing itself.
  for (const char* type : {"d", "s", "a"}) {
    char line[64];
    std::snprintf(line, sizeof line, "u %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x %s f", id[0], id[1], id[2], id[3],
                  id[4], id[5], id[6], id[7], type);
    link.injectCommandLine(line);
  }
}

}  // namespace ptpgm
