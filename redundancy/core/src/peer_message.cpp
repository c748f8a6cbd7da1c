/*
 * Turns a PeerMessage into big-endian bytes and back. Both directions share an 8-byte header of
 * marker, type, length and an unused word; a heartbeat adds mask, flags and two zero bytes, 16 in
 * total, while a transfer message adds port and result, 10 in total. An unknown type is refused,
 * with size 0 when encoding and false when decoding.
 */
#include "redundancy/peer_message.h"

#include "platform/codec.h"

namespace hsbd {
namespace {
constexpr std::uint16_t kMarker = 1;
constexpr std::uint16_t kHeartbeatLength = 8;
}  // namespace

std::size_t encode_peer_message(const PeerMessage& msg, std::span<std::uint8_t> out) {
  const bool heartbeat = msg.type == static_cast<std::uint16_t>(PeerType::kHeartbeat);
  if (msg.type > static_cast<std::uint16_t>(PeerType::kXferReply)) {
    return 0;
  }
  const std::size_t size = heartbeat ? kHeartbeatSize : kXferMessageSize;
  if (out.size() < size) {
    return 0;
  }
  plat::BeWriter w(out.first(size));
  w.u16(kMarker);
  w.u16(msg.type);
  w.u16(heartbeat ? kHeartbeatLength : 0);
  w.u16(0);
  if (heartbeat) {
    w.u32(msg.mask);
    w.u16(msg.flags);
    w.u16(0);
  } else {
    w.u8(msg.port);
    w.u8(msg.type == static_cast<std::uint16_t>(PeerType::kXferReply) ? msg.result : 0);
  }
  return size;
}

bool decode_peer_message(std::span<const std::uint8_t> in, PeerMessage& msg) {
  plat::BeReader r(in);
  PeerMessage m;
  std::uint16_t marker = 0;
  std::uint16_t length = 0;
  std::uint16_t unused = 0;
  if (!r.u16(marker) || !r.u16(m.type) || !r.u16(length) || !r.u16(unused)) {
    return false;
  }
  switch (static_cast<PeerType>(m.type)) {
    case PeerType::kHeartbeat:
      if (in.size() < kHeartbeatSize || !r.u32(m.mask) || !r.u16(m.flags)) {
        return false;
      }
      break;
    case PeerType::kXferRequest:
    case PeerType::kXferReply:
      // Handlers use the port as an array index and an offset without checking it again, so values
      // above 1 must stop here.
      if (in.size() < kXferMessageSize || !r.u8(m.port) || !r.u8(m.result) || m.port > 1) {
        return false;
      }
      break;
    default:
      return false;
  }
  // Copied last, so a refused message leaves the caller's msg untouched.
  msg = m;
  return true;
}

}  // namespace hsbd
