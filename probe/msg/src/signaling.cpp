#include <array>
#include <cstring>

#include "msg_internal.h"
#include "probe/frame_analyser.h"
#include "probe/msg_wire.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kUcWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_UNICAST;
constexpr std::uint16_t kAllPorts = 0xFFFF;
constexpr std::size_t kGrantTlvLength = wire::kTlvHeadLength + wire::kGrantValueLength;          // 12
constexpr std::size_t kAckCancelTlvLength = wire::kTlvHeadLength + wire::kAckCancelValueLength;  // 6

wire::Header signalingHeader(const UcSignaling_T* handler, std::uint16_t sequenceId, std::uint16_t length) {
  const PTP2_Port_T& port = *handler->port;
  wire::Header h;
  h.messageType = PTP2_MSG_SIGNALING;
  h.versionPTP = 2;
  h.messageLength = length;
  h.domainNumber = port.defaultDS->domainNumber;
  h.flagField = {wire::kFlagUnicast, 0};
  std::memcpy(h.source.clockIdentity.data(), port.portDS.portIdentity.clockIdentity, 8);
  h.source.portNumber = port.portNumber;
  h.sequenceId = sequenceId;
  h.controlField = 5;
  h.logMessageInterval = wire::kLogIntervalUnused;
  return h;
}

// Builds one Signaling message with the TLV and hands it to the port interface.
void sendSignaling(UcSignaling_T* handler, const wire::UnicastTlv& tlv) {
  const PTP2_Port_T& port = *handler->port;
  const std::size_t length = tlv.tlvType == wire::kTlvRequest ? wire::kRequestLength : wire::kCancelLength;
  std::array<std::uint8_t, wire::kRequestLength> buffer{};
  const wire::Header h = signalingHeader(handler, handler->sequenceId, static_cast<std::uint16_t>(length));
  handler->sequenceId = static_cast<std::uint16_t>(handler->sequenceId + 1);
  wire::PortIdentity target;
  std::memcpy(target.clockIdentity.data(), port.gm.clockIdentity, 8);
  target.portNumber = kAllPorts;
  wire::encode_unicast_signaling(h, target, tlv, buffer);
  PTP2_Message m;
  PTP2_Message_init(&m);
  m.length = static_cast<std::uint32_t>(length);
  m.dataLength = static_cast<std::uint32_t>(length);
  m.data = buffer.data();
  m.messageType = PTP2_MSG_SIGNALING;
  m.address = port.gm.address;
  m.address.networkProtocol = static_cast<std::uint16_t>(port.networkProtocol);
  port.env->deps.stack.portItfSend(port.portNumber, m);
}

bool addressedToUs(const PTP2_Port_T& port, const wire::PortIdentity& target) {
  static constexpr wire::ClockIdentity kAllClocks = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const bool clock = std::memcmp(target.clockIdentity.data(), port.portDS.portIdentity.clockIdentity, 8) == 0 ||
                     target.clockIdentity == kAllClocks;
  return clock && (target.portNumber == kAllPorts || target.portNumber == port.portNumber);
}

void discard(PTP2_Message* message, const char* text) {
  PTP2_DEBUG(kUcWarning, "%s", text);
  PTP2_Message_free(message);
}

}  // namespace

void ucSignalingInit(UcSignaling_T* handler, PTP2_Port_T* port) {
  handler->port = port;
  handler->sequenceId = 0;
}

void ucSignalingClean(UcSignaling_T* handler) {
  handler->port = nullptr;
  handler->sequenceId = 0;
}

void ucSignalingBuildHeader(const UcSignaling_T* handler, std::uint8_t* buffer, std::uint16_t sequenceId,
                            std::uint16_t length) {
  wire::encode_header(signalingHeader(handler, sequenceId, length), {buffer, wire::kHeaderLength});
}

void ucSignalingSendRequest(UcSignaling_T* handler, std::uint8_t messageType, std::int8_t logInterval,
                            std::uint32_t duration) {
  sendSignaling(handler, wire::UnicastTlv{wire::kTlvRequest, messageType, logInterval, duration});
}

void ucSignalingSendCancel(UcSignaling_T* handler, std::uint8_t messageType) {
  sendSignaling(handler, wire::UnicastTlv{wire::kTlvCancel, messageType, 0, 0});
}

void ucSignalingReceive(UcSignaling_T* handler, PTP2_Message* message) {
  PTP2_Port_T& port = *handler->port;
  const auto bytes = msg::bytesOf(*message);
  wire::Header h;
  wire::PortIdentity target;
  if (bytes.size() < wire::kSignalingHeaderLength || !wire::decode_header(bytes, h) ||
      !wire::decode_port_identity(bytes.subspan(wire::kHeaderLength), target)) {
    discard(message, "UC: Received unicast signaling message discarded: Wrong payload length");
    return;
  }
  if (!addressedToUs(port, target)) {
    discard(message, "UC: Received unicast signaling message discarded: Wrong target_port_identity");
    return;
  }
  // A TLV is never read beyond what arrived, whatever messageLength says.
  const std::size_t limit = h.messageLength < bytes.size() ? h.messageLength : bytes.size();
  std::size_t offset = wire::kSignalingHeaderLength;
  while (limit > offset + 5) {
    wire::TlvHead tlv;
    wire::decode_tlv_head(bytes.subspan(offset), tlv);
    const std::size_t start = offset;
    if (tlv.tlvType == wire::kTlvGrant) {
      offset += kGrantTlvLength;
      wire::GrantValue grant;
      if (tlv.lengthField != wire::kGrantValueLength || limit < offset ||
          !wire::decode_grant_value(bytes.subspan(start + wire::kTlvHeadLength, wire::kGrantValueLength), grant)) {
        discard(message,
                "UC: Received unicast signaling message discarded: Wrong length in GRANT_UNICAST_TRANSMISSION TLV");
        return;
      }
      PTP2_Port_T_requestUnicast(&port, grant.messageType, grant.logInterMessagePeriod, grant.durationField, 1);
    } else if (tlv.tlvType == wire::kTlvAckCancel) {
      offset += kAckCancelTlvLength;
      if (tlv.lengthField != wire::kAckCancelValueLength || limit < offset) {
        discard(message,
                "UC: Received unicast signaling message discarded: Wrong length in "
                "ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION TLV");
        return;
      }
    } else {
      discard(message, "UC: Received unicast signaling message discarded: Unknown TLV");
      return;
    }
  }
  PTP2_Message_free(message);
}

}  // namespace probe
