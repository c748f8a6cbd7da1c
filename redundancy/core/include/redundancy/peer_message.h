// Messages between the redundancy daemons of the two cards, carried by the card-communication
// daemons and delivered bare to "/tmp/.hsbd". Big-endian:
//
//   offset  size  field
//   0       2     marker, always 1 (not checked on receipt)
//   2       2     type: 0 heartbeat, 1 PTP transfer request, 2 PTP transfer reply
//   4       2     length: 8 in heartbeats, 0 otherwise (not checked on receipt)
//   6       2     unused
//   heartbeat (16 bytes in all):
//   8       4     the sender's switch-condition mask
//   12      2     flags: bit 0 rubidium handover request, bit 1 card disabled
//   14      2     unused
//   transfer request / reply (10 bytes in all):
//   8       1     packet port, 0 or 1
//   9       1     reply result: 0 state file ready, 1 refused by the PTP daemon, 2 no transfer
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hsbd {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kHeartbeatSize = 16;
inline constexpr std::size_t kXferMessageSize = 10;
inline constexpr std::size_t kMaxPeerMessage = 512;  // what the server reads of one connection

enum class PeerType : std::uint16_t { kHeartbeat = 0, kXferRequest = 1, kXferReply = 2 };

struct PeerMessage {
  std::uint16_t type = 0;
  // Heartbeat.
  std::uint32_t mask = 0;
  std::uint16_t flags = 0;
  // Transfer request and reply.
  std::uint8_t port = 0;
  std::uint8_t result = 0;
};

inline constexpr std::uint16_t kFlagRubidiumRequest = 1;
inline constexpr std::uint16_t kFlagDisabled = 2;

// The bytes of a message of msg.type; the number written (16 or 10), 0 when out is too small
// or the type is not one of the three.
std::size_t encode_peer_message(const PeerMessage& msg, std::span<std::uint8_t> out);

// Reads a received message. False, msg untouched, for an unknown type, a heartbeat shorter than
// 16 bytes, a transfer message shorter than 10 bytes or one for a port other than 0 and 1.
bool decode_peer_message(std::span<const std::uint8_t> in, PeerMessage& msg);

}  // namespace hsbd
