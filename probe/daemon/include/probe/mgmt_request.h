// The requests of libkorv_ptp that the probe's management server acts on, decoded into named
// fields before a handler reads them. Every other request id means nothing to the probe and is
// answered from its header alone.
//
// The 8-byte MgmtPacket header (mgmt/packet.h), then the payload (offsets within the packet):
//   value       ids 14 (message type), 32 (card role), 41 (dithering):  8 u8 value
//   engine      id 31:  8 u16 engine
//   state file  id 34:  8 u16 0  10 name, NUL-terminated, at most 127 bytes before its NUL
// A value that did not arrive reads as 0. The state file's name counts only with its NUL among
// the bytes that arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mgmt/packet.h"

namespace probe {

inline constexpr std::size_t kStateFileNameOffset = 2;
inline constexpr std::size_t kStateFileNameMax = 127;

struct ProbeMgmtRequest {
  mgmt::MgmtHeader header;
  std::uint8_t value = 0;
  std::uint16_t engine = 0;
  // The state file's name; hasStateFile is false when it did not arrive with its NUL.
  bool hasStateFile = false;
  std::string stateFile;

  bool isSet() const { return header.action == static_cast<std::uint16_t>(mgmt::MgmtAction::kSet); }
};

// The header and the fields of the id's layout from the bytes that arrived. False, with out
// untouched, when fewer than the 8 header bytes arrived.
bool decode_probe_mgmt_request(std::span<const std::uint8_t> received, ProbeMgmtRequest& out);

}  // namespace probe
