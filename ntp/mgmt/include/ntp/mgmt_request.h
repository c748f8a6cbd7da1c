// The requests that the NTP client library (libkorv_ntp) sends to the daemon's management socket,
// decoded into named fields before a handler acts on them.
//
//   offset  size  field
//        0     8  MgmtPacket header (mgmt/packet.h): id, action, status, payload length
//        8     2  instance (ignored: any instance acts on this daemon)
//       10   1-4  value: its width by id (kNtpValueWidths), carried by a set only
//
// A get carries the instance at most. A set whose value did not arrive whole is answered as
// failed, so the decode says whether it did (hasValue) instead of reading past what arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mgmt/packet.h"

namespace ntp {

inline constexpr std::size_t kNtpInstanceSize = 2;

// The value's width in bytes per request id 0 to 20 (0: the id carries no value): 32 bits for
// the leap event (14) and the request limit (15), 16 bits for the engine (17) and the card role
// (18), a byte for the other settings.
// clang-format off
inline constexpr std::array<std::uint8_t, 21> kNtpValueWidths = {
    0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 4, 4, 0, 2, 2, 1, 0,
};
// clang-format on

struct NtpMgmtRequest {
  mgmt::MgmtHeader header;
  std::uint16_t instance = 0;
  // The value field arrived whole (its width by id); value is 0 otherwise.
  bool hasValue = false;
  std::uint32_t value = 0;

  bool isSet() const { return header.action == static_cast<std::uint16_t>(mgmt::MgmtAction::kSet); }
};

// The header, the instance and the id's value from the bytes that arrived; a field that did not
// arrive stays 0. False, with out untouched, when fewer than the 8 header bytes arrived.
bool decode_ntp_mgmt_request(std::span<const std::uint8_t> received, NtpMgmtRequest& out);

}  // namespace ntp
