// The unicast port and its node list: creation, look-up, addition, restoration and removal of
// nodes, the client count, and the port's once-a-second tick.
#include "ptpgm/unicast_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"
#include "unicast_internal.h"

namespace {

constexpr std::uint32_t kUnicastInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_UNICAST;
constexpr std::uint32_t kUnicastError = PTP2_DEBUG_ERROR | PTP2_DEBUG_UNICAST;
constexpr std::uint32_t kBmcInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_BMC;

// The list stores plain data words, and each entry of the node list is a node pointer cast to one.
PTP2_UnicastNode_T* nodeOf(PTP2_ListData_T data) { return reinterpret_cast<PTP2_UnicastNode_T*>(data); }

// Interface-table VLAN tag: priority in bits 15..13, VLAN id below.
std::uint16_t ifaceVlanTag(std::uint16_t ifIndex) {
  std::uint16_t id = 0;
  std::uint16_t priority = 0;
  // A row that cannot be read gives tag 0, the same as priority 0 with id 0.
  if (getIfaceVlan(ifIndex, &id, &priority) != 0) {
    return 0;
  }
  // Priority 5 and id 100 give (5 << 13) | 100 = 41060. The masks keep an oversized value from
  // spilling into the other field.
  return static_cast<std::uint16_t>(((priority & 0x7) << 13) | (id & 0x1FFF));
}

// Keeps the list and the identity index in step: a node is in both or in neither. It takes
// ownership, and on failure the node is already freed, so the caller must not touch it again.
bool appendNode(PTP2_UnicastPort_T* port, PTP2_UnicastNode_T* node) {
  if (PTP2_List_T_append(&port->nodes, reinterpret_cast<PTP2_ListData_T>(node)) == 1) {
    if (port->nodesByIdentity.add(node)) {
      return true;
    }
    // The node was just appended, so taking off the last entry undoes exactly that step.
    PTP2_List_T_removeLast(&port->nodes);
  }
  PTP2_DEBUG(kUnicastError, "UNICAST: Error adding unicast node to the list\n");
  PTP2_UnicastNode_T_free(node);
  return false;
}

}  // namespace

namespace ptpgm::detail {

// The group's node and the own-address node are pseudo-nodes that stand for no single client, so
// they stay out of the limit.
bool isCounted(const PTP2_UnicastNode_T* node) { return node->record.multicast == 0 && node->record.hybrid == 0; }

}  // namespace ptpgm::detail

namespace ptpgm {

int UnicastEnv::getClientMac(std::uint16_t /*ifIndex*/, ConstAddressSpan address, std::uint8_t* mac,
                             std::uint8_t* local) {
  // Without address learning only the multicast group and the own address resolve.
  PortAddress a{};
  std::memcpy(a.address, address.data(), address.size());
  if (!detail::isPtpMulticastAddress(a) && isOwnIpAddress(a) == 0) {
    return -1;
  }
  static constexpr std::uint8_t kMulticastMac[6] = {0x33, 0x33, 0x00, 0x00, 0x01, 0x81};
  std::memcpy(mac, kMulticastMac, sizeof(kMulticastMac));
  *local = 1;
  return 0;
}

}  // namespace ptpgm

// ---- Port ------------------------------------------------------------------------------------

PTP2_UnicastPort_T* PTP2_UnicastPort_T_new(ptpgm::UnicastEnv* env, std::uint16_t portNumber) {
  auto* port = new (std::nothrow) PTP2_UnicastPort_T{};
  if (port == nullptr) {
    return nullptr;
  }
  // The environment has to be set before init, which fetches the data sets through it.
  port->env = env;
  port->portNumber = portNumber;
  PTP2_UnicastPort_T_init(port);
  return port;
}

void PTP2_UnicastPort_T_init(PTP2_UnicastPort_T* port) {
  // The port starts out active, so frames and ticks are handled as soon as init returns.
  port->portState = PTP2_PORT_STATE_MASTER;
  port->defaultDs = port->env->defaultDs();
  port->timePropertiesDs = port->env->timePropertiesDs();
  port->parentDs = port->env->parentDs();
  port->spare = 0;
  FRM_init(&port->frameAnalyser, port);
  if (PTP2_List_T_init(&port->nodes) != 1) {
    std::puts("Could not initialize unicast node list");
  }
  port->nodesByIdentity.clear();
  port->transportCompatFlag = 0;
  // The compatibility timer advances in mode 2 only, so it stands still until the mode is changed.
  port->transportCompatMode = 1;
  PTP2_Timer_T_init(&port->transportCompatTimer, 60, 1);
  PTP2_Timer_T_init(&port->announceReceiptTimer, 60, 0);
  std::memset(port->cancelCount, 0, sizeof(port->cancelCount));
}

void PTP2_UnicastPort_T_free(PTP2_UnicastPort_T* port) {
  if (port == nullptr) {
    return;
  }
  // Cleaning comes before env is cleared, since the nodes still hold the port while they are being
  // freed.
  PTP2_UnicastPort_T_clean(port);
  port->env = nullptr;
  delete port;
  PTP2_DEBUG(kUnicastInfo, "UNICAST: PTP Unicast Port destroyed\n");
}

void PTP2_UnicastPort_T_clean(PTP2_UnicastPort_T* port) {
  // Disabled first, so that the receive calls free their frames and the tick returns without
  // walking the list.
  port->portState = PTP2_PORT_STATE_DISABLED;
  FRM_clean(&port->frameAnalyser);
  PTP2_UnicastPort_T_freeNodes(port);
  PTP2_Timer_T_stop(&port->transportCompatTimer);
  PTP2_Timer_T_stop(&port->announceReceiptTimer);
}

// Frees the nodes without telling the packet engine, raising alarms or lowering the client count.
// It suits tearing the port down; removeAllNodes is the one that clears a running port.
void PTP2_UnicastPort_T_freeNodes(PTP2_UnicastPort_T* port) {
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    PTP2_UnicastNode_T_free(nodeOf(PTP2_List_T_iterGet(&port->nodes, it)));
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
  // The entries point at freed nodes by now, so both the list and the index must be emptied before
  // anyone looks a node up.
  PTP2_List_T_clear(&port->nodes);
  port->nodesByIdentity.clear();
}

PTP2_UnicastNode_T* PTP2_UnicastPort_T_findNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity) {
  // Goes through the index rather than the list, so it finds a node only if appendNode entered it
  // there.
  return port->nodesByIdentity.first(clockIdentity);
}

// Walks the list and returns the first match by address value, so two spellings of one address
// find the same node. Unlike the search by identity, the cost grows with the number of nodes.
PTP2_UnicastNode_T* PTP2_UnicastPort_T_findNodeByAddress(PTP2_UnicastPort_T* port, const PortAddress* address) {
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    PTP2_UnicastNode_T* node = nodeOf(PTP2_List_T_iterGet(&port->nodes, it));
    if (ptpgm::portAddressEqual(node->record.portAddress, *address) == 1) {
      return node;
    }
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
  return nullptr;
}

// Returns the node for this identity, creating it if needed. A known node at the same address
// comes back unchanged: ifIndex and isStatic are then ignored. existingOnly stops only the
// creation of an unknown identity; a known one at a new address is still replaced.
PTP2_UnicastNode_T* PTP2_UnicastPort_T_addNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                               const PortAddress* address, std::uint16_t ifIndex, std::uint8_t isStatic,
                                               std::uint8_t existingOnly, std::uint8_t noLookup) {
  PTP2_UnicastNode_T* known = PTP2_UnicastPort_T_findNode(port, clockIdentity);
  if (known != nullptr) {
    if (ptpgm::portAddressEqual(known->record.portAddress, *address) == 1) {
      return known;
    }
    PTP2_DEBUG(kUnicastError, "UNICAST: Error same clock id but differnet IP??? Removing Node...\n");
    // Frees the known node, so neither clockIdentity nor address may point into its record, as
    // both are read again below.
    PTP2_UnicastPort_T_removeNode(port, clockIdentity);
  } else if (existingOnly != 0) {
    return nullptr;
  }
  PTP2_UnicastNode_T* node = PTP2_UnicastNode_T_new(port, clockIdentity, address, ifIndex, noLookup);
  // Null when memory ran out or the client's MAC address did not resolve. A node replaced above
  // stays removed in that case.
  if (node == nullptr) {
    return nullptr;
  }
  PTP2_UnicastNode_T_setPortAddress(node, address);
  node->record.vlanTag = ifaceVlanTag(ifIndex);
  node->record.isStatic = isStatic;
  // The node is already freed when this fails, and the count and the alarm below are skipped
  // because no client was added.
  if (!appendNode(port, node)) {
    return nullptr;
  }
  // Needs the multicast and hybrid marks, which the node's constructor derived from the address.
  if (ptpgm::detail::isCounted(node)) {
    port->defaultDs->clientCount += 1;
  }
  port->env->raiseClientAlarm(node->record.clockIdentity, 1);
  return node;
}

// Rebuilds a node from saved values instead of deriving them: no MAC look-up, no interface query
// and no alarm. It does not look for an existing node with the same identity, so the caller starts
// from an empty list or rules out duplicates.
PTP2_UnicastNode_T* PTP2_UnicastPort_T_restoreNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                                   const std::uint8_t* mac, const PortAddress* address,
                                                   std::uint16_t ifIndex, std::uint16_t vlanTag, std::uint8_t isStatic,
                                                   std::uint8_t local, std::uint8_t paused, std::uint16_t announceSeqId,
                                                   std::uint16_t syncSeqId, std::uint8_t multicast,
                                                   std::uint8_t hybrid) {
  PTP2_UnicastNode_T* node = PTP2_UnicastNode_T_newRestored(port, clockIdentity, mac, address, ifIndex, local);
  if (node == nullptr) {
    return nullptr;
  }
  PTP2_UnicastNode_T_setPortAddress(node, address);
  node->record.vlanTag = vlanTag;
  node->record.isStatic = isStatic;
  node->record.paused = paused;
  node->record.announceSeqId = announceSeqId;
  node->record.syncSeqId = syncSeqId;
  // Both marks must be in place before the count below, or a restored pseudo-node would be taken
  // for a client.
  node->record.multicast = multicast;
  node->record.hybrid = hybrid;
  if (!appendNode(port, node)) {
    return nullptr;
  }
  if (ptpgm::detail::isCounted(node)) {
    port->defaultDs->clientCount += 1;
  }
  return node;
}

// Takes one node out of the accounts, the packet engine, the index and the list, in that order. An
// unknown identity changes nothing.
void PTP2_UnicastPort_T_removeNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity) {
  // The list removes by position, so the walk counts entries as it searches. The position must
  // still be right at the end, so nothing in between may add or remove earlier entries.
  int position = 0;
  PTP2_UnicastNode_T* node = nullptr;
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    PTP2_UnicastNode_T* candidate = nodeOf(PTP2_List_T_iterGet(&port->nodes, it));
    if (clockIdentityEqual(candidate->record.clockIdentity, clockIdentity) == 1) {
      node = candidate;
      break;
    }
    ++position;
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
  if (node == nullptr) {
    return;
  }
  PTP2_DefaultDS_T* ds = port->defaultDs;
  if (ds->clientCount != 0) {
    // Pseudo-nodes were never counted, so they never lower the count.
    if (ptpgm::detail::isCounted(node)) {
      ds->clientCount -= 1;
    }
    // The rate must be worked out while the node's streams are still marked enabled, since
    // nodeRate adds up the enabled types.
    const double rate = ptpgm::detail::nodeRate(node);
    // Keeps the total from going below zero: a node of 3.0 turns 10.0 into 7.0 but leaves a total
    // of 2.0 as it is.
    if (ds->messageRate >= rate) {
      ds->messageRate -= rate;
    }
  }
  // The engine works from the record, so it has to be told before the node is freed.
  PTP2_ClientRecord_T_remove(port->env->packetEngine(), &node->record);
  std::uint8_t identity[8];
  // The alarm gets a copy of the identity, so it does not depend on the node's memory.
  std::memcpy(identity, node->record.clockIdentity, sizeof(identity));
  port->env->raiseClientAlarm(identity, 2);
  // The index has to let go of the node while it still exists; after the free an entry would
  // dangle.
  port->nodesByIdentity.remove(node);
  PTP2_UnicastNode_T_free(node);
  if (PTP2_List_T_removeAt(&port->nodes, position) != 1) {
    PTP2_DEBUG(kUnicastError, "UNICAST: Error removing a unicast node ???\n");
  }
}

// Removes the head of the list without touching the client count or the rate and without an alarm.
// The caller must settle the totals afterwards, as removeAllNodes does.
void PTP2_UnicastPort_T_removeFirstNode(PTP2_UnicastPort_T* port) {
  PTP2_UnicastNode_T* node = nodeOf(PTP2_List_T_getFirst(&port->nodes));
  if (node != nullptr) {
    PTP2_ClientRecord_T_remove(port->env->packetEngine(), &node->record);
    port->nodesByIdentity.remove(node);
    PTP2_UnicastNode_T_free(node);
  }
  if (PTP2_List_T_removeFirst(&port->nodes) != 1) {
    PTP2_DEBUG(kUnicastError, "UNICAST: Error removing a unicast node ???\n");
  }
}

void PTP2_UnicastPort_T_removeAllNodes(PTP2_UnicastPort_T* port) {
  // Every node goes, whatever the count says: the restore that follows must start from an
  // empty list.
  while (PTP2_List_T_isEmpty(&port->nodes) == 0) {
    PTP2_UnicastPort_T_removeFirstNode(port);
  }
  // The totals are reset in one go, because removeFirstNode does not adjust them node by node.
  port->defaultDs->clientCount = 0;
  port->defaultDs->messageRate = 0.0;
}

void PTP2_UnicastPort_T_releaseAllClients(PTP2_UnicastPort_T* port) {
  // Every client's streams end through the ordinary stop, so the total rate keeps counting
  // exactly what the remaining nodes (the pseudo-nodes) send; the lease tick then removes the
  // clients, whichever message types they held.
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    PTP2_UnicastNode_T* node = nodeOf(PTP2_List_T_iterGet(&port->nodes, it));
    if (ptpgm::detail::isCounted(node)) {
      for (std::uint32_t type : {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP}) {
        // Only running streams are stopped. A type that was never started added nothing to the
        // total rate.
        if (node->record.enabled[ptpgm::detail::slotOf(type)] != 0) {
          PTP2_UnicastNode_T_stopMessage(node, type);
        }
      }
      // The node is only marked here and stays in the list, so the walk can go on from its entry.
      node->record.removePending = 1;
    }
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
}

void PTP2_UnicastPort_T_cancelGrants(PTP2_UnicastPort_T* port) {
  // The standby card's nodes are copies of the active card's clients, which it goes on serving.
  if (port == nullptr || port->env->isStandby() != 0) {
    return;
  }
  // Counts cancels across all clients, so the pauses follow the total sent and not the number of
  // types one client holds.
  std::uint32_t sent = 0;
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    PTP2_UnicastNode_T* node = nodeOf(PTP2_List_T_iterGet(&port->nodes, it));
    // Configured clients never asked for their streams, and the new instance serves them again.
    if (ptpgm::detail::isCounted(node) && node->record.isStatic == 0) {
      for (std::uint32_t type : {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP}) {
        // A refused request leaves a zero lease, which grants nothing.
        const unsigned slot = ptpgm::detail::slotOf(type);
        // Both tests are needed: a type may be off, or marked enabled with no lease behind it.
        if (node->record.enabled[slot] == 0 || node->record.duration[slot] == 0) {
          continue;
        }
        port->env->txStopCancel(node, type);
        // A short pause after each burst keeps a full table's CANCELs from overrunning the
        // clients' links and queues; a stop with every client still ends in a fraction of a second.
        if (++sent % PTP2_STOP_CANCEL_BURST == 0) {
          plat::sleep_ms(PTP2_STOP_CANCEL_PAUSE_MS);
        }
      }
    }
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
}

// Takes ownership of the message: a disabled port frees it and returns 0, otherwise the frame
// analyser receives it and its result is returned.
int PTP2_UnicastPort_T_receiveUnicast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) {
  if (port->portState == PTP2_PORT_STATE_DISABLED) {
    PTP2_Message_free(msg);
    return 0;
  }
  return FRM_analyseUnicastFrame(&port->frameAnalyser, msg, ifIndex);
}

int PTP2_UnicastPort_T_receiveMulticast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) {
  if (port->portState == PTP2_PORT_STATE_DISABLED) {
    PTP2_Message_free(msg);
    return 0;
  }
  return FRM_analyseMulticastFrame(&port->frameAnalyser, msg, ifIndex);
}

// Meant to be called once a second, since each call moves the nodes' leases and the port's timers
// on by one step.
void PTP2_UnicastPort_T_tick(PTP2_UnicastPort_T* port) {
  if (port->portState == PTP2_PORT_STATE_DISABLED) {
    return;
  }
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    // The walk moves on from this entry after the call returns, so the entry has to survive
    // checkTimers.
    PTP2_UnicastNode_T_checkTimers(nodeOf(PTP2_List_T_iterGet(&port->nodes, it)));
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
  // The mode is tested first, so the timer advances only in mode 2 and keeps its place in any
  // other.
  if (port->transportCompatMode == 2 && PTP2_Timer_T_tick(&port->transportCompatTimer) == 1) {
    port->transportCompatFlag = 0;
  }
  // The timer ticks before the standby test, so on a standby card it still runs down but its
  // expiry releases nothing.
  if (PTP2_Timer_T_tick(&port->announceReceiptTimer) == 1 && port->env->isStandby() == 0) {
    std::int8_t& state = port->defaultDs->pauseState;
    // Either sign counts as paused. The state is cleared before the clock leaves passive, and any
    // other value is left alone, so the release happens once per pause.
    if (state == 1 || state == -1) {
      state = 0;
      PTP2_DEBUG(kBmcInfo, "Timer Event. Announce Receipt Timeout, release GM from Pause state \n");
      port->env->bmcSetPassive(0);
    }
  }
}

// Counts every list entry, pseudo-nodes included, so it can be higher than the data set's
// clientCount.
int PTP2_UnicastPort_T_nodeCount(const PTP2_UnicastPort_T* port) { return PTP2_List_T_size(&port->nodes); }

// ---- Node ------------------------------------------------------------------------------------

PTP2_UnicastNode_T* PTP2_UnicastNode_T_new(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                           const PortAddress* address, std::uint16_t ifIndex, std::uint8_t noLookup) {
  auto* node = new (std::nothrow) PTP2_UnicastNode_T{};
  if (node == nullptr) {
    return nullptr;
  }
  node->port = port;
  std::uint8_t mac[6] = {};
  std::uint8_t local = 1;
  const ptpgm::AddressValue clientAddress = ptpgm::detail::addressOf(*address);
  // With noLookup set the environment is not asked at all, and the node keeps an all-zero MAC
  // address and counts as local.
  if (noLookup == 0 && port->env->getClientMac(ifIndex, clientAddress, mac, &local) != 0) {
    // The node has not been through init yet, so destroying its messages and timers must work on a
    // freshly zeroed node.
    PTP2_UnicastNode_T_free(node);
    return nullptr;
  }
  // Init resets the record, so the fields below have to be filled in after it.
  PTP2_UnicastNode_T_init(node, clockIdentity);
  node->record.ifIndex = ifIndex;
  node->record.local = noLookup != 0 ? 1 : local;
  // In addressing mode 0 a node made without a look-up starts paused, as it has no MAC address to
  // send to yet. In the other modes it starts running.
  node->record.paused = port->env->addressingMode() == 0 ? noLookup : 0;
  node->record.multicast = ptpgm::detail::isPtpMulticastAddress(*address) ? 1 : 0;
  node->record.hybrid = port->env->isOwnIpAddress(*address) != 0 ? 1 : 0;
  std::memcpy(node->record.mac, mac, sizeof(mac));
  return node;
}

// Copies the saved MAC address instead of looking one up. The multicast and hybrid marks are still
// clear on return, and restoreNode sets them from its arguments.
PTP2_UnicastNode_T* PTP2_UnicastNode_T_newRestored(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                                   const std::uint8_t* mac, const PortAddress* /*address*/,
                                                   std::uint16_t ifIndex, std::uint8_t local) {
  auto* node = new (std::nothrow) PTP2_UnicastNode_T{};
  if (node == nullptr) {
    return nullptr;
  }
  node->port = port;
  PTP2_UnicastNode_T_init(node, clockIdentity);
  std::memcpy(node->record.mac, mac, sizeof(node->record.mac));
  node->record.ifIndex = ifIndex;
  node->record.local = local;
  return node;
}

void PTP2_UnicastNode_T_init(PTP2_UnicastNode_T* node, const std::uint8_t* clockIdentity) {
  // Clearing must come first, because it would wipe the identity copied next. The timers below
  // then start from the cleared durations.
  PTP2_UnicastNode_T_clearPortData(&node->record);
  std::memcpy(node->record.clockIdentity, clockIdentity, sizeof(node->record.clockIdentity));
  PTP2_PTPMessages_T_init(&node->messages, node);
  PTP2_Timer_T_init(&node->syncTimer, node->record.duration[PTP2_SLOT_SYNC], 1);
  PTP2_Timer_T_init(&node->announceTimer, node->record.duration[PTP2_SLOT_ANNOUNCE], 1);
  PTP2_Timer_T_init(&node->delayRespTimer, node->record.duration[PTP2_SLOT_DELAY_RESP], 1);
  ptpgm::initNodeBuildState(node->build);
}

// Resets everything but isStatic, so a configured client stays configured. Local goes to 1, the
// default that a look-up may later overrule.
void PTP2_UnicastNode_T_clearPortData(PTP2_ClientRecord_T* rec) {
  const std::uint8_t isStatic = rec->isStatic;
  *rec = PTP2_ClientRecord_T{};
  rec->isStatic = isStatic;
  rec->local = 1;
}

void PTP2_UnicastNode_T_setPortAddress(PTP2_UnicastNode_T* node, const PortAddress* address) {
  node->record.portAddress = *address;
}

// Shuts down the message layer and the timers but keeps the memory; PTP2_UnicastNode_T_free calls
// it and then deletes the node.
void PTP2_UnicastNode_T_destroy(PTP2_UnicastNode_T* node) {
  PTP2_PTPMessages_T_destroy(&node->messages);
  PTP2_Timer_T_stop(&node->syncTimer);
  PTP2_Timer_T_stop(&node->announceTimer);
  PTP2_Timer_T_stop(&node->delayRespTimer);
}

// Accepts null. The caller must already have taken the node out of the list and the index, or
// clear both right after, since neither is touched here.
void PTP2_UnicastNode_T_free(PTP2_UnicastNode_T* node) {
  if (node == nullptr) {
    return;
  }
  PTP2_UnicastNode_T_destroy(node);
  node->port = nullptr;
  delete node;
}

namespace {

const char* yesNo(std::uint8_t v, const char* yes, const char* no) { return v != 0 ? yes : no; }

// The lines both dataset blocks share; the console print of a node (console set) adds the
// console-only lines and the line of the build's node state.
void printRecord(std::FILE* out, const PTP2_ClientRecord_T* rec, const PTP2_UnicastNode_T* console) {
  std::fprintf(out, " Node: %s\n", yesNo(rec->isStatic, "Static", "Dynamic"));
  if (console != nullptr) {
    std::fprintf(out, " Multicast: %s\n", yesNo(rec->multicast, "TRUE", "FALSE"));
    std::fprintf(out, " Hybrid: %s\n", yesNo(rec->hybrid, "TRUE", "FALSE"));
    ptpgm::printNodeBuildState(out, console->build);
  }
  std::fprintf(out, " Operation: %s\n", yesNo(rec->paused, "Paused", "Normal"));
  std::fputs(" Clock identity: ", out);
  for (std::uint8_t b : rec->clockIdentity) {
    // Bytes print without a leading zero, so 0x0A appears as "A".
    std::fprintf(out, "%X ", b);
  }
  std::fputs("\n MAC address: ", out);
  for (std::uint8_t b : rec->mac) {
    std::fprintf(out, "%X ", b);
  }
  // A text address may fill its field without a terminator, so it prints by length, capped at the
  // field's size. A binary address is first turned into text, which is empty when that fails.
  if constexpr (ptpgm::kTextPortAddress) {
    // Exactly the characters the record's length gives.
    const int n = std::min<int>(rec->portAddress.addressLength, sizeof rec->portAddress.address);
    std::fprintf(out, "\n IP address: %.*s", n, reinterpret_cast<const char*>(rec->portAddress.address));
  } else {
    std::fprintf(out, "\n IP address: %s", ptpgm::detail::addressText(rec->portAddress).c_str());
  }
  std::fprintf(out, " \n Network: %s\n", yesNo(rec->local, "Local", "Remote"));
  std::fprintf(out, " VLAN Tag: %u \n", static_cast<unsigned>(rec->vlanTag));
  struct Row {
    unsigned slot;
    const char* name;
    // Null for a type that has no sequence number in the record, which drops its seq line.
    const std::uint16_t* seq;
  };
  const Row rows[] = {{PTP2_SLOT_ANNOUNCE, "Announce", &rec->announceSeqId},
                      {PTP2_SLOT_SYNC, "Sync", &rec->syncSeqId},
                      {PTP2_SLOT_DELAY_RESP, "Delay response", nullptr}};
  for (const Row& r : rows) {
    std::fprintf(out, " %s enabled: %s\n", r.name, yesNo(rec->enabled[r.slot], "TRUE", "FALSE"));
    std::fprintf(out, " %s interval: %i\n", r.name, static_cast<int>(rec->logInterval[r.slot]));
    // Durations and sequence numbers appear on the console only, so the file block is shorter for
    // the same record.
    if (console != nullptr) {
      std::fprintf(out, " %s duration: %u\n", r.name, static_cast<unsigned>(rec->duration[r.slot]));
      if (r.seq != nullptr) {
        std::fprintf(out, " %s seq: %u\n", r.name, static_cast<unsigned>(*r.seq));
      }
    }
  }
  // The record has the extended field only in some builds, and the line's layout follows the
  // build.
  if constexpr (ptpgm::BuildTraits::kClientRecordExtended) {
    std::fprintf(out, " Client Address: %08X Extended: %s\n", static_cast<unsigned>(rec->clientRamAddr),
                 yesNo(rec->extended, "Yes", "No"));
  } else {
    std::fprintf(out, " Client Address: %08X\n", static_cast<unsigned>(rec->clientRamAddr));
  }
  std::fprintf(out, " Announce Scheduler Address: %08X\n", static_cast<unsigned>(rec->announceSchAddr));
  std::fprintf(out, " Sync Scheduler Address: %08X\n", static_cast<unsigned>(rec->syncSchAddr));
  std::fprintf(out, " Delay Resp Hash Address: %08X\n", static_cast<unsigned>(rec->delayRespHashAddr));
}

}  // namespace

void PTP2_UnicastNode_T_print(const PTP2_UnicastNode_T* node) {
  std::puts("*** Unicast node dataset ***\n{");
  printRecord(stdout, &node->record, node);
  std::puts("}");
}

// Needs only a record, not a node, so a copied record can be written as well. A blank line closes
// the block in place of the console's braces.
void PTP2_UnicastNode_T_printToFile(std::FILE* stream, const PTP2_ClientRecord_T* rec) {
  printRecord(stream, rec, nullptr);
  std::fputc('\n', stream);
}
