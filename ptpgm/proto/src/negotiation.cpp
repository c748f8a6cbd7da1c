#include "ptpgm/negotiation.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "platform/codec.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

using ptpgm::LeaseDecision;
using ptpgm::LimitState;
using ptpgm::NodeLease;
namespace sig = ptpgm::signaling;

namespace {

constexpr std::uint32_t kWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_UNICAST;
constexpr std::uint32_t kInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_UNICAST;
constexpr std::uint32_t kError = PTP2_DEBUG_ERROR | PTP2_DEBUG_UNICAST;

// Per message type: the node-record slot and the largest interval a request may name.
struct TypeRule {
  std::uint8_t messageType;
  unsigned slot;
  std::int8_t ceiling;
};
constexpr TypeRule kTypeRules[] = {
    {PTP2_MSG_ANNOUNCE, PTP2_UNICAST_ANNOUNCE, 4},
    {PTP2_MSG_SYNC, PTP2_UNICAST_SYNC, 7},
    {PTP2_MSG_DELAY_RESP, PTP2_UNICAST_DELAY_RESP, 7},
};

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

bool targetIsUs(const sig::Received& r, const PTP2_DefaultDS_T& ds, std::uint16_t ownPort) {
  bool clockOk = std::memcmp(r.targetClockIdentity, ds.clockIdentity, 8) == 0 || isAll(r.targetClockIdentity, 0xFF) ||
                 isAll(r.targetClockIdentity, 0x00);
  bool portOk = r.targetPortNumber == 0xFFFF || r.targetPortNumber == 0 || r.targetPortNumber == ownPort;
  return clockOk && portOk;
}

// The header fields every Signaling message of this clock to the node carries.
sig::Header headerFor(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint16_t sequenceId) {
  const PTP2_DefaultDS_T& ds = me->link->defaultDs();
  sig::Header h;
  h.domainNumber = ds.domainNumber;
  h.flags0 = PTP2_ClockItf_T_getProfile() == ptpgm::kProfileHardwareSignaling
                 ? static_cast<std::uint8_t>(sig::kFlagUnicast | sig::kFlagAlternateMaster)
                 : sig::kFlagUnicast;
  std::memcpy(h.clockIdentity, ds.clockIdentity, 8);
  h.portNumber = me->link->portNumber();
  h.sequenceId = sequenceId;
  if (node != nullptr) {
    std::memcpy(h.targetClockIdentity, me->link->nodeClockIdentity(node), 8);
  }
  return h;
}

void sendTo(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::span<std::uint8_t> bytes) {
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  msg.data = bytes.data();
  msg.length = static_cast<std::uint32_t>(bytes.size());
  msg.dataLength = static_cast<std::uint32_t>(bytes.size());
  msg.messageType = sig::kMessageTypeSignaling;
  msg.address = me->link->nodeAddress(node);
  me->link->send(msg, me->link->nodeIfIndex(node));
}

void discard(PTP2_Message* msg, std::uint32_t word, const char* line) {
  PTP2_DEBUG(word, "%s", line);
  PTP2_Message_free(msg);
}

// One REQUEST TLV. False when the message's processing ends here.
bool handleRequest(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, const sig::Received& rx, const sig::Request& req,
                   std::uint16_t ifIndex, std::uint8_t mode) {
  ptpgm::ProtoLink& link = *me->link;
  if (PTP2_Debug_isEnabled(kInfo)) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, msg->address.address, text, sizeof text);
    PTP2_Debug_setCategory(kInfo);
    PTP2_Debug_print("UC: Received signaling message from %s\n", text);
  }
  // The type is checked before any node is created, so a request for a type this clock does not
  // serve never leaves a node behind that no lease would ever remove.
  const TypeRule* rule = typeRule(req.messageType());
  if (rule == nullptr) {
    PTP2_DEBUG(kError, "UC: Received unknown unicast signaling message type\n");
    return false;
  }
  PTP2_DefaultDS_T& ds = link.defaultDs();
  bool over = ptpgm::portOverLimit(ds);
  PTP2_UnicastNode_T* node = link.addNode(rx.sourceClockIdentity, msg->address, ifIndex, 0, over ? 1 : 0,
                                          mode == ptpgm::kAddressingHybrid ? 1 : 0);
  if (node == nullptr) {
    return true;
  }
  LimitState limit = LimitState::kFree;
  if (ptpgm::portOverLimit(ds)) {
    bool holdsLease = false;
    for (unsigned slot = 0; slot < 3; ++slot) {
      holdsLease = holdsLease || link.nodeLease(node, slot).duration != 0;
    }
    limit = holdsLease ? LimitState::kLimited : LimitState::kNoLease;
  }
  std::optional<LeaseDecision> d =
      ptpgm::decideRequest(ds, rule->messageType, req.logInterval, req.duration, limit, link.nodeLease(node, rule->slot));
  link.startMessage(node, rule->messageType, d->logInterval, d->duration);
  sig::Request decided{req.messageTypeOctet, d->logInterval, d->duration};
  PTP2_UnicastPort_T_txGrant(me, node, decided, rx.sourcePortNumber, rx.sequenceId, d->granted);
  return true;
}

}  // namespace

bool ptpgm::portOverLimit(const PTP2_DefaultDS_T& ds) {
  return ds.clientCount > ds.maxClients || static_cast<std::uint32_t>(ds.messageRate) > ds.maxMessageRate;
}

std::optional<LeaseDecision> ptpgm::decideRequest(const PTP2_DefaultDS_T& ds, std::uint8_t messageType,
                                                  std::int8_t logInterval, std::uint32_t duration, LimitState limit,
                                                  const NodeLease& held) {
  const TypeRule* rule = typeRule(messageType);
  if (rule == nullptr) {
    return std::nullopt;
  }
  const std::int8_t minInterval = ds.minLogInterval[rule->slot];
  const std::uint32_t maxDuration = ds.maxDuration[rule->slot];
  LeaseDecision d{logInterval, duration, 1};
  if (limit == LimitState::kNoLease) {
    d.duration = 0;
    d.granted = 0;
  }
  if (limit == LimitState::kLimited && (held.duration == 0 || logInterval < held.logInterval)) {
    d.duration = 0;
    d.granted = 0;
  }
  if (d.granted != 0 && (d.duration > maxDuration || d.duration < kMinGrantDuration)) {
    d.duration = maxDuration;
  }
  if (logInterval > rule->ceiling || logInterval < minInterval) {
    d.logInterval = minInterval;
    d.duration = 0;
  }
  return d;
}

void PTP2_UnicastNegotiation_T_init(PTP2_UnicastNegotiation_T* me, PTP2_UnicastPort_T* owner, ptpgm::ProtoLink* link) {
  me->owner = owner;
  me->sequence = 0;
  me->link = link;
}

void PTP2_UnicastNegotiation_T_clean(PTP2_UnicastNegotiation_T* /*me*/) {}

void PTP2_UnicastPort_T_rxSignaling(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, std::uint16_t ifIndex) {
  if (msg == nullptr) {
    return;
  }
  if (me == nullptr || me->link == nullptr || msg->data == nullptr) {
    PTP2_Message_free(msg);
    return;
  }
  std::span<const std::uint8_t> frame(msg->data, msg->dataLength);
  std::optional<sig::Received> rx = sig::readReceived(frame);
  if (!rx) {
    discard(msg, kWarning, "UC: Received unicast signaling message discarded: Wrong payload length\n");
    return;
  }
  ptpgm::ProtoLink& link = *me->link;
  const PTP2_DefaultDS_T& ds = link.defaultDs();
  if (!targetIsUs(*rx, ds, link.portNumber())) {
    discard(msg, kWarning, "UC: Received unicast signaling message discarded: Wrong target_port_identity\n");
    return;
  }
  const std::uint8_t mode = PTP2_ClockItf_T_getAddressingMode();
  // TLVs are read up to the header's messageLength, and never past the bytes that arrived.
  const std::size_t end = std::min<std::size_t>(rx->messageLength, frame.size());
  std::size_t offset = sig::kBodyStart;
  while (offset + 5 < end) {
    const std::uint16_t type = plat::get_be16(&frame[offset]);
    const std::uint16_t length = plat::get_be16(&frame[offset + 2]);
    if (type == sig::kTlvRequest) {
      const std::size_t next = offset + sig::kRequestTlvLength;
      if (length != sig::kRequestTlvLength - 4 || end < next) {
        discard(msg, kWarning,
                "UC: Received unicast signaling message discarded: Wrong length in REQUEST_UNICAST_TRANSMISSION TLV\n");
        return;
      }
      if (ds.unicastNegotiation == 0) {
        discard(msg, kInfo, "UC: Received unicast signaling message discarded: Auto negotiation is off\n");
        return;
      }
      if (mode == ptpgm::kAddressingMulticast) {
        discard(msg, kInfo, "UC: Received unicast signaling message discarded: Addressing mode is Multicast\n");
        return;
      }
      std::optional<sig::Request> req = sig::readRequest(frame.subspan(offset, sig::kRequestTlvLength));
      if (mode == ptpgm::kAddressingHybrid && req->messageType() != PTP2_MSG_DELAY_RESP) {
        discard(msg, kInfo, "UC: Received unicast signaling message discarded: Addressing mode is Hybrid\n");
        return;
      }
      if (!handleRequest(me, msg, *rx, *req, ifIndex, mode)) {
        PTP2_Message_free(msg);
        return;
      }
      offset = next;
    } else if (type == sig::kTlvCancel) {
      const std::size_t next = offset + sig::kCancelTlvLength;
      if (length != sig::kCancelTlvLength - 4 || end < next) {
        discard(msg, kWarning,
                "UC: Received unicast signaling message discarded: Wrong length in REQUEST_UNICAST_TRANSMISSION TLV\n");
        return;
      }
      PTP2_UnicastNode_T* node = link.findNode(rx->sourceClockIdentity);
      if (node != nullptr) {
        std::span<const std::uint8_t, sig::kCancelTlvLength> tlv(&frame[offset], sig::kCancelTlvLength);
        link.stopMessage(node, static_cast<std::uint32_t>(tlv[4] >> 4));
        PTP2_UnicastPort_T_txAckCancel(me, node, tlv, rx->sourcePortNumber, rx->sequenceId);
      }
      offset = next;
    } else {
      discard(msg, kWarning, "UC: Received unicast signaling message discarded: Unknown TLV\n");
      return;
    }
  }
  PTP2_Message_free(msg);
}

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
  if (msg->dataLength < sig::kHeaderLength) {
    discard(msg, kWarning, "UC: Received HW unicast signaling message discarded: Wrong payload length\n");
    return;
  }
  if (ds.unicastNegotiation == 0) {
    discard(msg, kInfo, "UC: Received HW unicast signaling message discarded: Auto negotiation is off\n");
    return;
  }
  if (PTP2_ClockItf_T_getAddressingMode() == ptpgm::kAddressingMulticast) {
    discard(msg, kInfo, "UC: Received HW unicast signaling message discarded: Addressing mode is Multicast\n");
    return;
  }
  if (ds.clientCount > ds.maxClients) {
    discard(msg, kInfo, "UC: Received HW unicast signaling message discarded: reached max clients\n");
    return;
  }
  PTP2_UnicastNode_T* node = link.findNode(msg->data + sig::kOffSourceClock);
  if (node == nullptr) {
    discard(msg, kInfo, "UC: Received HW unicast signaling message discarded: Node not client list\n");
    return;
  }
  NodeLease announce = link.nodeLease(node, PTP2_UNICAST_ANNOUNCE);
  if (announce.enabled != 0) {
    link.startAnnounce(node, announce.logInterval, announce.duration);
    PTP2_DEBUG(kInfo, "UC: Renewing HW Announce message lease\n");
  }
  NodeLease sync = link.nodeLease(node, PTP2_UNICAST_SYNC);
  if (sync.enabled != 0) {
    link.startSync(node, sync.logInterval, sync.duration);
    PTP2_DEBUG(kInfo, "UC: Renewing HW Sync message lease\n");
  }
  NodeLease delay = link.nodeLease(node, PTP2_UNICAST_DELAY_RESP);
  if (delay.enabled != 0) {
    link.startDelayResp(node, delay.logInterval, delay.duration);
    PTP2_DEBUG(kInfo, "UC: Renewing HW Delay message lease\n");
  }
  PTP2_Message_free(msg);
}

void PTP2_UnicastPort_T_packSignalingHeader(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                            PTP2_Message* msg, std::uint16_t sequenceId, std::uint16_t length) {
  sig::Header h = headerFor(me, node, sequenceId);
  h.messageLength = length;
  sig::packHeader(std::span<std::uint8_t>(msg->data, msg->dataLength), h);
}

void PTP2_UnicastPort_T_txGrant(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                const sig::Request& decided, std::uint16_t requestPort, std::uint16_t sequenceId,
                                std::uint8_t granted) {
  sig::Header h = headerFor(me, node, sequenceId);
  h.targetPortNumber = requestPort;
  std::optional<std::uint64_t> bitPeriod;
  if (PTP2_ClockItf_T_getProfile() == ptpgm::kProfileTelecomPartial && me->link->interfaceRateTlv()) {
    bitPeriod = getInterfaceBitPeriod(me->link->linkSpeedCode());
  }
  std::array<std::uint8_t, sig::kGrantRateLength> out{};
  std::size_t n =
      sig::encodeGrant(out, h, {decided.messageTypeOctet, decided.logInterval, decided.duration, granted}, bitPeriod);
  sendTo(me, node, std::span(out).first(n));
}

void PTP2_UnicastPort_T_txAckCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                    std::span<const std::uint8_t, sig::kCancelTlvLength> cancelTlv,
                                    std::uint16_t requestPort, std::uint16_t sequenceId) {
  sig::Header h = headerFor(me, node, sequenceId);
  h.targetPortNumber = requestPort;
  std::array<std::uint8_t, sig::kAckCancelLength> out{};
  std::size_t n = sig::encodeAckCancel(out, h, cancelTlv);
  sendTo(me, node, std::span(out).first(n));
}

void PTP2_UnicastPort_T_txCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint8_t messageType) {
  sig::Header h = headerFor(me, node, static_cast<std::uint16_t>(me->sequence));
  me->sequence++;
  h.targetPortNumber = 0xFFFF;
  std::array<std::uint8_t, sig::kCancelLength> out{};
  std::size_t n = sig::encodeCancel(out, h, messageType);
  sendTo(me, node, std::span(out).first(n));
}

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
