// The grandmaster's one PTP port, the unicast port (port number 1), and its node list: one node
// per client that negotiated unicast service, was configured as a static client or was learnt
// from its Delay_Req, plus, in the Multicast and Hybrid addressing modes, the pseudo-nodes of the
// multicast group and of the port's own address. Each node carries its client record (the
// packet engine's view of the client) and one lease timer per message type; this header also
// holds the node transmission control (start, renew, stop, pause, resume per message type, the
// lease tick and the port's total packet rate).
//
// Only the dispatcher thread that runs the engine's event loop touches the port and its nodes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "korv_ptp_records.h"
#include "ptpgm/client_record.h"
#include "ptpgm/frame_analyser.h"
#include "ptpgm/node_index.h"
#include "ptpgm/node_rules.h"
#include "ptpgm/ptp_messages.h"
#include "ptpgm/unicast_env.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/list.h"
#include "ptpstack/message.h"
#include "ptpstack/timer.h"

// PTP port states the port word takes.
inline constexpr std::uint32_t PTP2_PORT_STATE_DISABLED = 3;
inline constexpr std::uint32_t PTP2_PORT_STATE_MASTER = 6;

// Lease of the pseudo-nodes (30 years): in the Multicast and Hybrid modes only a Delay_Resp lease
// at least this long is programmed into the engine.
inline constexpr std::uint32_t PTP2_PERMANENT_LEASE = 946080000;
// Leases from this length up get no 4 s of grace.
inline constexpr std::uint32_t PTP2_LEASE_NO_GRACE = 0x0FFFFFFF;
// The stop's CANCELs: frames per burst, and the pause after each burst.
inline constexpr std::uint32_t PTP2_STOP_CANCEL_BURST = 100;
inline constexpr std::int64_t PTP2_STOP_CANCEL_PAUSE_MS = 2;

struct PTP2_UnicastPort_T {
  std::uint16_t portNumber;  // always 1
  ptpgm::UnicastEnv* env;    // the owning engine environment
  PTP2_FrameAnalyser_T frameAnalyser;
  std::uint32_t portState;      // MASTER, DISABLED from the start of clean-up
  PTP2_DefaultDS_T* defaultDs;  // client count, total rate and the limits
  PTP2_TimePropertiesDS_T* timePropertiesDs;
  PTP2_ParentDS_T* parentDs;
  std::uint32_t spare;
  PTP2_List_T nodes;                 // data word: PTP2_UnicastNode_T*
  ptpgm::NodeIndex nodesByIdentity;  // the same nodes, kept in step with the list
  std::uint8_t transportCompatFlag;
  std::uint32_t transportCompatMode;  // 1 at start; 2 lets frames set the flag
  PTP2_Timer_T transportCompatTimer;  // 60 ticks, one-shot: clears the flag
  PTP2_Timer_T announceReceiptTimer;  // 60 ticks, periodic
  std::uint32_t cancelCount[4];       // stops per type: Announce, Sync, Delay_Resp, Pdelay
};

struct PTP2_UnicastNode_T {
  PTP2_UnicastPort_T* port;  // null once freed
  PTP2_ClientRecord_T record;
  PTP2_PTPMessages_T messages;
  PTP2_Timer_T syncTimer;  // lease timers, one-shot, one tick a second
  PTP2_Timer_T announceTimer;
  PTP2_Timer_T delayRespTimer;
  // What the build's nodes carry beyond the leases (ptpgm/node_rules.h); nothing in plain builds.
  [[no_unique_address]] ptpgm::NodeBuildState build;
};

// ---- Port ------------------------------------------------------------------------------------

PTP2_UnicastPort_T* PTP2_UnicastPort_T_new(ptpgm::UnicastEnv* env, std::uint16_t portNumber);
void PTP2_UnicastPort_T_init(PTP2_UnicastPort_T* port);
void PTP2_UnicastPort_T_free(PTP2_UnicastPort_T* port);
void PTP2_UnicastPort_T_clean(PTP2_UnicastPort_T* port);
// Frees every node without engine work or alarms.
void PTP2_UnicastPort_T_freeNodes(PTP2_UnicastPort_T* port);

PTP2_UnicastNode_T* PTP2_UnicastPort_T_findNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity);
PTP2_UnicastNode_T* PTP2_UnicastPort_T_findNodeByAddress(PTP2_UnicastPort_T* port, const PortAddress* address);
// The node of this client: the known one when identity and address match, else a new node
// (a known identity at another address replaces the old node). existingOnly: no new node.
PTP2_UnicastNode_T* PTP2_UnicastPort_T_addNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                               const PortAddress* address, std::uint16_t ifIndex, std::uint8_t isStatic,
                                               std::uint8_t existingOnly, std::uint8_t noLookup);
// A node from the saved fields of a state transfer: no lookup, no alarm, no engine work.
PTP2_UnicastNode_T* PTP2_UnicastPort_T_restoreNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                                   const std::uint8_t* mac, const PortAddress* address,
                                                   std::uint16_t ifIndex, std::uint16_t vlanTag, std::uint8_t isStatic,
                                                   std::uint8_t local, std::uint8_t paused, std::uint16_t announceSeqId,
                                                   std::uint16_t syncSeqId, std::uint8_t multicast,
                                                   std::uint8_t hybrid);
void PTP2_UnicastPort_T_removeNode(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity);
void PTP2_UnicastPort_T_removeFirstNode(PTP2_UnicastPort_T* port);
void PTP2_UnicastPort_T_removeAllNodes(PTP2_UnicastPort_T* port);
void PTP2_UnicastPort_T_releaseAllClients(PTP2_UnicastPort_T* port);
// On an orderly stop: a CANCEL to every port (see PTP2_UnicastPort_T_txStopCancel) for each
// message type a negotiated client holds, so that each client asks again, of the next instance.
// Nothing on the standby card. Sent in bursts of PTP2_STOP_CANCEL_BURST with a pause of
// PTP2_STOP_CANCEL_PAUSE_MS between them; the nodes stay as they are.
void PTP2_UnicastPort_T_cancelGrants(PTP2_UnicastPort_T* port);
void PTP2_UnicastPort_T_reprogramAllNodes(PTP2_UnicastPort_T* port);
// 1 handled, 0 discarded; the message is the port's from here on.
int PTP2_UnicastPort_T_receiveUnicast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex);
int PTP2_UnicastPort_T_receiveMulticast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex);
// Once a second from the event loop.
void PTP2_UnicastPort_T_tick(PTP2_UnicastPort_T* port);
// Nodes that count against the client limit (neither multicast nor own-address pseudo-nodes).
int PTP2_UnicastPort_T_nodeCount(const PTP2_UnicastPort_T* port);

// ---- Node ------------------------------------------------------------------------------------

PTP2_UnicastNode_T* PTP2_UnicastNode_T_new(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                           const PortAddress* address, std::uint16_t ifIndex, std::uint8_t noLookup);
PTP2_UnicastNode_T* PTP2_UnicastNode_T_newRestored(PTP2_UnicastPort_T* port, const std::uint8_t* clockIdentity,
                                                   const std::uint8_t* mac, const PortAddress* address,
                                                   std::uint16_t ifIndex, std::uint8_t local);
void PTP2_UnicastNode_T_init(PTP2_UnicastNode_T* node, const std::uint8_t* clockIdentity);
void PTP2_UnicastNode_T_clearPortData(PTP2_ClientRecord_T* rec);
void PTP2_UnicastNode_T_setPortAddress(PTP2_UnicastNode_T* node, const PortAddress* address);
void PTP2_UnicastNode_T_destroy(PTP2_UnicastNode_T* node);
void PTP2_UnicastNode_T_free(PTP2_UnicastNode_T* node);
// The node's dataset on the console; printToFile: the record's lines of the client file.
void PTP2_UnicastNode_T_print(const PTP2_UnicastNode_T* node);
void PTP2_UnicastNode_T_printToFile(std::FILE* stream, const PTP2_ClientRecord_T* rec);

// ---- Node transmission control ------------------------------------------------------------

// Start or renew one message type (0, 9, 11) with rate accounting; other types are ignored.
void PTP2_UnicastNode_T_startMessage(PTP2_UnicastNode_T* node, std::uint32_t msgType, std::int8_t logInterval,
                                     std::uint32_t duration);
void PTP2_UnicastNode_T_startAnnounce(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration);
void PTP2_UnicastNode_T_startSync(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration);
void PTP2_UnicastNode_T_startDelayResp(PTP2_UnicastNode_T* node, std::int8_t logInterval, std::uint32_t duration);
// End one message type with rate accounting. keepAlive 1 with Announce: the build's rules may
// keep the node alive instead (a reflector node keeps its Announce grant); every other caller 0.
void PTP2_UnicastNode_T_stopMessage(PTP2_UnicastNode_T* node, std::uint32_t msgType, std::uint8_t keepAlive = 0);
PTP2_Timer_T* PTP2_UnicastNode_T_stopAnnounce(PTP2_UnicastNode_T* node);
PTP2_Timer_T* PTP2_UnicastNode_T_stopSync(PTP2_UnicastNode_T* node);
PTP2_Timer_T* PTP2_UnicastNode_T_stopDelayResp(PTP2_UnicastNode_T* node);
void PTP2_UnicastNode_T_pause(PTP2_UnicastNode_T* node);
void PTP2_UnicastNode_T_resume(PTP2_UnicastNode_T* node);
void PTP2_UnicastNode_T_updateMac(PTP2_UnicastNode_T* node);
// One lease tick.
void PTP2_UnicastNode_T_checkTimers(PTP2_UnicastNode_T* node);
// 1 when any of Announce, Sync, Delay_Resp is enabled.
int PTP2_UnicastNode_T_hasLease(const PTP2_UnicastNode_T* node);
