// The messages the probe's own PTP engine emits. Each builder fills a fresh buffer, hands the
// descriptor to the port interface's send entry and releases the buffer.
#include <cstdlib>
#include <cstring>

#include "msg_internal.h"
#include "probe/ptp_messages.h"
#include "probe/rx_timestamps.h"
#include "ptpstack/data_sets.h"
#include "ptpwire/ptp_wire.h"

namespace probe {

namespace {

using msg::kError;
using msg::kInfo;

// The v1 hardware-compatibility padding of Sync and Delay_Req.
std::uint8_t padFlag(const PTP2_Port_T& port) {
  // Padding is considered for network protocol 1 alone.
  if (port.networkProtocol != 1) {
    return 0;
  }
  const bool forced = port.env->deps.clock.PTP2_ClockItf_T_isV1HwCompatForced() == 1;
  // && binds tighter than ||, so there are three ways to 1: mode 0, forced by the clock, or mode 2
  // once v1 hardware was detected. Mode 2 without detection and mode 1 both give 0 unless forced.
  return port.v1HwCompatMode == 0 || forced || (port.v1HwCompatMode == 2 && port.v1HwCompatDetected == 1) ? 1 : 0;
}

// A descriptor over a new buffer; flag as the message needs, destination the grandmaster's when
// toGrandmaster.
PTP2_Message describe(const PTP2_Port_T& port, std::uint8_t* buffer, std::size_t length, std::uint8_t type,
                      std::uint8_t flag, bool toGrandmaster) {
  PTP2_Message m;
  PTP2_Message_init(&m);
  // From here the descriptor answers for the buffer: a builder that gives up later frees the
  // descriptor, not the block.
  PTP2_Message_set(&m, buffer, static_cast<std::uint32_t>(length), type,
                   static_cast<std::uint16_t>(port.networkProtocol), flag);
  if (toGrandmaster) {
    // Done after PTP2_Message_set so that the grandmaster's address is the one that stays.
    m.address = port.gm.address;
  }
  return m;
}

// The buffer is gone when this returns. A builder that still needs it, such as
// PTP2_PTPMessages_T_txPdelayResp, has to send and free by itself.
void send(const PTP2_Port_T& port, PTP2_Message* m) {
  port.env->deps.stack.portItfSend(port.portNumber, *m);
  PTP2_Message_free(m);
}

// Reads back what PTP2_PTPMessages_T_fillHeader wrote, so it must come after that call. The
// builder changes single fields in the decoded copy, and the later encode writes the whole header
// again.
wire::TimedMessage headerOf(const std::uint8_t* buffer) {
  wire::TimedMessage t;
  wire::decode_common_header({buffer, wire::kCommonHeaderLength}, t.header);
  return t;
}

// The time of building, not of leaving the port. For a two-step Sync the measured time follows in
// the Follow_Up.
wire::Timestamp now(const PTP2_Port_T& port) {
  PTP2_Time_T t{};
  port.env->deps.clock.PTP2_ClockItf_T_getTime(&t);
  return wire::timestampOf(t);
}

// The stored time of the message with this header on the port; false when none.
bool storedTime(const PTP2_Port_T& port, const wire::CommonHeader& h, PTP2_Time_T* out) {
  // The lookup key is the source identity, source port, sequenceId and local port. It works for a
  // received message through the sender's header and for an own message through the header the
  // probe gave it. On false, out is left untouched.
  PTP2_Timestamp_T r;
  timestampInit(&r);
  std::memcpy(r.sourceClockIdentity, h.source.clockIdentity.data(), 8);
  r.sourcePortNumber = h.source.portNumber;
  r.sequenceId = h.sequenceId;
  r.localPort = port.portNumber;
  if (port.env->deps.stack.popTimestamp(&r) == 0) {
    return false;
  }
  *out = r.time;
  return true;
}

// 0 minus delayAsym when the clock is two-step.
std::int64_t requestCorrection(const PTP2_Port_T& port) {
  // Negated in unsigned arithmetic because negating the smallest signed value would overflow. A
  // delayAsym of 65536, which is 1 ns in 1/65536 ns units, becomes -65536.
  return port.defaultDS->twoStepFlag != 0 ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(port.delayAsym))
                                          : 0;
}

void traceSent(const char* what, std::uint16_t sequenceId) {
  PTP2_DEBUG(kInfo, "%s", what);
  PTP2_DEBUG(kInfo, "  Seq_ID: %d\n", sequenceId);
}

}  // namespace

// Sends the Sync and, on a two-step clock, its Follow_Up in the same call.
void PTP2_PTPMessages_T_txSync(PTP2_PTPMessages_T* me) {
  PTP2_Port_T& port = *me->port_;
  // Sync and Delay_Req are both kEventLength long here, so the Delay_Req block serves as the
  // Sync's buffer.
  auto* buffer = reinterpret_cast<std::uint8_t*>(PTP2_DelayReq_T_new());
  if (buffer == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create sync message\n");
    return;
  }
  PTP2_Message m = describe(port, buffer, wire::kEventLength, PTP2_MSG_SYNC, padFlag(port), false);
  // Stepped before use, so a counter at 0 makes the first Sync number 1, and 65535 wraps to 0. A
  // failed allocation above uses up no number.
  me->sync_sequence_id_ = static_cast<std::uint16_t>(me->sync_sequence_id_ + 1);
  PTP2_PTPMessages_T_fillHeader(me, buffer, me->sync_sequence_id_, PTP2_MSG_SYNC, wire::kEventLength,
                                port.networkProtocol);
  wire::TimedMessage t = headerOf(buffer);
  t.timestamp = now(port);
  wire::encode_timed(t, false, {buffer, wire::kEventLength});
  traceSent("PTP MSG: TX sync", me->sync_sequence_id_);
  send(port, &m);
  // Has to come after the send, since the Follow_Up carries the Sync's stored transmit time.
  if (port.defaultDS->twoStepFlag != 0) {
    PTP2_PTPMessages_T_txFollowUp(me);
  }
}

// Repeats the current Sync number without stepping it, so it must run before the next Sync is
// built; otherwise it would describe the wrong one.
void PTP2_PTPMessages_T_txFollowUp(PTP2_PTPMessages_T* me) {
  PTP2_Port_T& port = *me->port_;
  PTP2_FollowUp_T* block = PTP2_FollowUp_T_new();
  if (block == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create follow up message\n");
    return;
  }
  auto* buffer = block->octets;
  PTP2_Message m = describe(port, buffer, wire::kEventLength, PTP2_MSG_FOLLOW_UP, 0, false);
  PTP2_PTPMessages_T_fillHeader(me, buffer, me->sync_sequence_id_, PTP2_MSG_FOLLOW_UP, wire::kEventLength,
                                port.networkProtocol);
  wire::TimedMessage t = headerOf(buffer);
  PTP2_Time_T sent{};
  // The Follow_Up's own header serves as the key: it has the same source and sequenceId as the
  // Sync, so it finds the Sync's transmit time. There is no waiting or second try; a time not yet
  // stored means no Follow_Up for this Sync.
  if (!storedTime(port, t.header, &sent)) {
    PTP2_DEBUG(kError,
               "PTP MSG: Could not obtain the precise origin timestamp on port %d for the followup message (follow up "
               "not sent)\n",
               port.portNumber);
    PTP2_Message_free(&m);
    return;
  }
  t.timestamp = wire::timestampOf(sent);
  wire::encode_timed(t, false, {buffer, wire::kEventLength});
  traceSent("PTP MSG: TX follow up", me->sync_sequence_id_);
  send(port, &m);
}

void PTP2_PTPMessages_T_txDelayReq(PTP2_PTPMessages_T* me) {
  PTP2_Port_T& port = *me->port_;
  auto* buffer = reinterpret_cast<std::uint8_t*>(PTP2_DelayReq_T_new());
  if (buffer == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create delay request message\n");
    return;
  }
  // Unlike the Sync, it is addressed to the grandmaster, but it gets the same padding rule.
  PTP2_Message m = describe(port, buffer, wire::kEventLength, PTP2_MSG_DELAY_REQ, padFlag(port), true);
  me->delay_req_sequence_id_ = static_cast<std::uint16_t>(me->delay_req_sequence_id_ + 1);
  PTP2_PTPMessages_T_fillHeader(me, buffer, me->delay_req_sequence_id_, PTP2_MSG_DELAY_REQ, wire::kEventLength,
                                port.networkProtocol);
  wire::TimedMessage t = headerOf(buffer);
  // Set on the decoded header, after PTP2_PTPMessages_T_fillHeader and before the encode, or the
  // value would not reach the wire.
  t.header.correctionField = requestCorrection(port);
  t.timestamp = now(port);
  wire::encode_timed(t, false, {buffer, wire::kEventLength});
  PTP2_DEBUG(kInfo, "PTP MSG: TX delay request:");
  PTP2_DEBUG(kInfo, "  Sequence ID: %d\n", me->delay_req_sequence_id_);
  send(port, &m);
}

// The request is only read and stays the caller's to free. Nothing is sent when it is too short,
// when no block can be had or when its receive time is unknown.
void PTP2_PTPMessages_T_txDelayResp(PTP2_PTPMessages_T* me, const PTP2_Message* request) {
  PTP2_Port_T& port = *me->port_;
  wire::CommonHeader req;
  if (request->dataLength < wire::kEventLength || !wire::decode_common_header(msg::bytesOf(*request), req)) {
    return;
  }
  PTP2_DelayResp_T* block = PTP2_DelayResp_T_new();
  if (block == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create delay resp message\n");
    return;
  }
  auto* buffer = block->octets;
  PTP2_Message m = describe(port, buffer, wire::kResponseLength, PTP2_MSG_DELAY_RESP, 0, false);
  // The answer carries the request's sequenceId instead of a counter of its own, so the requester
  // can pair the two.
  PTP2_PTPMessages_T_fillHeader(me, buffer, req.sequenceId, PTP2_MSG_DELAY_RESP, wire::kResponseLength,
                                port.networkProtocol);
  PTP2_Time_T received{};
  // Looked up with the request's header, which gives the time the Delay_Req arrived, the one value
  // the requester cannot measure itself.
  if (!storedTime(port, req, &received)) {
    PTP2_DEBUG(kError,
               "PTP MSG: Could not obtain the delay received timestamp on port %d for the delay response message "
               "(delay response msg was not sent) \n",
               port.portNumber);
    PTP2_Message_free(&m);
    return;
  }
  wire::TimedMessage t = headerOf(buffer);
  // The request's correction is handed back, so that delays collected on its way here reach the
  // requester's calculation.
  t.header.correctionField = req.correctionField;
  t.timestamp = wire::timestampOf(received);
  // Names the port that asked; other ports that see the answer can tell it is not theirs.
  t.requesting = req.source;
  wire::encode_timed(t, true, {buffer, wire::kResponseLength});
  send(port, &m);
}

void PTP2_PTPMessages_T_txAnnounce(PTP2_PTPMessages_T* me) {
  PTP2_Port_T& port = *me->port_;
  PTP2_Announce_T* block = PTP2_Announce_T_new();
  if (block == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create announce message\n");
    return;
  }
  auto* buffer = block->octets;
  PTP2_Message m = describe(port, buffer, wire::kAnnounceLength, PTP2_MSG_ANNOUNCE, 0, false);
  // Announce numbers run in their own counter, independent of Sync and the request messages.
  me->announce_sequence_id_ = static_cast<std::uint16_t>(me->announce_sequence_id_ + 1);
  PTP2_PTPMessages_T_fillHeader(me, buffer, me->announce_sequence_id_, PTP2_MSG_ANNOUNCE, wire::kAnnounceLength,
                                port.networkProtocol);
  wire::Announce a;
  wire::decode_common_header({buffer, wire::kCommonHeaderLength}, a.header);
  // The grandmaster fields come from the parent data set, so a port below another master passes on
  // that grandmaster's qualities and identity, not its own.
  const PTP2_ParentDS_T& parent = *port.parentDS;
  const PTP2_TimePropertiesDS_T& tp = *port.timePropertiesDS;
  a.originTimestamp = now(port);
  a.currentUtcOffset = tp.currentUtcOffset;
  a.grandmasterPriority1 = parent.grandmasterPriority1;
  a.grandmasterClockClass = parent.grandmasterClockQuality.clockClass;
  a.grandmasterClockAccuracy = parent.grandmasterClockQuality.clockAccuracy;
  a.grandmasterOffsetScaledLogVariance = parent.grandmasterClockQuality.offsetScaledLogVariance;
  a.grandmasterPriority2 = parent.grandmasterPriority2;
  std::memcpy(a.grandmasterIdentity.data(), parent.grandmasterIdentity, 8);
  // Passed on as it stands; the receiving side does the adding, as an Announce with 0 gives 1 in
  // its current data set.
  a.stepsRemoved = port.currentDS->stepsRemoved;
  a.timeSource = tp.timeSource;
  wire::encode_announce(a, {buffer, wire::kAnnounceLength});
  traceSent("PTP MSG: TX Announce", me->announce_sequence_id_);
  send(port, &m);
}

void PTP2_PTPMessages_T_txPdelayReq(PTP2_PTPMessages_T* me) {
  PTP2_Port_T& port = *me->port_;
  auto* buffer = reinterpret_cast<std::uint8_t*>(PTP2_PdelayReq_T_new());
  if (buffer == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create pdelay request message\n");
    return;
  }
  // Built at kResponseLength, 54 octets, the same size as the Pdelay_Resp that answers it, and
  // without the padding flag of Delay_Req.
  PTP2_Message m = describe(port, buffer, wire::kResponseLength, PTP2_MSG_PDELAY_REQ, 0, true);
  me->pdelay_req_sequence_id_ = static_cast<std::uint16_t>(me->pdelay_req_sequence_id_ + 1);
  PTP2_PTPMessages_T_fillHeader(me, buffer, me->pdelay_req_sequence_id_, PTP2_MSG_PDELAY_REQ, wire::kResponseLength,
                                port.networkProtocol);
  wire::TimedMessage t = headerOf(buffer);
  t.header.correctionField = requestCorrection(port);
  t.timestamp = now(port);
  // The longer layout has room for a requesting port. Nothing is assigned to it here, as a request
  // answers nobody.
  wire::encode_timed(t, true, {buffer, wire::kResponseLength});
  traceSent("PTP MSG: TX pdelay request", me->pdelay_req_sequence_id_);
  send(port, &m);
}

// Two-step: the response carries the request's arrival time and the Follow_Up the response's
// departure time. One-step: there is no lookup, and the request's correction is returned in the
// response itself. The request stays the caller's in both cases.
void PTP2_PTPMessages_T_txPdelayResp(PTP2_PTPMessages_T* me, const PTP2_Message* request) {
  PTP2_Port_T& port = *me->port_;
  wire::CommonHeader req;
  if (request->dataLength < wire::kResponseLength || !wire::decode_common_header(msg::bytesOf(*request), req)) {
    return;
  }
  PTP2_PdelayResp_T* block = PTP2_PdelayResp_T_new();
  if (block == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create pdelay response message\n");
    return;
  }
  auto* buffer = block->octets;
  PTP2_Message m = describe(port, buffer, wire::kResponseLength, PTP2_MSG_PDELAY_RESP, 0, true);
  PTP2_PTPMessages_T_fillHeader(me, buffer, req.sequenceId, PTP2_MSG_PDELAY_RESP, wire::kResponseLength,
                                port.networkProtocol);
  wire::TimedMessage t = headerOf(buffer);
  // The answer goes out in the domain of the request, whatever domain the filled header holds.
  t.header.domainNumber = req.domainNumber;
  t.requesting = req.source;
  const bool twoStep = port.defaultDS->twoStepFlag != 0;
  if (twoStep) {
    PTP2_Time_T received{};
    // Checked before anything is sent, so a missing arrival time suppresses the response and its
    // Follow_Up together.
    if (!storedTime(port, req, &received)) {
      PTP2_DEBUG(kError,
                 "PTP MSG: Could not obtain the request receipt timestamp on port %d for the pdelay request message "
                 "(pdelay response not sent)\n",
                 port.portNumber);
      PTP2_Message_free(&m);
      return;
    }
    t.timestamp = wire::timestampOf(received);
  } else {
    t.header.correctionField = req.correctionField;
  }
  wire::encode_timed(t, true, {buffer, wire::kResponseLength});
  // Sent directly because send() would free the buffer, and the Follow_Up still decodes the
  // response's header from it. The free comes at the end, after both.
  port.env->deps.stack.portItfSend(port.portNumber, m);
  traceSent("PTP MSG: TX pdelay response", req.sequenceId);
  if (twoStep) {
    PTP2_PTPMessages_T_txPdelayRespFollowUp(me, request, &m);
  }
  PTP2_Message_free(&m);
}

// Needs both messages: the request supplies the sequenceId, domain, correction and requesting
// port, the response the key to its own transmit time. Neither is freed here, and the response's
// buffer must still be alive.
void PTP2_PTPMessages_T_txPdelayRespFollowUp(PTP2_PTPMessages_T* me, const PTP2_Message* request,
                                             const PTP2_Message* response) {
  PTP2_Port_T& port = *me->port_;
  wire::CommonHeader req;
  wire::CommonHeader resp;
  if (request->dataLength < wire::kResponseLength || !wire::decode_common_header(msg::bytesOf(*request), req) ||
      !wire::decode_common_header(msg::bytesOf(*response), resp)) {
    return;
  }
  PTP2_PdelayRespFollowUp_T* block = PTP2_PdelayRespFollowUp_T_new();
  if (block == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: Could not create pdelay response follow up message\n");
    return;
  }
  auto* buffer = block->octets;
  PTP2_Message m = describe(port, buffer, wire::kResponseLength, PTP2_MSG_PDELAY_RESP_FOLLOW_UP, 0, true);
  PTP2_PTPMessages_T_fillHeader(me, buffer, req.sequenceId, PTP2_MSG_PDELAY_RESP_FOLLOW_UP, wire::kResponseLength,
                                port.networkProtocol);
  PTP2_Time_T sent{};
  // The response's header holds the probe's identity with the peer's sequenceId. For request 9 the
  // key is therefore the own port with 9, distinct from the peer's 9 that gave the arrival time.
  if (!storedTime(port, resp, &sent)) {
    PTP2_DEBUG(kError,
               "PTP MSG: Could not obtain the response origin timestamp on port %d for the pdelay response message "
               "(pdelay response follow up not sent)\n",
               port.portNumber);
    PTP2_Message_free(&m);
    return;
  }
  wire::TimedMessage t = headerOf(buffer);
  t.header.domainNumber = req.domainNumber;
  // In two-step mode the request's correction travels here and not in the response, so the
  // requester receives it once.
  t.header.correctionField = req.correctionField;
  t.timestamp = wire::timestampOf(sent);
  t.requesting = req.source;
  wire::encode_timed(t, true, {buffer, wire::kResponseLength});
  traceSent("PTP MSG: TX pdelay response follow up", req.sequenceId);
  send(port, &m);
}

}  // namespace probe
