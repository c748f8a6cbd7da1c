/*
 * Negotiates unicast transmission with the grandmaster by sending REQUEST and CANCEL TLVs and
 * applying the GRANTs that come back. An outgoing message gets its header and sequenceId from the
 * handler, is encoded into a local array and goes straight to the port interface. A received one
 * is checked for length and target, then its TLVs are walked in order and each grant is passed to
 * the port at once. The handler holds just the port pointer and the sequence counter, and
 * ucSignalingInit must set them before anything is sent or received. The receive path releases its
 * message on every exit.
 */
#include <array>
#include <cstring>
#include <span>

#include "msg_internal.h"
#include "probe/frame_analyser.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kUcWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_UNICAST;
// Matches any port number: outgoing messages carry it as target, and incoming ones may.
constexpr std::uint16_t kAllPorts = 0xFFFF;

// The sequenceId comes from the caller and the handler is const, so building a header never
// advances the counter.
wire::CommonHeader signalingHeader(const UcSignaling_T* handler, std::uint16_t sequenceId, std::uint16_t length) {
  const PTP2_Port_T& port = *handler->port;
  wire::CommonHeader h;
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

// The header of the next Signaling message to every port of the grandmaster (its sequenceId
// taken).
wire::SignalingHeader nextToGrandmaster(UcSignaling_T* handler, std::size_t length) {
  const PTP2_Port_T& port = *handler->port;
  wire::SignalingHeader h;
  h.common = signalingHeader(handler, handler->sequenceId, static_cast<std::uint16_t>(length));
  // The header takes the current value before the step, so the first message after init carries 0;
  // the cast wraps 65535 to 0. Requests and cancels share the counter, and a number is spent
  // whether or not the send succeeds.
  handler->sequenceId = static_cast<std::uint16_t>(handler->sequenceId + 1);
  std::memcpy(h.target.clockIdentity.data(), port.gm.clockIdentity, 8);
  h.target.portNumber = kAllPorts;
  return h;
}

// Hands one built Signaling message to the port interface.
void sendSignaling(UcSignaling_T* handler, std::span<std::uint8_t> bytes) {
  const PTP2_Port_T& port = *handler->port;
  PTP2_Message m;
  PTP2_Message_init(&m);
  m.length = static_cast<std::uint32_t>(bytes.size());
  m.dataLength = static_cast<std::uint32_t>(bytes.size());
  // The descriptor only borrows the caller's local array and is therefore not freed here; the
  // bytes are gone once the caller returns.
  m.data = bytes.data();
  m.messageType = PTP2_MSG_SIGNALING;
  m.address = port.gm.address;
  // Must follow the address copy, which would otherwise overwrite the port's own protocol.
  m.address.networkProtocol = static_cast<std::uint16_t>(port.networkProtocol);
  port.env->deps.stack.portItfSend(port.portNumber, m);
}

// Clock and port wildcards are independent: all-ones clock with this port's number passes, and so
// does the own clock with 0xFFFF. The own clock with port 2 fails on port 1.
bool addressedToUs(const PTP2_Port_T& port, const wire::PortIdentity& target) {
  static constexpr wire::ClockIdentity kAllClocks = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const bool clock = std::memcmp(target.clockIdentity.data(), port.portDS.portIdentity.clockIdentity, 8) == 0 ||
                     target.clockIdentity == kAllClocks;
  return clock && (target.portNumber == kAllPorts || target.portNumber == port.portNumber);
}

// Releases the message, so a caller has to return right after it.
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

// Writes the common header only. The buffer must have room for kCommonHeaderLength octets, and the
// target identity and TLVs are left to the caller.
void ucSignalingBuildHeader(const UcSignaling_T* handler, std::uint8_t* buffer, std::uint16_t sequenceId,
                            std::uint16_t length) {
  wire::encode_common_header(signalingHeader(handler, sequenceId, length), {buffer, wire::kCommonHeaderLength});
}

void ucSignalingSendRequest(UcSignaling_T* handler, std::uint8_t messageType, std::int8_t logInterval,
                            std::uint32_t duration) {
  std::array<std::uint8_t, wire::kRequestLength> buffer{};
  // The message type belongs in the upper four bits of its octet, so Delay_Resp, 9, goes out as
  // 0x90.
  wire::encode_request(nextToGrandmaster(handler, wire::kRequestLength),
                       {static_cast<std::uint8_t>(messageType << 4), logInterval, duration}, buffer);
  sendSignaling(handler, buffer);
}

void ucSignalingSendCancel(UcSignaling_T* handler, std::uint8_t messageType) {
  std::array<std::uint8_t, wire::kCancelLength> buffer{};
  wire::encode_cancel(nextToGrandmaster(handler, wire::kCancelLength),
                      {wire::kTlvCancel, static_cast<std::uint8_t>(messageType << 4), 0}, buffer);
  sendSignaling(handler, buffer);
}

void ucSignalingReceive(UcSignaling_T* handler, PTP2_Message* message) {
  PTP2_Port_T& port = *handler->port;
  const auto bytes = msg::bytesOf(*message);
  wire::CommonHeader h;
  wire::PortIdentity target;
  // The size test comes first because subspan past the end is undefined; the short circuit keeps
  // the decoders off a short message.
  if (bytes.size() < wire::kSignalingHeaderLength || !wire::decode_common_header(bytes, h) ||
      !wire::decode_port_identity(bytes.subspan(wire::kCommonHeaderLength), target)) {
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
  // Runs while at least six octets remain, the size of the smallest TLV handled. With offset 44 a
  // limit of 50 enters and 49 does not; a shorter tail is ignored without a trace.
  while (limit > offset + 5) {
    wire::TlvHead tlv;
    wire::decode_tlv_head(bytes.subspan(offset), tlv);
    const std::size_t start = offset;
    if (tlv.tlvType == wire::kTlvGrant) {
      // Advanced before the check, so that limit < offset tells whether the whole TLV fits. A
      // grant at 44 ends at 56 and is refused when the limit is 54.
      offset += wire::kGrantTlvLength;
      wire::GrantTlv grant;
      if (tlv.lengthField != wire::kGrantValueLength || limit < offset ||
          !wire::decode_grant_value(bytes.subspan(start + wire::kTlvHeadLength, wire::kGrantValueLength), grant)) {
        discard(message,
                "UC: Received unicast signaling message discarded: Wrong length in GRANT_UNICAST_TRANSMISSION TLV");
        return;
      }
      // Takes effect immediately: if a later TLV is bad, the rest is discarded but this grant
      // stays. The final 1 marks it as granted, so no new REQUEST goes out.
      PTP2_Port_T_requestUnicast(&port, grant.messageType(), grant.logInterMessagePeriod, grant.durationField, 1);
    } else if (tlv.tlvType == wire::kTlvAckCancel) {
      // An acknowledgement is checked for length and stepped over; it changes no state.
      offset += wire::kCancelTlvLength;
      if (tlv.lengthField != wire::kCancelValueLength || limit < offset) {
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
