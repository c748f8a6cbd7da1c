// The parameter rows the port services read and write, and typed access to one element (0, or no
// write, when the row or element does not exist). Private to this library.
#pragma once

#include <cstdint>

#include "paramdb/database.h"
#include "paramdb/row_access.h"

namespace paramdb::rows {

inline constexpr std::uint16_t kVlanMode = 1009;
inline constexpr std::uint16_t kIpState = 1011;
inline constexpr std::uint16_t kMaxClients = 1023;
inline constexpr std::uint16_t kPtpProfile = 1024;
inline constexpr std::uint16_t kMulticastVlan = 1034;
inline constexpr std::uint16_t kCardRedundancy = 1049;
inline constexpr std::uint16_t kBonded = 1050;  // per card: [card][0]
inline constexpr std::uint16_t kIpRestart = 1059;
inline constexpr std::uint16_t kPacketService = 1075;
inline constexpr std::uint16_t kProbeVlan = 1089;
inline constexpr std::uint16_t kProbeFlowControl = 1093;
inline constexpr std::uint16_t kProbeProfile = 1102;
inline constexpr std::uint16_t kNtpPacketLimit = 1126;
inline constexpr std::uint16_t kNtpProbeVlan = 1130;
inline constexpr std::uint16_t kNtpVlan = 1140;
inline constexpr std::uint16_t kExtendedMode = 1151;
inline constexpr std::uint16_t kIpVersion = 1177;

// The PTP client limit a port has by default (row kMaxClients).
inline constexpr std::uint32_t kDefaultClientLimit = 500;

using row_access::get;
using row_access::ptr;
using row_access::set;
using row_access::u8;

inline std::uint16_t u16(Database& db, std::uint16_t id, int card, int port) {
  return get<std::uint16_t>(db, id, card, port);
}
inline std::uint32_t u32(Database& db, std::uint16_t id, int card, int port) {
  return get<std::uint32_t>(db, id, card, port);
}
inline std::uint8_t* u8_ptr(Database& db, std::uint16_t id, int card, int port) {
  return ptr<std::uint8_t>(db, id, card, port);
}
inline std::uint32_t* u32_ptr(Database& db, std::uint16_t id, int card, int port) {
  return ptr<std::uint32_t>(db, id, card, port);
}

}  // namespace paramdb::rows
