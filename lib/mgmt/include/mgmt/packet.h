// MgmtPacket: the request and reply packet of the PTP, NTP and SyncE daemons' management
// sockets.
//
//   offset  size  field
//        0     2  id              the request (PTP 1-66, NTP 1-20, SyncE 1-14; 0 is no request)
//        2     2  action          MgmtAction: 0 get, 1 set
//        4     2  status          MgmtStatus: 0 in a request; 1 ok, 2 failed, 3 not allowed
//        6     2  payload length  total length - 8
//        8     -  payload         each call's own fields, in the order its library writes them
//
// Every field is big-endian on every host. The daemon answers in the request packet itself,
// so the id, the action and any selector in the payload come back as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mgmt {

enum class MgmtAction : std::uint16_t { kGet = 0, kSet = 1 };

enum MgmtStatus : std::uint16_t {
  kStatusNone = 0,  // every request; what a failed receive leaves in the buffer
  kStatusOk = 1,
  kStatusFailed = 2,
  kStatusNotAllowed = 3,  // a set of a read-only value, a get of a set-only request
};

inline constexpr std::size_t kHeaderSize = 8;

// The largest packet each daemon family reads (and each library's packet buffer holds).
inline constexpr std::size_t kPtpMaxPacket = 418;
inline constexpr std::size_t kNtpMaxPacket = 14;
inline constexpr std::size_t kSyncEMaxPacket = 12;
inline constexpr std::size_t kMaxPacket = kPtpMaxPacket;

struct MgmtHeader {
  std::uint16_t id = 0;
  std::uint16_t action = 0;
  std::uint16_t status = 0;
  std::uint16_t payload_length = 0;
};

// Decode the header of a packet; false when fewer than 8 bytes are given.
bool decode_header(std::span<const std::uint8_t> packet, MgmtHeader& out);
// Encode the header into the first 8 bytes; false when the buffer is shorter.
bool encode_header(std::span<std::uint8_t> packet, const MgmtHeader& header);

// The payload of a packet of total_length bytes (empty when the packet has no payload or the
// buffer is shorter than total_length).
std::span<std::uint8_t> payload(std::span<std::uint8_t> packet, std::size_t total_length);
std::span<const std::uint8_t> payload(std::span<const std::uint8_t> packet, std::size_t total_length);

}  // namespace mgmt
