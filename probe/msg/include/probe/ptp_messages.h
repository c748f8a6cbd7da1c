// The probe's PTP message layer: per port, the object through which the frame analyser hands
// each received message to its handler and the port state machine has messages built. The
// receive handlers turn Syncs, Follow_Ups and Delay_Resps into the measurement's samples and
// per-packet lines, keep the parent's Announce and the foreign masters, answer delay requests
// and gather the peer-delay times; the builders compose every message the probe's own engine
// emits and hand it to the port interface.
//
// Every handler takes over the message: it releases it before returning or keeps it in a slot of
// its own (the Sync ring, the last Pdelay_Resp, the port's parent Announce, a foreign master).
// Everything runs in the dispatcher thread.
#pragma once

#include <cstdint>

#include "probe/port.h"
#include "ptpstack/message.h"

namespace probe {

// What the message layer keeps for the whole process (one set per daemon, whatever the ports).
struct MessageLayerProcess {
  // Last sequenceIds of the forward (Sync, Follow_Up) and backward (Delay_Resp) samples.
  std::uint16_t lastSyncSequenceId = 0;
  std::uint16_t lastDelayRespSequenceId = 0;
  // 1 once an Announce of the parent was taken in SLAVE; 0 when a grandmaster change was handled.
  std::uint8_t grandmasterAnnounceSeen = 0;
  // When the last Announce came (card-clock seconds); unset until the first frame.
  bool announceTimeSet = false;
  std::int64_t lastAnnounceSeconds = 0;
};

inline constexpr unsigned kReceivedSyncs = 128;

struct PTP2_PTPMessages_T {
  PTP2_Port_T* port_;
  PTP2_Message received_syncs_[kReceivedSyncs];
  PTP2_Message last_received_pdelay_resp_;
  std::uint16_t missed_pdelay_resp_follow_ups_;
  std::uint8_t pdelay_resp_follow_up_received_;
  std::uint16_t received_sync_index_;
  std::uint16_t sync_sequence_id_;
  std::uint16_t announce_sequence_id_;
  std::uint16_t delay_req_sequence_id_;
  std::uint16_t pdelay_req_sequence_id_;
  MessageLayerProcess* process_;
};

// ---- Object and header checks ---------------------------------------------------------------
void PTP2_PTPMessages_T_init(PTP2_PTPMessages_T* me, PTP2_Port_T* port, MessageLayerProcess* process);
// The owner cleared, and the buffers the ring and the last Pdelay_Resp still hold released.
void PTP2_PTPMessages_T_destroy(PTP2_PTPMessages_T* me);
void PTP2_PTPMessages_T_clean(PTP2_PTPMessages_T* me);
// header: at least 30 octets; identity: 8 octets of clockIdentity and portNumber in host order.
int PTP2_PTPMessages_T_isFromPort(const std::uint8_t* header, const PTP2_PortIdentity_T& identity);
// Requesting port identity (octets 44-53 of a 54-octet message) against the port's own.
int PTP2_PTPMessages_T_isForOwnPort(const PTP2_PTPMessages_T* me, const PTP2_Message* delayResp);
int PTP2_PTPMessages_T_isPdelayRespCurrent(const PTP2_PTPMessages_T* me, const PTP2_Message* message);
int PTP2_PTPMessages_T_isPdelayRespFollowUpCurrent(const PTP2_PTPMessages_T* me, const PTP2_Message* message);
// Writes the 34-octet common header of a built message into buffer (at least 34 octets).
void PTP2_PTPMessages_T_fillHeader(const PTP2_PTPMessages_T* me, std::uint8_t* buffer, std::uint16_t sequenceId,
                                   std::uint8_t messageType, std::uint16_t messageLength, std::uint32_t netProtocol);
void PTP2_PTPMessages_T_printHeader(const std::uint8_t* header);
void PTP2_PTPMessages_T_rxDiscard(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);

// ---- Receive handlers -------------------------------------------------------------------------
void PTP2_PTPMessages_T_rxSync(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxFollowUp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxDelayResp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxAnnounce(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_checkForeignMaster(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxDelayReq(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxPdelayReq(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxPdelayResp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);
void PTP2_PTPMessages_T_rxPdelayRespFollowUp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr);

// ---- Transmit builders ------------------------------------------------------------------------
void PTP2_PTPMessages_T_txSync(PTP2_PTPMessages_T* me);
void PTP2_PTPMessages_T_txFollowUp(PTP2_PTPMessages_T* me);
void PTP2_PTPMessages_T_txAnnounce(PTP2_PTPMessages_T* me);
void PTP2_PTPMessages_T_txDelayReq(PTP2_PTPMessages_T* me);
void PTP2_PTPMessages_T_txPdelayReq(PTP2_PTPMessages_T* me);
// request: the received request (at least 44 octets for Delay_Req, 54 for Pdelay_Req).
void PTP2_PTPMessages_T_txDelayResp(PTP2_PTPMessages_T* me, const PTP2_Message* request);
void PTP2_PTPMessages_T_txPdelayResp(PTP2_PTPMessages_T* me, const PTP2_Message* request);
void PTP2_PTPMessages_T_txPdelayRespFollowUp(PTP2_PTPMessages_T* me, const PTP2_Message* request,
                                             const PTP2_Message* response);

// Message buffers of the builders that the stack does not have: zeroed blocks of the message's
// length, released with std::free (PTP2_Message_free).
struct PTP2_DelayReq_T {
  static constexpr std::size_t kLength = 44;
  std::uint8_t octets[kLength];
};
struct PTP2_PdelayReq_T {
  static constexpr std::size_t kLength = 54;
  std::uint8_t octets[kLength];
};
void PTP2_DelayReq_T_init(PTP2_DelayReq_T* msg);
void PTP2_DelayReq_T_clean(PTP2_DelayReq_T* msg);
PTP2_DelayReq_T* PTP2_DelayReq_T_new();
void PTP2_DelayReq_T_free(PTP2_DelayReq_T* msg);
void PTP2_PdelayReq_T_init(PTP2_PdelayReq_T* msg);
void PTP2_PdelayReq_T_clean(PTP2_PdelayReq_T* msg);
PTP2_PdelayReq_T* PTP2_PdelayReq_T_new();
void PTP2_PdelayReq_T_free(PTP2_PdelayReq_T* msg);

}  // namespace probe
