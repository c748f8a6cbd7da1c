// The requests that the SyncE client library (libkorv_se) sends to "/tmp/.ssmd", decoded into
// named fields before a handler acts on them.
//
// The 8-byte MgmtPacket header (mgmt/packet.h), then at most 4 payload bytes in the layout of the
// request id (offsets within the packet):
//   value layout (ids 3, 4, 7-10):   8 u8  value            9 u8  0
//   port layout  (ids 2, 5, 6, 11-13): 8 u16 port index (0/1) 10 u8 value     11 u8 spare
//   role layout  (id 14):            8 u16 (not read)       10 u16 card role
//   no payload   (ids 0, 1 and unknown ids)
// A get sends fewer payload bytes than its layout holds: a field that did not arrive reads as 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mgmt/packet.h"

namespace synce {

inline constexpr std::size_t kSsmdPayloadMax = 4;

enum class SsmdLayout : std::uint8_t { kNone, kValue, kPort, kRole };

// The layout of each request id 0 to 14.
// clang-format off
inline constexpr std::array<SsmdLayout, 15> kSsmdLayouts = {
    SsmdLayout::kNone,  SsmdLayout::kNone,  SsmdLayout::kPort,  SsmdLayout::kValue, SsmdLayout::kValue,
    SsmdLayout::kPort,  SsmdLayout::kPort,  SsmdLayout::kValue, SsmdLayout::kValue, SsmdLayout::kValue,
    SsmdLayout::kValue, SsmdLayout::kPort,  SsmdLayout::kPort,  SsmdLayout::kPort,  SsmdLayout::kRole,
};
// clang-format on

struct SsmdRequest {
  mgmt::MgmtHeader header;
  std::uint8_t value = 0;      // value layout
  std::uint16_t port = 0;      // port layout
  std::uint8_t portValue = 0;  // port layout
  std::uint16_t role = 0;      // role layout

  bool isSet() const { return header.action == static_cast<std::uint16_t>(mgmt::MgmtAction::kSet); }
};

// The header and the fields of the id's layout from the bytes that arrived (at most the 12-byte
// packet), zero where none arrived. False, with out untouched, when fewer than the 8 header bytes
// arrived.
bool decode_ssmd_request(std::span<const std::uint8_t> received, SsmdRequest& out);

}  // namespace synce
