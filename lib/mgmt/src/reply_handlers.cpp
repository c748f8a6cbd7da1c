/*
 * Answers management requests in place: each handler decodes the header, sets status and payload
 * length, and encodes it back over the request, returning 1 when answered and 0 when the packet is
 * too short.
 */
#include "mgmt/reply_handlers.h"

#include "mgmt/packet.h"
#include "platform/codec.h"

namespace mgmt {

namespace {
constexpr std::uint16_t kZeroPayload = 2;
}

int mgmtReplyZero(std::span<std::uint8_t> packet) {
  MgmtHeader h;
  if (packet.size() < kHeaderSize + kZeroPayload || !decode_header(packet, h)) {
    return 0;
  }
  if (h.action == static_cast<std::uint16_t>(MgmtAction::kSet)) {
    h.status = kStatusNotAllowed;
    h.payload_length = 0;
  } else {
    h.status = kStatusOk;
    h.payload_length = kZeroPayload;
    // Only the 2 payload bytes are overwritten; bytes after them keep the request's contents.
    plat::BeWriter(payload(packet, kHeaderSize + kZeroPayload)).u16(0);
  }
  (void)encode_header(packet, h);
  return 1;
}

int mgmtReplyZeroAcceptSet(std::span<std::uint8_t> packet) {
  MgmtHeader h;
  // A bare 8-byte Set is accepted here, whereas mgmtReplyZero needs 10 bytes for any action.
  if (!decode_header(packet, h) || h.action != static_cast<std::uint16_t>(MgmtAction::kSet)) {
    return mgmtReplyZero(packet);
  }
  h.status = kStatusOk;
  h.payload_length = 0;
  (void)encode_header(packet, h);
  return 1;
}

int mgmtAcceptSetOnly(std::span<std::uint8_t> packet) {
  MgmtHeader h;
  if (!decode_header(packet, h)) {
    return 0;
  }
  h.status = h.action == static_cast<std::uint16_t>(MgmtAction::kSet) ? kStatusOk : kStatusNotAllowed;
  h.payload_length = 0;
  (void)encode_header(packet, h);
  return 1;
}

}  // namespace mgmt
