// The parameter rows that port redundancy and the link settings read and write, and typed access to
// one element (0, or no write, when the row or element does not exist). Private to this library.
#pragma once

#include <cstdint>

#include "paramdb/database.h"
#include "paramdb/records.h"
#include "paramdb/row_access.h"

namespace paramdb::redund_rows {

inline constexpr std::uint16_t kVlanMode = 1009;
inline constexpr std::uint16_t kIpConfig = 1010;
inline constexpr std::uint16_t kIpState = 1011;
inline constexpr std::uint16_t kVlanConfig = 1012;
inline constexpr std::uint16_t kVlanState = 1015;
inline constexpr std::uint16_t kCardRedundancy = 1049;
inline constexpr std::uint16_t kBonded = 1050;  // per card: [card][0]
inline constexpr std::uint16_t kLinkAutoNeg = 1065;
inline constexpr std::uint16_t kLinkSpeed = 1066;
inline constexpr std::uint16_t kPacketService = 1075;
inline constexpr std::uint16_t kNonFixedVlan = 1135;
inline constexpr std::uint16_t kIpVersion = 1177;
inline constexpr std::uint16_t kIpv6Config = 1178;
inline constexpr std::uint16_t kVlanV6Config = 1179;
inline constexpr std::uint16_t kVlanV6State = 1182;
inline constexpr std::uint16_t kNonFixedVlanV6 = 1188;

using row_access::get;
using row_access::ptr;
using row_access::set;
using row_access::u8;

// The VLAN rows of (card, port), IPv4 or IPv6: a fixed row's VLAN id and whether its state is on;
// a non-fixed row's VLAN id and whether it is in use.
inline int fixed_vlan_id(Database& db, bool ipv6, int card, int port, int row) {
  if (ipv6) {
    const VlanV6Record* r = ptr<VlanV6Record>(db, kVlanV6Config, card, port, row);
    return r != nullptr ? r->vlan_id : 0;
  }
  const VlanRecord* r = ptr<VlanRecord>(db, kVlanConfig, card, port, row);
  return r != nullptr ? r->vlan_id : 0;
}
inline bool fixed_vlan_on(Database& db, bool ipv6, int card, int port, int row) {
  return u8(db, ipv6 ? kVlanV6State : kVlanState, card, port, row) == 1;
}
inline int nonfixed_vlan_id(Database& db, bool ipv6, int card, int port, int row) {
  if (ipv6) {
    const DynVlanV6Record* r = ptr<DynVlanV6Record>(db, kNonFixedVlanV6, card, port, row);
    return r != nullptr ? r->vlan_id : 0;
  }
  const DynVlanRecord* r = ptr<DynVlanRecord>(db, kNonFixedVlan, card, port, row);
  return r != nullptr ? r->vlan_id : 0;
}
inline bool nonfixed_vlan_in_use(Database& db, bool ipv6, int card, int port, int row) {
  if (ipv6) {
    const DynVlanV6Record* r = ptr<DynVlanV6Record>(db, kNonFixedVlanV6, card, port, row);
    return r != nullptr && r->state != 0;
  }
  const DynVlanRecord* r = ptr<DynVlanRecord>(db, kNonFixedVlan, card, port, row);
  return r != nullptr && r->state != 0;
}

}  // namespace paramdb::redund_rows

namespace paramdb {
namespace rows = redund_rows;
}  // namespace paramdb
