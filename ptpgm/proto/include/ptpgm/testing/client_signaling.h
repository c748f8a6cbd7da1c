// A PTP client's Signaling messages as tests, fuzz corpora and benchmarks send them to the
// grandmaster: REQUEST and CANCEL TLVs after a header with the client's identity.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ptpgm/ptp_wire.h"

namespace ptpgm::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes requestTlv(std::uint8_t messageType, std::int8_t logInterval, std::uint32_t duration) {
  Bytes t(wire::kRequestTlvLength);
  wire::encode_request_tlv({static_cast<std::uint8_t>(messageType << 4), logInterval, duration}, t);
  return t;
}

// octet: the messageType octet as the client sends it (type in the high nibble).
inline Bytes cancelTlv(std::uint8_t octet) {
  Bytes t(wire::kCancelTlvLength);
  wire::encode_cancel_tlv({wire::kTlvCancel, octet, 0}, t);
  return t;
}

struct ClientSignaling {
  wire::ClockIdentity identity{};
  std::uint16_t port = 1;
  std::uint16_t sequenceId = 0;
  std::uint8_t domainNumber = 0;
  wire::PortIdentity target{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF};
  std::vector<Bytes> tlvs;
  int messageLength = -1;  // the header's field; -1: the message's length
  int arrived = -1;        // bytes that arrive; -1: all of them

  Bytes bytes() const {
    wire::SignalingHeader h;
    h.common.messageType = wire::kMessageTypeSignaling;
    h.common.domainNumber = domainNumber;
    h.common.flagField = {wire::kFlagUnicast, 0};
    h.common.source = {identity, port};
    h.common.sequenceId = sequenceId;
    h.common.controlField = wire::kControlOther;
    h.common.logMessageInterval = wire::kLogIntervalUnused;
    h.target = target;
    std::size_t length = wire::kSignalingHeaderLength;
    for (const Bytes& t : tlvs) {
      length += t.size();
    }
    h.common.messageLength =
        static_cast<std::uint16_t>(messageLength >= 0 ? static_cast<std::size_t>(messageLength) : length);
    Bytes b(wire::kSignalingHeaderLength);
    wire::encode_signaling_header(h, b);
    for (const Bytes& t : tlvs) {
      b.insert(b.end(), t.begin(), t.end());
    }
    if (arrived >= 0) {
      b.resize(static_cast<std::size_t>(arrived));
    }
    return b;
  }
};

// The TLV of a sent GRANT (false when the message is none).
inline bool grantOf(std::span<const std::uint8_t> message, wire::GrantTlv& grant) {
  wire::TlvHead head;
  return message.size() >= wire::kGrantLength &&
         wire::decode_tlv_head(message.subspan(wire::kSignalingHeaderLength), head) &&
         head.tlvType == wire::kTlvGrant &&
         wire::decode_grant_value(message.subspan(wire::kSignalingHeaderLength + wire::kTlvHeadLength), grant);
}

}  // namespace ptpgm::testing
