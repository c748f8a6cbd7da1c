// Announce (the parent's Announce, grandmaster change, foreign masters), Delay_Req and the peer
// delay messages.
#include <cstdio>
#include <cstring>

#include "msg_internal.h"
#include "platform/codec.h"
#include "probe/bmc.h"
#include "probe/ptp_messages.h"
#include "probe/rx_timestamps.h"
#include "ptpstack/timestamp.h"
#include "ptpwire/ptp_wire.h"

namespace probe {

namespace {

using msg::inactive;
using msg::kError;
using msg::kInfo;
using msg::kWarning;

// For a master already on the list, an Announce with stepsRemoved 254 can replace the stored one,
// while one with 255 is dropped.
constexpr std::uint16_t kStepsRemovedLimit = 255;

bool isP2p(const PTP2_Port_T& port) { return port.portDS.delayMechanism == PTP2_DELAY_P2P; }

// Common entry: false when the handler is done with the message (released, or null).
bool enter(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr, const char* nullMsg, const char* nullMe) {
  if (msg_ptr == nullptr) {
    PTP2_DEBUG(kError, "%s", nullMsg);
    return false;
  }
  // Has to come before the state check, which reads the port through me.
  if (me == nullptr) {
    PTP2_DEBUG(kError, "%s", nullMe);
    return false;
  }
  // The message is released here, so a caller that gets false just returns and must not touch it
  // again.
  if (inactive(me->port_->portDS.portState)) {
    PTP2_Message_free(msg_ptr);
    return false;
  }
  return true;
}

// Guards the decoding that follows in each handler. A message without data counts as too short. On
// false the message is already freed, so the caller only returns.
bool longEnough(PTP2_Message* msg_ptr, std::size_t length, const char* warning) {
  if (msg_ptr->data != nullptr && msg_ptr->dataLength >= length) {
    return true;
  }
  PTP2_DEBUG(kWarning, "%s", warning);
  PTP2_Message_free(msg_ptr);
  return false;
}

// Builds one log line from several prints, hence the early return when the level is off. The lead
// is used as a format string and must hold exactly one integer conversion, for the sequenceId. The
// port number is the local one, not the sender's.
void traceFrom(const char* lead, const wire::CommonHeader& h, std::uint16_t portNumber) {
  if (!PTP2_Debug_isEnabled(kInfo)) {
    return;
  }
  PTP2_Debug_setCategory(kInfo);
  PTP2_Debug_print(lead, h.sequenceId);
  for (std::uint8_t b : h.source.clockIdentity) {
    PTP2_Debug_print("%X ", b);
  }
  PTP2_Debug_print("on port %d\n", portNumber);
}

void restartTimer(PTP2_Port_T& port, unsigned timer) { PTP2_Timer_T_start(&port.timers[timer]); }

// The request of the receive time of the message with this header, on the port.
PTP2_Timestamp_T timeRequest(const wire::CommonHeader& h, std::uint16_t localPort) {
  PTP2_Timestamp_T r;
  timestampInit(&r);
  // Sender, sequenceId and local port form the key of the stored time; popTimestamp is given this
  // request and the time is then read from its time field.
  std::memcpy(r.sourceClockIdentity, h.source.clockIdentity.data(), 8);
  r.sourcePortNumber = h.source.portNumber;
  r.sequenceId = h.sequenceId;
  r.localPort = localPort;
  return r;
}

// The request of the transmit time of the probe's own Pdelay_Req that a response answers.
PTP2_Timestamp_T ownRequestTime(const wire::TimedMessage& response, std::uint16_t localPort) {
  PTP2_Timestamp_T r;
  timestampInit(&r);
  // The key uses the requesting identity, not the source: a response repeats the identity and
  // sequenceId of the request it answers, and the transmit time was taken for that request.
  std::memcpy(r.sourceClockIdentity, response.requesting.clockIdentity.data(), 8);
  r.sourcePortNumber = response.requesting.portNumber;
  r.sequenceId = response.header.sequenceId;
  r.localPort = localPort;
  return r;
}

// The stored Announce is older than a new one with sequenceId s.
bool newerThanStored(std::uint16_t s, std::uint16_t stored) { return s > stored || (s < 6 && stored >= 65530); }

}  // namespace

// Takes over the message. In SLAVE the parent's Announce is kept in the port and handling ends
// there; in other cases the port state decides about timers and a master switch, and the message
// then goes on to checkForeignMaster, which keeps or frees it.
void PTP2_PTPMessages_T_rxAnnounce(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (!enter(me, msg_ptr, "PTP MSG: RX announce msg_ptr == NULL\n", "PTP MSG: RX announce me == NULL\n") ||
      !longEnough(msg_ptr, wire::kAnnounceLength, "PTP MSG: Received announce discarded: Frame length too small\n")) {
    return;
  }
  PTP2_Port_T& port = *me->port_;
  PTP2_Env_T& env = *port.env;
  wire::CommonHeader h;
  wire::decode_common_header(msg::bytesOf(*msg_ptr), h);
  // A differing interval is only logged; the Announce is processed all the same.
  if (h.logMessageInterval != port.portDS.logAnnounceInterval) {
    PTP2_DEBUG(kInfo,
               "PTP MSG: RX announce interval in received message differs from locally configured announce "
               "interval\n");
  }
  if (PTP2_Debug_isEnabled(kInfo)) {
    PTP2_Debug_setCategory(kInfo);
    PTP2_Debug_print("PTP MSG: RX announce from ");
    for (std::uint8_t b : h.source.clockIdentity) {
      PTP2_Debug_print("%X ", b);
    }
    PTP2_Debug_print("on port %d\n", port.portNumber);
  }
  const bool fromParent = PTP2_PTPMessages_T_isFromPort(msg_ptr->data, port.parentDS->parentPortIdentity) != 0;
  MessageLayerProcess& process = *me->process_;
  switch (port.portDS.portState) {
    case PTP2_STATE_SLAVE:
      if (fromParent) {
        // The old Announce is freed before it is overwritten, or its buffer would leak. The struct
        // copy then moves the new buffer into the port, and re-initialising msg_ptr leaves a
        // single owner.
        PTP2_Message_free(&port.parentAnnounce);
        port.parentAnnounce = *msg_ptr;
        PTP2_Message_init(msg_ptr);
        restartTimer(port, kTimerAnnounceReceipt);
        // Works on the copy held by the port, so it has to follow the move above.
        PTP2_Bmc_T_updateS1(&env.bmc, port.parentAnnounce);
        // Arms the switch handling below, which runs only after the parent has been heard at least
        // once.
        process.grandmasterAnnounceSeen = 1;
        return;
      }
      // An Announce from someone other than the parent is taken as a grandmaster switch: the
      // receipt timeout is posted at once instead of waiting for the timer, and the timestamps
      // belonging to the old master are dropped.
      if (process.grandmasterAnnounceSeen == 1) {
        PTP2_PortEvent_T event;
        PTP2_PortEvent_T_init(&event, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES);
        PTP2_Port_T_postEvent(&port, &event);
        env.deps.engine.clientRemove(port.gm);
        clearTimestampLists(env.deps);
        PTP2_DEBUG(kError, "INFO: Clearing Timestamp lists due to Grandmaster Switch...\n");
        // Makes the switch run once. After parent, foreign, foreign, only the first foreign
        // Announce triggers it, until the parent is heard again.
        process.grandmasterAnnounceSeen = 0;
        env.deps.flags.requestUnicastFromMaster(1);
      }
      break;
    // Here the parent's Announce only keeps the receipt timer going; unlike in SLAVE it is not
    // kept in the port but passed on as a foreign master's.
    case PTP2_STATE_UNCALIBRATED:
      if (fromParent) {
        restartTimer(port, kTimerAnnounceReceipt);
      }
      break;
    case PTP2_STATE_PASSIVE: {
      PTP2_PortIdentity_T passive;
      std::memcpy(passive.clockIdentity, port.passiveMasterPortIdentity, 8);
      // The state decision keeps the port number in network order.
      passive.portNumber = plat::get_be16(port.passiveMasterPortIdentity + 8);
      // Only the master that made this port passive restarts the timer; Announces from others let
      // it run on.
      if (PTP2_PTPMessages_T_isFromPort(msg_ptr->data, passive) != 0) {
        restartTimer(port, kTimerAnnounceReceipt);
      }
      break;
    }
    default:
      break;
  }
  PTP2_PTPMessages_T_checkForeignMaster(me, msg_ptr);
}

// Owns the message from here on: every path either moves it into a foreign master record or frees
// it.
void PTP2_PTPMessages_T_checkForeignMaster(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  PTP2_Port_T& port = *me->port_;
  PTP2_DEBUG(kInfo, "PTP MSG: Check Foreign Master\n");
  wire::Announce a;
  if (!wire::decode_announce(msg::bytesOf(*msg_ptr), a)) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  for (PTP2_ListNode_T* node = port.foreignMasters.head; node != nullptr; node = node->next) {
    // Identity and port number must both match, so two ports of one clock have separate records.
    auto* record = reinterpret_cast<PTP2_ForeignMasterDS_T*>(node->data);
    if (std::memcmp(record->clockIdentity, a.header.source.clockIdentity.data(), 8) != 0 ||
        record->portNumber != a.header.source.portNumber) {
      continue;
    }
    PTP2_DEBUG(kInfo, "PTP MSG: Known foreign master\n");
    wire::CommonHeader stored;
    // A stored Announce that can't be decoded has no sequenceId to compare with, so the new one
    // replaces it.
    const bool haveStored = wire::decode_common_header(msg::bytesOf(record->lastAnnounce), stored);
    // The sequenceId has to be newer, allowing for the wrap: 101 after 100 passes, as does 3 after
    // 65533, while 100 after 100 and 3 after 100 are dropped.
    if (a.stepsRemoved < kStepsRemovedLimit &&
        (!haveStored || newerThanStored(a.header.sequenceId, stored.sequenceId))) {
      // Same hand-over as for the parent's Announce: free the old buffer, copy the struct, then
      // reset msg_ptr so that the buffer has one owner.
      PTP2_Message_free(&record->lastAnnounce);
      record->lastAnnounce = *msg_ptr;
      PTP2_Message_init(msg_ptr);
      record->announceCount = static_cast<std::uint8_t>(record->announceCount + 1);
    } else {
      PTP2_DEBUG(kError, "PTP MSG: Received announce message, which is older than the stored\n");
      PTP2_Message_free(msg_ptr);
    }
    return;
  }
  PTP2_ForeignMasterDS_T* record = PTP2_ForeignMasterDS_T_new();
  // Without a record nobody would own the message, so it is freed here.
  if (record == nullptr) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  std::memcpy(record->clockIdentity, a.header.source.clockIdentity.data(), 8);
  record->portNumber = a.header.source.portNumber;
  // The Announce that creates the record is not counted; the next accepted one brings the count to
  // 1.
  record->announceCount = 0;
  record->lastAnnounce = *msg_ptr;
  PTP2_Message_init(msg_ptr);
  PTP2_Port_T_addForeignMaster(&port, record);
  PTP2_DEBUG(kInfo, "PTP MSG: Create new foreign data set\n");
  // Started only when a master is added, not when a known one is heard again.
  restartTimer(port, kTimerForeignMasterCheck);
}

// Delay_Req belongs to the end-to-end mechanism, so ports with another one drop it before looking
// at its length.
void PTP2_PTPMessages_T_rxDelayReq(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (!enter(me, msg_ptr, "PTP MSG: RX delay request msg_ptr == NULL\n", "PTP MSG: RX delay request me == NULL\n")) {
    return;
  }
  PTP2_Port_T& port = *me->port_;
  if (port.portDS.delayMechanism != PTP2_DELAY_E2E) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  if (!longEnough(msg_ptr, wire::kEventLength, "PTP MSG: Received delay request discarded: Frame length too small\n")) {
    return;
  }
  wire::CommonHeader h;
  wire::decode_common_header(msg::bytesOf(*msg_ptr), h);
  traceFrom("PTP MSG: RX delay request with Seq_ID: %d from ", h, port.portNumber);
  // The request is logged in any active state but answered only by a master. txDelayResp just uses
  // the message, which is freed below in either case.
  if (port.portDS.portState == PTP2_STATE_MASTER) {
    PTP2_PTPMessages_T_txDelayResp(me, msg_ptr);
  }
  PTP2_Message_free(msg_ptr);
}

void PTP2_PTPMessages_T_rxPdelayReq(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (!enter(me, msg_ptr, "PTP MSG: RX pdelay request msg_ptr == NULL\n", "PTP MSG: RX pdelay request me == NULL\n")) {
    return;
  }
  PTP2_Port_T& port = *me->port_;
  if (!isP2p(port)) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  // A Pdelay_Req is as long as a response, since reserved octets follow its timestamp.
  if (!longEnough(msg_ptr, wire::kResponseLength,
                  "PTP MSG: Received delay request discarded: Frame length too small\n")) {
    return;
  }
  wire::CommonHeader h;
  wire::decode_common_header(msg::bytesOf(*msg_ptr), h);
  traceFrom("PTP MSG: RX pdelay request with Seq_ID: %d from\t", h, port.portNumber);
  // Answered in every active state, unlike a Delay_Req: peer delay is measured on the link,
  // whichever side is master.
  PTP2_PTPMessages_T_txPdelayResp(me, msg_ptr);
  PTP2_Message_free(msg_ptr);
}

// A one-step response is evaluated at once; a two-step one is stored until rxPdelayRespFollowUp
// brings the missing time. Whatever is not stored is freed before returning.
void PTP2_PTPMessages_T_rxPdelayResp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (!enter(me, msg_ptr, "PTP MSG: RX pdelay resp msg_ptr == NULL\n", "PTP MSG: RX pdelay resp me == NULL\n")) {
    return;
  }
  PTP2_Port_T& port = *me->port_;
  PTP2_Env_T& env = *port.env;
  if (!isP2p(port)) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  if (!longEnough(msg_ptr, wire::kResponseLength,
                  "PTP MSG: Received pdelay response discarded: Frame length too small\n")) {
    return;
  }
  wire::TimedMessage t;
  wire::decode_timed(msg::bytesOf(*msg_ptr), t, true);
  traceFrom("PTP MSG: RX pdelay response with Seq_ID: %d from ", t.header, port.portNumber);
  if (PTP2_PTPMessages_T_isPdelayRespCurrent(me, msg_ptr) == 0) {
    PTP2_DEBUG(kInfo, "PTP MSG: RX pdelay response: Response is outdated\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  if (port.defaultDS->twoStepFlag != 0) {
    // The sum is formed in unsigned arithmetic, where an overflow wraps instead of being undefined
    // as it is for signed values.
    t.header.correctionField = static_cast<std::int64_t>(static_cast<std::uint64_t>(t.header.correctionField) +
                                                         static_cast<std::uint64_t>(port.delayAsym));
    // Written back into the message as well, because a stored response is decoded again when its
    // Follow_Up arrives and must then carry the asymmetry.
    wire::encode_correction(t.header.correctionField, msg::writableBytesOf(*msg_ptr));
  }
  if ((t.header.flagField[0] & wire::kFlagTwoStep) != 0) {
    // The flag is still 0 when no Follow_Up was accepted since the last two-step response, so that
    // one counts as missed. The tenth in a row is logged and the count starts over; an accepted
    // Follow_Up also resets it.
    if (me->pdelay_resp_follow_up_received_ == 0) {
      me->missed_pdelay_resp_follow_ups_ = static_cast<std::uint16_t>(me->missed_pdelay_resp_follow_ups_ + 1);
      if (me->missed_pdelay_resp_follow_ups_ > 9) {
        PTP2_DEBUG(kInfo, "PTP MSG: RX pdelay response: %d consecutive pdelay response follow up packets missed\n",
                   me->missed_pdelay_resp_follow_ups_);
        me->missed_pdelay_resp_follow_ups_ = 0;
      }
    }
    me->pdelay_resp_follow_up_received_ = 0;
    // Only the latest two-step response is kept. The previous one is freed first, and the reset of
    // msg_ptr leaves the buffer to last_received_pdelay_resp_ alone.
    PTP2_Message_free(&me->last_received_pdelay_resp_);
    me->last_received_pdelay_resp_ = *msg_ptr;
    PTP2_Message_init(msg_ptr);
    return;
  }
  PTP2_Timestamp_T t4 = timeRequest(t.header, port.portNumber);
  PTP2_Timestamp_T t1 = ownRequestTime(t, port.portNumber);
  // t1 is fetched first; if it is missing, t4 is not asked for at all.
  if (env.deps.stack.popTimestamp(&t1) == 0 || env.deps.stack.popTimestamp(&t4) == 0) {
    PTP2_DEBUG(kError, "PTP MSG: RX pdelay response could not obtain the timestamps needed to process the message\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  // A one-step response has no separate t2 and t3: the responder's turnaround time is in the
  // correctionField, so both pointers are null and the second correction is 0.
  PTP2_PortDS_T_updatePeerDelay(&port.portDS, &t4.time, &t1.time, nullptr, t.header.correctionField, nullptr, 0);
  PTP2_DEBUG(kInfo, "PTP MSG: RX pdelay response -> compute peer_mean_path_delay\n");
  PTP2_Message_free(msg_ptr);
}

// Completes the measurement that a two-step Pdelay_Resp began. It needs the stored response for t2
// and for the keys of t1 and t4, and adds t3 from its own timestamp.
void PTP2_PTPMessages_T_rxPdelayRespFollowUp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (!enter(me, msg_ptr, "PTP MSG: RX pdelay response follow up msg_ptr == NULL\n",
             "PTP MSG: RX pdelay response follow up me == NULL\n")) {
    return;
  }
  PTP2_Port_T& port = *me->port_;
  PTP2_Env_T& env = *port.env;
  if (!isP2p(port)) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  if (!longEnough(msg_ptr, wire::kResponseLength,
                  "PTP MSG: Received pdelay response follow up discarded: Frame length too small\n")) {
    return;
  }
  // A reference, not a copy: the buffer still belongs to last_received_pdelay_resp_ and is not
  // freed here, only msg_ptr is.
  const PTP2_Message& stored = me->last_received_pdelay_resp_;
  if (stored.buffer == nullptr) {
    PTP2_DEBUG(kWarning, "PTP MSG: RX pdelay response follow up: last_received_pdelay_resp_ == NULL\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  wire::TimedMessage followUp;
  wire::decode_timed(msg::bytesOf(*msg_ptr), followUp, true);
  traceFrom("PTP MSG: RX pdelay response follow up with Seq_ID: %d from ", followUp.header, port.portNumber);
  // Both messages are checked, since the stored response may itself have become outdated by the
  // time the Follow_Up arrives.
  if (PTP2_PTPMessages_T_isPdelayRespFollowUpCurrent(me, msg_ptr) == 0 ||
      PTP2_PTPMessages_T_isPdelayRespCurrent(me, &stored) == 0) {
    PTP2_DEBUG(kInfo, "PTP MSG: RX pdelay response follow up: Response follow up is outdated\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  wire::TimedMessage response;
  wire::decode_timed(msg::bytesOf(stored), response, true);
  // t4 is the receive time of the response, the event message, so the key comes from its header
  // and not from the Follow_Up's.
  PTP2_Timestamp_T t4 = timeRequest(response.header, port.portNumber);
  PTP2_Timestamp_T t1 = ownRequestTime(response, port.portNumber);
  // Set before the timestamps are fetched: the Follow_Up did arrive, so a missing t1 or t4 must
  // not make it count as missed later.
  me->pdelay_resp_follow_up_received_ = 1;
  me->missed_pdelay_resp_follow_ups_ = 0;
  if (env.deps.stack.popTimestamp(&t1) == 0 || env.deps.stack.popTimestamp(&t4) == 0) {
    PTP2_DEBUG(kError,
               "PTP MSG: RX pdelay response follow up: Could not obtain the timestamps needed to process the "
               "message\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  const PTP2_Time_T t3 = wire::timeOf(followUp.timestamp);
  const PTP2_Time_T t2 = wire::timeOf(response.timestamp);
  // The two corrections are passed separately; the response's one already includes the delay
  // asymmetry if rxPdelayResp added it.
  PTP2_PortDS_T_updatePeerDelay(&port.portDS, &t4.time, &t1.time, &t2, response.header.correctionField, &t3,
                                followUp.header.correctionField);
  PTP2_DEBUG(kInfo, "PTP MSG: RX pdelay response follow up -> compute peer_mean_path_delay\n");
  PTP2_Message_free(msg_ptr);
}

}  // namespace probe
