/*
 * Keeps the state of a port's message layer, decides whether a received message concerns this
 * port, and fills the common header of messages to be sent. PTP2_PTPMessages_T_init must run
 * first, because the other functions follow port_ without testing it and the receive functions
 * also need process_. The layer owns the messages in its Sync ring and the last Pdelay_Resp until
 * destroy frees them. The port and the process object are borrowed. The small allocation helpers
 * at the end pair calloc with free.
 */
#include "probe/ptp_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "msg_internal.h"
#include "probe/engine_env.h"
#include "ptpstack/debug.h"
#include "ptpwire/ptp_wire.h"

namespace probe {

namespace {

// Control field by messageType (Sync 0, Delay_Req 1, Follow_Up 2, Delay_Resp 3, Management 4).
std::uint8_t controlFieldOf(std::uint8_t messageType) {
  switch (messageType) {
    case PTP2_MSG_SYNC:
      return 0;
    case PTP2_MSG_DELAY_REQ:
      return 1;
    case PTP2_MSG_FOLLOW_UP:
      return 2;
    case PTP2_MSG_DELAY_RESP:
      return 3;
    case PTP2_MSG_MANAGEMENT:
      return 4;
    // The other types, Announce among them, share 5.
    default:
      return 5;
  }
}

// The requesting port identity of a 54-octet response equals the port's own.
bool requestedByOwnPort(const PTP2_PTPMessages_T* me, const PTP2_Message* message) {
  wire::PortIdentity requesting;
  // The order of the tests matters: subspan past the end of the data is undefined, so the length
  // is checked first.
  if (message->data == nullptr || message->dataLength < wire::kResponseLength ||
      !wire::decode_port_identity(msg::bytesOf(*message).subspan(wire::kRequestingOffset), requesting)) {
    return false;
  }
  const PTP2_PortIdentity_T& own = me->port_->portDS.portIdentity;
  return std::memcmp(requesting.clockIdentity.data(), own.clockIdentity, 8) == 0 &&
         requesting.portNumber == own.portNumber;
}

// Used for Pdelay_Resp and its Follow_Up alike. With 7 in pdelay_req_sequence_id_, an answer
// carrying 6 belongs to an earlier request and is refused.
bool answersLastPdelayReq(const PTP2_PTPMessages_T* me, const PTP2_Message* message) {
  wire::CommonHeader h;
  // The first test also guarantees the 54 octets, so the header can be decoded after it.
  return requestedByOwnPort(me, message) && wire::decode_common_header(msg::bytesOf(*message), h) &&
         h.sequenceId == me->pdelay_req_sequence_id_;
}

}  // namespace

namespace msg {

// The span borrows the message's buffer and is invalid once the message is freed.
std::span<const std::uint8_t> bytesOf(const PTP2_Message& m) {
  if (m.data == nullptr) {
    return {};
  }
  return {m.data, m.dataLength};
}

// Writes through this span change the message itself, which is how rxSync corrects a Sync in
// place.
std::span<std::uint8_t> writableBytesOf(PTP2_Message& m) {
  if (m.data == nullptr) {
    return {};
  }
  return {m.data, m.dataLength};
}

PTP2_Env_T& envOf(const PTP2_PTPMessages_T* me) { return *me->port_->env; }

}  // namespace msg

// The slots are set to empty without being freed. Calling this on a layer that still holds
// messages would lose their buffers, so destroy comes first.
void PTP2_PTPMessages_T_init(PTP2_PTPMessages_T* me, PTP2_Port_T* port, MessageLayerProcess* process) {
  me->port_ = port;
  for (PTP2_Message& slot : me->received_syncs_) {
    PTP2_Message_init(&slot);
  }
  PTP2_Message_init(&me->last_received_pdelay_resp_);
  // rxSync raises the index before it stores, so the first Sync goes to slot 1.
  me->received_sync_index_ = 0;
  me->missed_pdelay_resp_follow_ups_ = 0;
  me->pdelay_resp_follow_up_received_ = 1;
  me->sync_sequence_id_ = 0;
  me->announce_sequence_id_ = 0;
  me->delay_req_sequence_id_ = 0;
  me->pdelay_req_sequence_id_ = 0;
  me->process_ = process;
  PTP2_DEBUG(msg::kInfo, "PTP MSG: PTP2_PTPMessages_T initialized\n");
}

void PTP2_PTPMessages_T_destroy(PTP2_PTPMessages_T* me) {
  // From here on the functions that go through port_ must not be called for this object.
  me->port_ = nullptr;
  // The stored Syncs and the last Pdelay_Resp go with the object instead of being lost.
  for (PTP2_Message& slot : me->received_syncs_) {
    PTP2_Message_free(&slot);
  }
  PTP2_Message_free(&me->last_received_pdelay_resp_);
}

// Releases nothing. The stored messages stay until destroy.
void PTP2_PTPMessages_T_clean(PTP2_PTPMessages_T* /*me*/) {}

// Takes a bare pointer and reads octets 20 to 29, the source port identity, so the caller must
// have checked the length before. Clock identity and port number must both match.
int PTP2_PTPMessages_T_isFromPort(const std::uint8_t* header, const PTP2_PortIdentity_T& identity) {
  wire::PortIdentity source;
  if (!wire::decode_port_identity({header + 20, wire::kPortIdentityLength}, source)) {
    return 0;
  }
  return std::memcmp(source.clockIdentity.data(), identity.clockIdentity, 8) == 0 &&
                 source.portNumber == identity.portNumber
             ? 1
             : 0;
}

// Also 0 when the message has no data or is shorter than a response, so the caller needs no length
// check of its own for this.
int PTP2_PTPMessages_T_isForOwnPort(const PTP2_PTPMessages_T* me, const PTP2_Message* delayResp) {
  return requestedByOwnPort(me, delayResp) ? 1 : 0;
}

int PTP2_PTPMessages_T_isPdelayRespCurrent(const PTP2_PTPMessages_T* me, const PTP2_Message* message) {
  return answersLastPdelayReq(me, message) ? 1 : 0;
}

int PTP2_PTPMessages_T_isPdelayRespFollowUpCurrent(const PTP2_PTPMessages_T* me, const PTP2_Message* message) {
  return answersLastPdelayReq(me, message) ? 1 : 0;
}

// Writes the common header and nothing behind it. The buffer must have room for
// kCommonHeaderLength octets, and messageLength is taken as passed, so it has to count the body
// the caller adds.
void PTP2_PTPMessages_T_fillHeader(const PTP2_PTPMessages_T* me, std::uint8_t* buffer, std::uint16_t sequenceId,
                                   std::uint8_t messageType, std::uint16_t messageLength, std::uint32_t netProtocol) {
  const PTP2_Port_T& port = *me->port_;
  PTP2_Env_T& env = *port.env;
  wire::CommonHeader h;
  // The clock is asked about the forced v1 mode just for network protocol 1. With any other
  // protocol the nibble is 0.
  h.transportSpecific = netProtocol == 1 && env.deps.clock.PTP2_ClockItf_T_isV1HwCompatForced() == 1 ? 1 : 0;
  h.messageType = messageType;
  h.versionPTP = 2;
  h.messageLength = messageLength;
  h.domainNumber = port.defaultDS->domainNumber;
  // Each header filled here carries the unicast flag, and the two-step flag is added to it without
  // replacing it.
  h.flagField[0] = wire::kFlagUnicast;
  if ((messageType == PTP2_MSG_SYNC || messageType == PTP2_MSG_PDELAY_RESP) && port.defaultDS->twoStepFlag != 0) {
    h.flagField[0] |= wire::kFlagTwoStep;
  }
  // The time properties travel in the second flag octet of an Announce. For other types that octet
  // keeps the value CommonHeader starts with.
  if (messageType == PTP2_MSG_ANNOUNCE) {
    const PTP2_TimePropertiesDS_T& tp = *port.timePropertiesDS;
    std::uint8_t f = 0;
    f |= tp.leap61 != 0 ? wire::kFlagLeap61 : 0;
    f |= tp.leap59 != 0 ? wire::kFlagLeap59 : 0;
    f |= tp.currentUtcOffsetValid != 0 ? wire::kFlagUtcOffsetValid : 0;
    f |= tp.ptpTimescale != 0 ? wire::kFlagPtpTimescale : 0;
    f |= tp.timeTraceable != 0 ? wire::kFlagTimeTraceable : 0;
    f |= tp.frequencyTraceable != 0 ? wire::kFlagFrequencyTraceable : 0;
    h.flagField[1] = f;
  }
  // Responders return this identity as the requesting one, and requestedByOwnPort compares it with
  // portDS.portIdentity. The two data sets must therefore agree, or the port's own answers are
  // refused.
  std::memcpy(h.source.clockIdentity.data(), port.ownPortDS->portIdentity.clockIdentity, 8);
  h.source.portNumber = port.ownPortDS->portIdentity.portNumber;
  h.sequenceId = sequenceId;
  h.controlField = controlFieldOf(messageType);
  // An Announce states its real interval, while the other types get the marker for an unused
  // field.
  h.logMessageInterval =
      messageType == PTP2_MSG_ANNOUNCE ? port.ownPortDS->logAnnounceInterval : wire::kLogIntervalUnused;
  wire::encode_common_header(h, {buffer, wire::kCommonHeaderLength});
}

// Reads kCommonHeaderLength octets from a bare pointer, so the caller must be sure they exist.
void PTP2_PTPMessages_T_printHeader(const std::uint8_t* header) {
  wire::CommonHeader h;
  if (!wire::decode_common_header({header, wire::kCommonHeaderLength}, h)) {
    return;
  }
  // The upper nibble is printed in place: transportSpecific 1 shows as 10.
  std::printf("transportspecific: %02x\n", header[0] & 0xF0);
  std::printf("messageType: %i\n", h.messageType);
  std::printf("versionPTP: %i\n", h.versionPTP);
  std::printf("messageLength: %i\n", h.messageLength);
  std::printf("domainNumber: %i\n", h.domainNumber);
  std::printf("flags: %02x %02x\n", h.flagField[0], h.flagField[1]);
  std::printf(" SourcePortIdentity:");
  std::printf("  Clock identity: ");
  for (std::uint8_t b : h.source.clockIdentity) {
    std::printf("%X ", b);
  }
  std::printf("\n  Port number: %d\n", h.source.portNumber);
  std::printf("sequenceId: %i\n", h.sequenceId);
}

// Gives up the message: its buffer is freed here and must not be used by the caller afterwards.
void PTP2_PTPMessages_T_rxDiscard(PTP2_PTPMessages_T* /*me*/, PTP2_Message* msg_ptr) { PTP2_Message_free(msg_ptr); }

// ---- Message buffers -----------------------------------------------------------------------

void PTP2_DelayReq_T_init(PTP2_DelayReq_T* msg) { std::memset(msg->octets, 0, sizeof msg->octets); }
void PTP2_DelayReq_T_clean(PTP2_DelayReq_T* /*msg*/) {}
// calloc delivers the octets already zero, so init is not needed after it. The result is null when
// memory runs out.
PTP2_DelayReq_T* PTP2_DelayReq_T_new() {
  return static_cast<PTP2_DelayReq_T*>(std::calloc(1, sizeof(PTP2_DelayReq_T)));
}
// Takes back what new returned. Null is accepted, so callers can release without a test.
void PTP2_DelayReq_T_free(PTP2_DelayReq_T* msg) {
  if (msg != nullptr) {
    PTP2_DelayReq_T_clean(msg);
    std::free(msg);
  }
}

// Zeroes a buffer that did not come from new, or one that is used again.
void PTP2_PdelayReq_T_init(PTP2_PdelayReq_T* msg) { std::memset(msg->octets, 0, sizeof msg->octets); }
void PTP2_PdelayReq_T_clean(PTP2_PdelayReq_T* /*msg*/) {}
// Same contract as for the Delay_Req: zeroed octets or null, to be returned through the matching
// free.
PTP2_PdelayReq_T* PTP2_PdelayReq_T_new() {
  return static_cast<PTP2_PdelayReq_T*>(std::calloc(1, sizeof(PTP2_PdelayReq_T)));
}
void PTP2_PdelayReq_T_free(PTP2_PdelayReq_T* msg) {
  if (msg != nullptr) {
    PTP2_PdelayReq_T_clean(msg);
    std::free(msg);
  }
}

}  // namespace probe
