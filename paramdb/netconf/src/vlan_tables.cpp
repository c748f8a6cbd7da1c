// Questions about the VLAN rows of the parameter store, and the clears of the non-fixed tables.
// The stores are read without a lock, as every action reads them.
#include <cstring>

#include "paramdb/descriptor.h"
#include "paramdb/net_util.h"

namespace paramdb {

namespace {

constexpr std::uint16_t kVlanConfigId = 1012;
constexpr std::uint16_t kVlanStateId = 1015;
constexpr std::uint16_t kNonFixedVlanId = 1135;
constexpr std::uint16_t kCurrentNonFixedVlanId = 1141;
constexpr std::uint16_t kIpVersionId = 1177;
constexpr std::uint16_t kVlanV6ConfigId = 1179;
constexpr std::uint16_t kVlanV6StateId = 1182;
constexpr std::uint16_t kNonFixedVlanV6Id = 1188;
constexpr std::uint16_t kCurrentNonFixedVlanV6Id = 1193;

// Rejects negative numbers before u16() narrows them; without it a card of -1 would become index
// 65535.
bool indexes_ok(int card, int port) { return card >= 0 && card < 2 && port >= 0 && port < 2; }

std::uint16_t u16(int v) { return static_cast<std::uint16_t>(v); }

// The VLAN id of fixed row `slot` when its state is on, else 0.
template <class Record>
int fixed_on(Database& db, std::uint16_t config_id, std::uint16_t state_id, int card, int port, std::size_t slot) {
  // A lookup that finds no row counts as a row that is off, so the callers only have to tell 0
  // from a real id.
  const Record* r = param_element_as<Record>(db, config_id, u16(card), u16(port), u16(slot));
  const std::uint8_t* on = param_element_as<std::uint8_t>(db, state_id, u16(card), u16(port), u16(slot));
  return r != nullptr && on != nullptr && *on != 0 ? r->vlan_id : 0;
}

// The VLAN id of non-fixed row `row` when it is in use, else 0.
int nonfixed_in_use(Database& db, int card, int port, std::size_t row) {
  const DynVlanRecord* r = param_element_as<DynVlanRecord>(db, kNonFixedVlanId, u16(card), u16(port), u16(row));
  return r != nullptr && r->state != 0 ? r->vlan_id : 0;
}

// Clears one table whole; an id without a descriptor or without a store is skipped silently.
void zero_table(Database& db, std::uint16_t id) {
  const ParamDescriptor* row = find_param(id);
  if (row != nullptr && db.store(*row) != nullptr) {
    // Element size times element count spans the whole store, so one call clears the rows of both
    // cards and both ports.
    std::memset(db.store(*row), 0, param_element_size(*row) * param_element_count(*row));
  }
}

}  // namespace

int vlan_id_in_use(Database& db, int card, int port, int vlan_id) {
  if (!indexes_ok(card, port)) {
    return 0;
  }
  // Only version 1 sends the question to the IPv6 rows. Another value, or no version row, falls
  // through to the IPv4 search.
  const std::uint8_t* version = param_element_as<std::uint8_t>(db, kIpVersionId, u16(card), u16(port));
  if (version != nullptr && *version == 1) {
    return vlan_id_in_use_v6(db, card, port, vlan_id);
  }
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    // Rows that are off read as 0, so without the test for 0 a question about id 0 would match the
    // first of them.
    if (fixed_on<VlanRecord>(db, kVlanConfigId, kVlanStateId, card, port, slot) == vlan_id && vlan_id != 0) {
      return 1;
    }
  }
  // Every non-fixed row is searched, whatever the build's switch says.
  for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
    if (nonfixed_in_use(db, card, port, row) == vlan_id && vlan_id != 0) {
      return 1;
    }
  }
  return 0;
}

// Returns 1 when no active IPv4 row holds an id other than vlan_id. With only VLAN 100 on, asking
// for 100 gives 1, while 200 and 0 both give 0. Bad indexes give 1, the same answer as a port
// without VLANs.
int vlan_id_unique(Database& db, int card, int port, int vlan_id) {
  if (!indexes_ok(card, port)) {
    return 1;
  }
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    const int id = fixed_on<VlanRecord>(db, kVlanConfigId, kVlanStateId, card, port, slot);
    if (id != 0 && id != vlan_id) {
      return 0;
    }
  }
  // Unlike in vlan_id_in_use, the build's switch takes the non-fixed rows out of this search.
  if (!nonfixed_vlan_v4_disabled) {
    for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
      const int id = nonfixed_in_use(db, card, port, row);
      if (id != 0 && id != vlan_id) {
        return 0;
      }
    }
  }
  return 1;
}

int vlan_id_in_use_v6(Database& db, int card, int port, int vlan_id) {
  // Id 0 is refused up front because fixed_on returns 0 for a row that is off; the loop can then
  // compare without a further test.
  if (!indexes_ok(card, port) || vlan_id == 0) {
    return 0;
  }
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    if (fixed_on<VlanV6Record>(db, kVlanV6ConfigId, kVlanV6StateId, card, port, slot) == vlan_id) {
      return 1;
    }
  }
  return 0;
}

// Applies the rule of vlan_id_unique to the fixed IPv6 rows alone: neither the non-fixed IPv6 rows
// nor the port's IP version is looked at.
int vlan_id_unique_v6(Database& db, int card, int port, int vlan_id) {
  if (!indexes_ok(card, port)) {
    return 1;
  }
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    const int id = fixed_on<VlanV6Record>(db, kVlanV6ConfigId, kVlanV6StateId, card, port, slot);
    if (id != 0 && id != vlan_id) {
      return 0;
    }
  }
  return 1;
}

void clear_nonfixed_vlan_tables_v4(Database& db) {
  zero_table(db, kNonFixedVlanId);
  zero_table(db, kCurrentNonFixedVlanId);
}

void clear_nonfixed_vlan_tables_v6(Database& db) {
  zero_table(db, kNonFixedVlanV6Id);
  zero_table(db, kCurrentNonFixedVlanV6Id);
}

}  // namespace paramdb
