/*
 * Answers the Signaling messages by which clients ask for, renew and cancel unicast message
 * leases. A received message is checked for length, target and addressing mode, then its TLVs are
 * handled in order: a request becomes a lease decision, a started message and a GRANT, a cancel
 * becomes a stopped message and an acknowledgement. Nodes, leases and counters live behind the
 * link; the negotiation object itself adds the grant rules and a sequence counter for the CANCELs
 * this side originates. Init must have set the link before frames can be answered, and the receive
 * functions consume the message they are given.
 */
#include "ptpgm/negotiation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "proto_detail.h"
#include "ptpgm/ptp_messages.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

using ptpgm::IntervalRange;
using ptpgm::LeaseDecision;
using ptpgm::LimitState;
using ptpgm::NodeLease;
namespace wire = ptpgm::wire;

namespace {

using ptpgm::detail::discard;

constexpr std::uint32_t kUnicastWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_UNICAST;
constexpr std::uint32_t kUnicastInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_UNICAST;
constexpr std::uint32_t kUnicastError = PTP2_DEBUG_ERROR | PTP2_DEBUG_UNICAST;

// Per message type: the node-record slot and the largest interval a request may name.
struct TypeRule {
  std::uint8_t messageType;
  unsigned slot;
  std::int8_t ceiling;
};
// The intervals are powers of two in seconds, so a ceiling of 4 allows one Announce per 16 s and 7
// one Sync or Delay_Resp per 128 s. The lower bound comes from the data set or from the reflector
// rules.
constexpr TypeRule kTypeRules[] = {
    {PTP2_MSG_ANNOUNCE, PTP2_UNICAST_ANNOUNCE, 4},
    {PTP2_MSG_SYNC, PTP2_UNICAST_SYNC, 7},
    {PTP2_MSG_DELAY_RESP, PTP2_UNICAST_DELAY_RESP, 7},
};

// Null means a type without a lease; callers must check for it before they use the slot.
const TypeRule* typeRule(std::uint8_t messageType) {
  for (const TypeRule& r : kTypeRules) {
    if (r.messageType == messageType) {
      return &r;
    }
  }
  return nullptr;
}

bool isAll(const std::uint8_t* id, std::uint8_t value) {
  for (int i = 0; i < 8; ++i) {
    if (id[i] != value) {
      return false;
    }
  }
  return true;
}

// The header every Signaling message of this clock to the node carries (messageLength is set by
// the message's encoder).
wire::SignalingHeader headerFor(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint16_t sequenceId,
                                std::uint16_t targetPort) {
  const PTP2_DefaultDS_T& ds = me->link->defaultDs();
  wire::SignalingHeader h;
  h.common.messageType = wire::kMessageTypeSignaling;
  h.common.domainNumber = ds.domainNumber;
  // This profile sets the alternate master bit beside the unicast bit in the first flag octet.
  h.common.flagField[0] = PTP2_ClockItf_T_getProfile() == ptpgm::kProfileHardwareSignaling
                              ? static_cast<std::uint8_t>(wire::kFlagUnicast | wire::kFlagAlternateMaster)
                              : wire::kFlagUnicast;
  std::memcpy(h.common.source.clockIdentity.data(), ds.clockIdentity, 8);
  h.common.source.portNumber = me->link->portNumber();
  h.common.sequenceId = sequenceId;
  h.common.controlField = wire::kControlOther;
  h.common.logMessageInterval = wire::kLogIntervalUnused;
  // Without a node the target identity keeps the default of SignalingHeader.
  if (node != nullptr) {
    std::memcpy(h.target.clockIdentity.data(), me->link->nodeClockIdentity(node), 8);
  }
  h.target.portNumber = targetPort;
  return h;
}

// Sends the bytes to the node's stored address and interface. An encoder that wrote nothing yields
// an empty span, and then no frame goes out. The message only borrows the caller's stack array: it
// must not be freed, and send has to be finished with the bytes when it returns.
void sendTo(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::span<std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  msg.data = bytes.data();
  msg.length = static_cast<std::uint32_t>(bytes.size());
  msg.dataLength = static_cast<std::uint32_t>(bytes.size());
  msg.messageType = wire::kMessageTypeSignaling;
  msg.address = me->link->nodeAddress(node);
  me->link->send(msg, me->link->nodeIfIndex(node));
}

// One REQUEST TLV. False when the message's processing ends here.
bool handleRequest(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, const wire::SignalingHeader& rx,
                   const wire::RequestTlv& req, std::uint16_t ifIndex, std::uint8_t mode) {
  ptpgm::ProtoLink& link = *me->link;
  if (PTP2_Debug_isEnabled(kUnicastInfo)) {
    PTP2_Debug_setCategory(kUnicastInfo);
    PTP2_Debug_print("UC: Received signaling message from %s\n", ptpgm::senderAddressText(msg->address).c_str());
  }
  // The type is checked before any node is created, so a request for a type this clock does not
  // serve never leaves a node behind that no lease would ever remove.
  const TypeRule* rule = typeRule(req.messageType());
  if (rule == nullptr) {
    PTP2_DEBUG(kUnicastError, "UC: Received unknown unicast signaling message type\n");
    return false;
  }
  PTP2_DefaultDS_T& ds = link.defaultDs();
  const ptpgm::GrantRules& rules = me->rules;
  // Taken before addNode, because over the limit an unknown client must not get a new node;
  // existingOnly then still finds a client that is already registered.
  const bool over = rules.reflector ? ds.clientCount > ds.maxClients : ptpgm::portOverLimit(ds);
  const bool hybrid = mode == ptpgm::kAddressingHybrid && !rules.reflector;
  PTP2_UnicastNode_T* node =
      link.addNode(rx.common.source.clockIdentity.data(), msg->address, ifIndex, 0, over ? 1 : 0, hybrid ? 1 : 0);
  // No node means no GRANT for this request, but true lets the caller go on with the next TLV.
  if (node == nullptr) {
    return true;
  }
  LimitState limit = LimitState::kFree;
  // The limit is measured again here because addNode may have raised clientCount. With 10 of 10
  // clients the first check passes, a newcomer makes it 11, and its request is refused as
  // kNoLease. A reflector keeps the first result, so the same newcomer is not limited.
  if (rules.reflector ? over : ptpgm::portOverLimit(ds)) {
    bool holdsLease = false;
    // A nonzero duration in any of the three slots makes the client an existing one. Whether the
    // requested type itself has a lease is for decideRequest to check.
    for (unsigned slot = 0; slot < 3; ++slot) {
      holdsLease = holdsLease || link.nodeLease(node, slot).duration != 0;
    }
    limit = holdsLease ? LimitState::kLimited : LimitState::kNoLease;
  }
  // The optional holds a value here because the type was found in the same rule table above, so it
  // is used below without a check.
  std::optional<LeaseDecision> d =
      ptpgm::decideRequest(ds, rule->messageType, req.logInterMessagePeriod, req.durationField, limit,
                           link.nodeLease(node, rule->slot), rules);
  // A refusal takes this path too, with a duration of 0, and is answered by a GRANT carrying that
  // 0.
  link.startMessage(node, rule->messageType, d->logInterval, d->duration);
  // The type octet goes back as received, low nibble included; interval and duration are the
  // decided ones.
  const wire::RequestTlv decided{req.messageTypeOctet, d->logInterval, d->duration};
  PTP2_UnicastPort_T_txGrant(me, node, decided, rx.common.source.portNumber, rx.common.sequenceId, d->granted);
  return true;
}

}  // namespace

// The clock identity and the port must both match, each with its own wildcards: all ones or all
// zeros for the identity, 0xFFFF or 0 for the port. A previous identity of this clock is accepted
// as well, so a client that still addresses it gets an answer. previous may be null.
bool ptpgm::targetIsUs(const wire::PortIdentity& target, const std::uint8_t* own, const std::uint8_t* previous,
                       std::uint16_t ownPort) {
  const std::uint8_t* id = target.clockIdentity.data();
  const bool clockOk = std::memcmp(id, own, 8) == 0 || (previous != nullptr && std::memcmp(id, previous, 8) == 0) ||
                       isAll(id, 0xFF) || isAll(id, 0x00);
  const bool portOk = target.portNumber == 0xFFFF || target.portNumber == 0 || target.portNumber == ownPort;
  return clockOk && portOk;
}

// Reaching a maximum is not over it: with maxClients 10 the tenth client is within the limit. With
// maxMessageRate 100 a rate of 100.9 still passes and 101.0 is over.
bool ptpgm::portOverLimit(const PTP2_DefaultDS_T& ds) {
  // The rate truncated to whole packets exceeds the maximum exactly when it reaches maximum + 1
  // (compared as doubles, so a rate beyond the 32-bit range counts as over).
  return ds.clientCount > ds.maxClients || ds.messageRate >= static_cast<double>(ds.maxMessageRate) + 1.0;
}

// Works on its arguments and the configuration and changes no state; the caller applies the
// result. nullopt is returned only for a type outside the rule table. A refusal is a decision with
// duration 0.
std::optional<LeaseDecision> ptpgm::decideRequest(const PTP2_DefaultDS_T& ds, std::uint8_t messageType,
                                                  std::int8_t logInterval, std::uint32_t duration, LimitState limit,
                                                  const NodeLease& held, const GrantRules& rules) {
  const TypeRule* rule = typeRule(messageType);
  if (rule == nullptr) {
    return std::nullopt;
  }
  // The intervals granted, and the one a request outside them is answered with.
  IntervalRange range{ds.minLogInterval[rule->slot], rule->ceiling};
  // Outside reflector mode an interval beyond either end is answered with the lowest one allowed.
  std::int8_t answer = range.lowest;
  if (rules.reflector) {
    const bool announce = messageType == PTP2_MSG_ANNOUNCE;
    range = announce ? rules.announce : rules.syncDelay;
    answer =
        announce ? PTP2_ClockItf_T_getReflectorAnnounceInterval() : PTP2_ClockItf_T_getReflectorSyncDelayInterval();
  }
  const std::uint32_t maxDuration = ds.maxDuration[rule->slot];
  LeaseDecision d{logInterval, duration, 1};
  if (limit == LimitState::kNoLease) {
    d.duration = 0;
    d.granted = 0;
  }
  // Over the limit a client may keep its rate or slow down but not speed up. Holding interval -4,
  // a request for -5 is refused and one for -4 or -3 passes. A reflector skips this test and only
  // needs a lease held for the type.
  const bool shorterRefused = !rules.reflector && logInterval < held.logInterval;
  if (limit == LimitState::kLimited && (held.duration == 0 || shorterRefused)) {
    d.duration = 0;
    d.granted = 0;
  }
  // A duration that is too short gets the maximum, just as one that is too long does. Refused
  // requests are left out so that their 0 is not raised.
  if (d.granted != 0 && (d.duration > maxDuration || d.duration < kMinGrantDuration)) {
    d.duration = maxDuration;
  }
  // This has to follow the duration step: granted may still be 1 here, and a 0 set earlier could
  // be raised to the maximum. With a range of -7 to 7, a Sync request for -8 is answered with
  // interval -7 and duration 0.
  if (logInterval > range.highest || logInterval < range.lowest) {
    d.logInterval = answer;
    d.duration = 0;
  }
  return d;
}

void PTP2_UnicastNegotiation_T_init(PTP2_UnicastNegotiation_T* me, PTP2_UnicastPort_T* owner, ptpgm::ProtoLink* link,
                                    const ptpgm::GrantRules& rules) {
  me->owner = owner;
  me->sequence = 0;
  me->link = link;
  me->rules = rules;
}

void PTP2_UnicastNegotiation_T_clean(PTP2_UnicastNegotiation_T* /*me*/) {}

// Takes over the message: past the null check, each way out goes through discard or
// PTP2_Message_free once. TLVs are answered as they are met, so when a later one is malformed the
// message is dropped but the grants and cancels before it stand.
void PTP2_UnicastPort_T_rxSignaling(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, std::uint16_t ifIndex) {
  if (msg == nullptr) {
    return;
  }
  if (me == nullptr || me->link == nullptr || msg->data == nullptr) {
    PTP2_Message_free(msg);
    return;
  }
  const std::span<const std::uint8_t> frame(msg->data, msg->dataLength);
  wire::SignalingHeader rx;
  if (!wire::decode_signaling_header(frame, rx)) {
    discard(msg, kUnicastWarning, "UC: Received unicast signaling message discarded: Wrong payload length\n");
    return;
  }
  ptpgm::ProtoLink& link = *me->link;
  const PTP2_DefaultDS_T& ds = link.defaultDs();
  std::uint8_t previous[8];
  // The buffer is filled only when there is a previous identity; otherwise null is passed on, so
  // the unset bytes are never compared.
  const bool hasPrevious = PTP2_ClockItf_T_getPreviousClockIdentity(previous) != 0;
  if (!ptpgm::targetIsUs(rx.target, ds.clockIdentity, hasPrevious ? previous : nullptr, link.portNumber())) {
    discard(msg, kUnicastWarning, "UC: Received unicast signaling message discarded: Wrong target_port_identity\n");
    return;
  }
  const std::uint8_t mode = PTP2_ClockItf_T_getAddressingMode();
  // TLVs are read up to the header's messageLength, and never past the bytes that arrived.
  const std::span<const std::uint8_t> message =
      frame.first(std::min<std::size_t>(rx.common.messageLength, frame.size()));
  std::size_t offset = wire::kSignalingHeaderLength;
  wire::TlvHead tlv;
  // At least 6 bytes must remain, the size of a whole CANCEL TLV. With one CANCEL in a 50-byte
  // message, 44 + 5 < 50 holds once and the next offset, 50, ends the loop. A shorter tail is
  // ignored, and a messageLength below 44 means no TLV is read.
  while (offset + 5 < message.size() && wire::decode_tlv_head(message.subspan(offset), tlv)) {
    const std::span<const std::uint8_t> value = message.subspan(offset + wire::kTlvHeadLength);
    if (tlv.tlvType == wire::kTlvRequest) {
      wire::RequestTlv req;
      // The length field must match exactly, which is what allows the fixed step to the next TLV
      // below.
      if (tlv.lengthField != wire::kRequestValueLength || !wire::decode_request_value(value, req)) {
        discard(msg, kUnicastWarning,
                "UC: Received unicast signaling message discarded: Wrong length in REQUEST_UNICAST_TRANSMISSION TLV\n");
        return;
      }
      if (ds.unicastNegotiation == 0) {
        discard(msg, kUnicastInfo, "UC: Received unicast signaling message discarded: Auto negotiation is off\n");
        return;
      }
      if (mode == ptpgm::kAddressingMulticast) {
        discard(msg, kUnicastInfo, "UC: Received unicast signaling message discarded: Addressing mode is Multicast\n");
        return;
      }
      // Hybrid mode grants only Delay_Resp by unicast. A request for another type drops the rest
      // of the message too.
      if (mode == ptpgm::kAddressingHybrid && req.messageType() != PTP2_MSG_DELAY_RESP) {
        discard(msg, kUnicastInfo, "UC: Received unicast signaling message discarded: Addressing mode is Hybrid\n");
        return;
      }
      if (!handleRequest(me, msg, rx, req, ifIndex, mode)) {
        PTP2_Message_free(msg);
        return;
      }
      offset += wire::kRequestTlvLength;
    } else if (tlv.tlvType == wire::kTlvCancel) {
      wire::CancelTlv cancel;
      if (tlv.lengthField != wire::kCancelValueLength || !wire::decode_cancel_value(value, cancel)) {
        discard(msg, kUnicastWarning,
                "UC: Received unicast signaling message discarded: Wrong length in REQUEST_UNICAST_TRANSMISSION TLV\n");
        return;
      }
      PTP2_UnicastNode_T* node = link.findNode(rx.common.source.clockIdentity.data());
      // A client without a node gets no acknowledgement, and the loop moves on to the next TLV.
      if (node != nullptr) {
        link.stopMessage(node, static_cast<std::uint32_t>(cancel.messageTypeOctet >> 4));
        PTP2_UnicastPort_T_txAckCancel(me, node, cancel, rx.common.source.portNumber, rx.common.sequenceId);
      }
      offset += wire::kCancelTlvLength;
    } else {
      discard(msg, kUnicastWarning, "UC: Received unicast signaling message discarded: Unknown TLV\n");
      return;
    }
  }
  PTP2_Message_free(msg);
}

// Treats the message as a sign of life from a known client: its enabled leases are started again
// with the interval and duration they already have. Only the common header is read, for the
// sender's identity. No node is created and no reply is sent, and above maxClients even a
// registered client's renewal is dropped.
void PTP2_UnicastPort_T_rxHwSignaling(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, std::uint16_t /*ifIndex*/) {
  if (msg == nullptr) {
    return;
  }
  if (me == nullptr || me->link == nullptr || msg->data == nullptr) {
    PTP2_Message_free(msg);
    return;
  }
  ptpgm::ProtoLink& link = *me->link;
  const PTP2_DefaultDS_T& ds = link.defaultDs();
  wire::CommonHeader header;
  if (!wire::decode_common_header(std::span<const std::uint8_t>(msg->data, msg->dataLength), header)) {
    discard(msg, kUnicastWarning, "UC: Received HW unicast signaling message discarded: Wrong payload length\n");
    return;
  }
  if (ds.unicastNegotiation == 0) {
    discard(msg, kUnicastInfo, "UC: Received HW unicast signaling message discarded: Auto negotiation is off\n");
    return;
  }
  if (PTP2_ClockItf_T_getAddressingMode() == ptpgm::kAddressingMulticast) {
    discard(msg, kUnicastInfo, "UC: Received HW unicast signaling message discarded: Addressing mode is Multicast\n");
    return;
  }
  if (ds.clientCount > ds.maxClients) {
    discard(msg, kUnicastInfo, "UC: Received HW unicast signaling message discarded: reached max clients\n");
    return;
  }
  PTP2_UnicastNode_T* node = link.findNode(header.source.clockIdentity.data());
  if (node == nullptr) {
    discard(msg, kUnicastInfo, "UC: Received HW unicast signaling message discarded: Node not client list\n");
    return;
  }
  NodeLease announce = link.nodeLease(node, PTP2_UNICAST_ANNOUNCE);
  if (announce.enabled != 0) {
    link.startAnnounce(node, announce.logInterval, announce.duration);
    PTP2_DEBUG(kUnicastInfo, "UC: Renewing HW Announce message lease\n");
  }
  NodeLease sync = link.nodeLease(node, PTP2_UNICAST_SYNC);
  if (sync.enabled != 0) {
    link.startSync(node, sync.logInterval, sync.duration);
    PTP2_DEBUG(kUnicastInfo, "UC: Renewing HW Sync message lease\n");
  }
  NodeLease delay = link.nodeLease(node, PTP2_UNICAST_DELAY_RESP);
  if (delay.enabled != 0) {
    link.startDelayResp(node, delay.logInterval, delay.duration);
    PTP2_DEBUG(kUnicastInfo, "UC: Renewing HW Delay message lease\n");
  }
  PTP2_Message_free(msg);
}

// Writes the common header alone, so the target port of 0 passed here does not reach the message.
// The caller provides the buffer with its dataLength set and names the final message length.
void PTP2_UnicastPort_T_packSignalingHeader(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, PTP2_Message* msg,
                                            std::uint16_t sequenceId, std::uint16_t length) {
  wire::SignalingHeader h = headerFor(me, node, sequenceId, 0);
  h.common.messageLength = length;
  wire::encode_common_header(h.common, std::span<std::uint8_t>(msg->data, msg->dataLength));
}

// Sequence id and target port are those of the request, so the client can match the answer to it.
// granted goes out as the last field of the GRANT TLV.
void PTP2_UnicastPort_T_txGrant(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                const wire::RequestTlv& decided, std::uint16_t requestPort, std::uint16_t sequenceId,
                                std::uint8_t granted) {
  const wire::SignalingHeader h = headerFor(me, node, sequenceId, requestPort);
  const wire::GrantTlv grant{decided.messageTypeOctet, decided.logInterMessagePeriod, decided.durationField, granted};
  wire::InterfaceRateTlv rate;
  // The interface-rate TLV needs both the telecom profile and the link's setting. The array is
  // sized for the longer form, and the encoder's count n cuts it to what was written.
  const bool withRate = PTP2_ClockItf_T_getProfile() == ptpgm::kProfileTelecomPartial && me->link->interfaceRateTlv();
  if (withRate) {
    rate.interfaceBitPeriod = getInterfaceBitPeriod(me->link->linkSpeedCode());
  }
  std::array<std::uint8_t, wire::kGrantRateLength> out{};
  const std::size_t n = wire::encode_grant(h, grant, withRate ? &rate : nullptr, out);
  sendTo(me, node, std::span(out).first(n));
}

void PTP2_UnicastPort_T_txAckCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                    const wire::CancelTlv& cancel, std::uint16_t requestPort,
                                    std::uint16_t sequenceId) {
  const wire::SignalingHeader h = headerFor(me, node, sequenceId, requestPort);
  std::array<std::uint8_t, wire::kCancelLength> out{};
  // The received type octet and reserved byte go back unchanged; only the TLV type differs from
  // the client's CANCEL.
  const std::size_t n = wire::encode_cancel(h, {wire::kTlvAckCancel, cancel.messageTypeOctet, cancel.reserved}, out);
  sendTo(me, node, std::span(out).first(n));
}

namespace {

// A CANCEL this side originates: the next own sequence id, the given target.
void sendCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint8_t messageType,
                const wire::PortIdentity& target) {
  // The low 16 bits of the counter go on the wire, so the number wraps from 65535 to 0. The
  // counter moves on after the header is built, so the first CANCEL carries 0. Replies do not use
  // it, since they repeat the client's number.
  wire::SignalingHeader h = headerFor(me, node, static_cast<std::uint16_t>(me->sequence), 0xFFFF);
  h.target = target;
  me->sequence++;
  std::array<std::uint8_t, wire::kCancelLength> out{};
  const std::size_t n = wire::encode_cancel(h, {wire::kTlvCancel, static_cast<std::uint8_t>(messageType << 4), 0}, out);
  sendTo(me, node, std::span(out).first(n));
}

}  // namespace

// Addresses the CANCEL to the node's own identity, on all of its ports.
void PTP2_UnicastPort_T_txCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint8_t messageType) {
  wire::PortIdentity target;
  std::memcpy(target.clockIdentity.data(), me->link->nodeClockIdentity(node), 8);
  target.portNumber = 0xFFFF;
  sendCancel(me, node, messageType, target);
}

// Names all clocks and ports as target, yet the frame still goes to the address of the given node.
void PTP2_UnicastPort_T_txStopCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                     std::uint8_t messageType) {
  wire::PortIdentity target;
  target.clockIdentity.fill(0xFF);
  target.portNumber = 0xFFFF;
  sendCancel(me, node, messageType, target);
}

// Each step up in the code makes the bit period ten times shorter. A code outside 1 to 3 gives 0,
// which txGrant puts into the TLV as it is.
std::uint64_t getInterfaceBitPeriod(std::uint8_t linkSpeedCode) {
  switch (linkSpeedCode) {
    case 1:
      return 10000000000ULL;
    case 2:
      return 1000000000ULL;
    case 3:
      return 100000000ULL;
    default:
      return 0;
  }
}
