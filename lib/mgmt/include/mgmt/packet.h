// MgmtPacket: the request and reply packet of the PTP, NTP and SyncE daemons' management
// sockets.
//
//   offset 0  16-bit request id        (PTP 1-66, NTP 1-20, SyncE 1-14; 0 is no request)
//   offset 2  16-bit action            (MgmtAction: 0 get, 1 set)
//   offset 4  16-bit status            (MgmtStatus: 0 in a request; 1 ok, 2 failed, 3 not allowed)
//   offset 6  16-bit payload length    (total length - 8)
//   offset 8  payload, fields at fixed offsets counted from the start of the packet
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
  kStatusNone = 0,        // every request; what a failed receive leaves in the buffer
  kStatusOk = 1,
  kStatusFailed = 2,
  kStatusNotAllowed = 3,  // a set of a read-only value, a get of a set-only request
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kIdOffset = 0;
inline constexpr std::size_t kActionOffset = 2;
inline constexpr std::size_t kStatusOffset = 4;
inline constexpr std::size_t kLengthOffset = 6;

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

// Fixed-offset access to one packet buffer. A field that would run past the end of the
// buffer is not written and reads as 0: no access ever leaves the buffer.
class PacketView {
 public:
  explicit PacketView(std::span<std::uint8_t> buf) : buf_(buf) {}

  std::size_t size() const { return buf_.size(); }
  std::span<std::uint8_t> bytes() const { return buf_; }

  void put8(std::size_t offset, std::uint8_t v);
  void put16(std::size_t offset, std::uint16_t v);
  void put32(std::size_t offset, std::uint32_t v);
  void put_bytes(std::size_t offset, std::span<const std::uint8_t> b);
  // Zero the bytes first..last (both included).
  void clear(std::size_t first, std::size_t last);

  std::uint8_t get8(std::size_t offset) const;
  std::uint16_t get16(std::size_t offset) const;
  std::uint32_t get32(std::size_t offset) const;
  // Copy out.size() bytes from offset; false (out untouched) when they run past the end.
  bool get_bytes(std::size_t offset, std::span<std::uint8_t> out) const;

 private:
  bool fits(std::size_t offset, std::size_t n) const {
    return offset <= buf_.size() && n <= buf_.size() - offset;
  }
  std::span<std::uint8_t> buf_;
};

}  // namespace mgmt
