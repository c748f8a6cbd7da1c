// Typed value stores: element access, compare, write and text forms by value type.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "platform/log.h"

namespace paramdb {

namespace {

using detail::field;
using detail::set_field;

// Rows whose third index is a VLAN id rather than a position.
constexpr std::uint16_t kVlanIdIndexRows[] = {1016, 1136, 1137, 1138, 1144, 1145, 1189, 1190, 1191, 1195, 1196};
// Exclusive bound used by param_indexes_valid: 4094 is the highest id it accepts, 4095 is refused.
constexpr std::uint16_t kVlanIdLimit = 4095;

constexpr char kZeros32[] = "00000000000000000000000000000000";

// Number of the port's first element in a store laid out card by card, then port by port. With
// ind2_count 2 and ind3_count 8, card 1 port 0 starts at (1 * 2 + 0) * 8 = 16.
std::size_t port_base(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2) {
  return (static_cast<std::size_t>(ind1) * row.ind2_count + ind2) * row.ind3_count;
}

// The port's entries of a VLAN table, or an empty span when the card or port lies outside it.
template <class R>
std::span<R> port_entries(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2) {
  if (db.store(row) == nullptr || ind1 >= row.ind1_count || ind2 >= row.ind2_count) {
    return {};
  }
  return {static_cast<R*>(db.store(row)) + port_base(row, ind1, ind2), row.ind3_count};
}

template <class R>
std::span<R> port_entries(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2) {
  // An id that find_param does not know gives an empty span, so a duplicate check against that
  // table finds nothing instead of failing.
  const ParamDescriptor* row = find_param(id);
  return row != nullptr ? port_entries<R>(db, *row, ind1, ind2) : std::span<R>{};
}

template <class R>
bool holds_vlan(std::span<R> entries, std::uint16_t vlan_id) {
  // VLAN id 0 marks a free row, so asking for 0 tells whether the port still has room;
  // compare_dyn_add relies on this.
  return std::any_of(entries.begin(), entries.end(), [vlan_id](const R& r) { return r.vlan_id == vlan_id; });
}

// First entry of the port whose VLAN id equals vlan_id, or nullptr; pos receives its position.
template <class R>
R* find_vlan(std::span<R> entries, std::uint16_t vlan_id, std::size_t& pos) {
  // pos is written only on a hit, so a caller may use it only after testing the returned pointer.
  // With vlan_id 0 the hit is the first free row.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].vlan_id == vlan_id) {
      pos = i;
      return &entries[i];
    }
  }
  return nullptr;
}

// The width of the marks array picks between the two overloads. A port or slot outside the array
// is dropped silently, so the write stays in bounds even if a row's counts are larger than the
// array.
void mark(std::uint8_t (*marks)[kFixedVlanSlots], std::uint16_t port, std::size_t slot) {
  if (port < 2 && slot < kFixedVlanSlots) {
    marks[port][slot] = 1;
  }
}

void mark(std::uint8_t (*marks)[kNonFixedVlanRows], std::uint16_t port, std::size_t pos) {
  if (port < 2 && pos < kNonFixedVlanRows) {
    marks[port][pos] = 1;
  }
}

template <std::size_t N>
bool same(const char (&a)[N], const char (&b)[N]) {
  return field(a) == field(b);
}

// Non-empty parsed field that differs from the stored one.
template <std::size_t N>
bool differs_if_set(const char (&parsed)[N], const char (&stored)[N]) {
  return !field(parsed).empty() && !same(parsed, stored);
}

template <std::size_t N>
void replace_if_set(char (&stored)[N], const char (&parsed)[N]) {
  // An empty parsed field means that none was given, so the stored text stays as it is.
  if (!field(parsed).empty()) {
    set_field(stored, field(parsed));
  }
}

// The address fields of a fixed VLAN as a modify compares them: IPv4 with its mask, IPv6 with
// its prefix.
bool same_addresses(const VlanRecord& p, const VlanRecord& s) {
  return same(p.address, s.address) && same(p.mask, s.mask) && same(p.gateway, s.gateway);
}

bool same_addresses(const VlanV6Record& p, const VlanV6Record& s) {
  return same(p.address, s.address) && p.prefix == s.prefix && same(p.gateway, s.gateway);
}

// A modify takes the stored VLAN id and priority; the VLAN must exist.
template <class R>
int compare_fixed_mod(void* e, void* value, std::uint8_t (*marks)[kFixedVlanSlots], std::uint16_t ind2,
                      std::uint16_t ind3) {
  auto* s = static_cast<R*>(e);
  auto& p = *static_cast<R*>(value);
  if (s == nullptr || s->vlan_id == 0) {
    return kDbWrongState;
  }
  // Completes the caller's value in place: after the call it holds the stored id and priority next
  // to the new addresses. The store itself is not touched until write_param_value.
  p.vlan_id = s->vlan_id;
  p.priority = s->priority;
  if (same_addresses(p, *s)) {
    return kDbUnchanged;
  }
  // Only a real change is marked, under the port and slot that were given as the second and third
  // index.
  mark(marks, ind2, ind3);
  return kDbChanged;
}

// A delete hands the stored VLAN back to its action; it changes something only when it exists.
template <class R>
int compare_fixed_del(void* e, void* value) {
  // An empty slot is copied out too, so the value then holds the slot's placeholder and only the
  // result code tells that there was nothing to delete.
  auto* s = static_cast<R*>(e);
  if (s == nullptr) {
    return kDbWrongState;
  }
  *static_cast<R*>(value) = *s;
  return s->vlan_id != 0 ? kDbChanged : kDbUnchanged;
}

// The address fields a modify sets, each only when given: IPv4 with its mask, IPv6 with its
// prefix (0: not given).
template <class R>
void modify_addresses_v4(void* e, const void* value) {
  // e is null when the indexes lie outside the row or the row has no store; the modify then does
  // nothing.
  if (e != nullptr) {
    auto& s = *static_cast<R*>(e);
    const auto& p = *static_cast<const R*>(value);
    replace_if_set(s.address, p.address);
    replace_if_set(s.mask, p.mask);
    replace_if_set(s.gateway, p.gateway);
  }
}

template <class R>
void modify_addresses_v6(void* e, const void* value) {
  if (e != nullptr) {
    auto& s = *static_cast<R*>(e);
    const auto& p = *static_cast<const R*>(value);
    replace_if_set(s.address, p.address);
    if (p.prefix != 0) {
      s.prefix = p.prefix;
    }
    replace_if_set(s.gateway, p.gateway);
  }
}

template <class T>
T load(const void* p) {
  T v;
  // Copying the bytes avoids any demand on the alignment or the declared type of the source
  // buffer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

int compare_number(const ParamDescriptor& row, const void* element, const void* value) {
  // Compares raw bytes, so the value must already have the row's exact width: a UINT16 row
  // compares two bytes, a UINT32 row four.
  return std::memcmp(element, value, param_element_size(row)) == 0 ? kDbUnchanged : kDbChanged;
}

// Compare of the non-fixed types that address a row by its VLAN id (ind3).
int compare_dyn_v4(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                   DynVlanRecord& parsed) {
  std::size_t pos = 0;
  // Id 0 must not reach find_vlan, which would return the port's first free row as if it were a
  // configured VLAN.
  DynVlanRecord* stored = ind3 == 0 ? nullptr : find_vlan(port_entries<DynVlanRecord>(db, row, ind1, ind2), ind3, pos);
  switch (row.type) {
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD: {
      if (stored == nullptr) {
        return kDbVlanNotFound;
      }
      // The value takes over what a modify cannot change, so that the caller ends up with a full
      // record. These three lines do not influence the result, which rests on the address, mask,
      // gateway and route below.
      parsed.vlan_id = stored->vlan_id;
      parsed.priority = stored->priority;
      parsed.state = stored->state;
      if (same(parsed.address, stored->address) && same(parsed.mask, stored->mask) &&
          same(parsed.gateway, stored->gateway) && same(parsed.route, stored->route)) {
        return kDbUnchanged;
      }
      // The mark goes to the row's position in the port's table, not to its VLAN id: VLAN 100
      // found in the third row sets the mark at position 2.
      mark(db.marks.dyn_vlan_modified, ind2, pos);
      return kDbChanged;
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE:
      if (stored == nullptr) {
        // Removing a VLAN that is not there counts as already done, while id 0 names no VLAN and
        // is an error.
        return ind3 == 0 ? kDbVlanNotFound : kDbUnchanged;
      }
      // The caller gets the full stored record, taken before write_dyn_v4 clears or alters the
      // row.
      parsed = *stored;
      return kDbChanged;
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE:
      if (stored == nullptr) {
        return kDbVlanNotFound;
      }
      // Adding a route takes only the gateway and the route from the caller. The rest is copied
      // from the stored row, so the value describes the whole VLAN afterwards.
      parsed.vlan_id = stored->vlan_id;
      parsed.priority = stored->priority;
      parsed.state = stored->state;
      std::memcpy(parsed.address, stored->address, sizeof parsed.address);
      std::memcpy(parsed.mask, stored->mask, sizeof parsed.mask);
      return same(parsed.gateway, stored->gateway) && same(parsed.route, stored->route) ? kDbUnchanged : kDbChanged;
    default:
      return kDbUnchanged;
  }
}

int compare_dyn_v6(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                   DynVlanV6Record& parsed) {
  std::size_t pos = 0;
  DynVlanV6Record* stored =
      ind3 == 0 ? nullptr : find_vlan(port_entries<DynVlanV6Record>(db, row, ind1, ind2), ind3, pos);
  switch (row.type) {
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6: {
      if (stored == nullptr) {
        return kDbVlanNotFound;
      }
      parsed.vlan_id = stored->vlan_id;
      parsed.priority = stored->priority;
      parsed.state = stored->state;
      // Whether a prefix was given is kept in db.parsed and not in the record, so the flag must
      // come from the parse of this same value. When it is set, the stored prefix fills the gap
      // and cannot count as a difference.
      if (db.parsed.dyn6_prefix_empty) {
        parsed.prefix = stored->prefix;
      }
      if (same(parsed.address, stored->address) && parsed.prefix == stored->prefix &&
          same(parsed.gateway, stored->gateway) && same(parsed.route, stored->route)) {
        return kDbUnchanged;
      }
      // The IPv6 rows have a marks array of their own, so the same position in both tables does
      // not clash.
      mark(db.marks.dyn_vlan_v6_modified, ind2, pos);
      return kDbChanged;
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6:
      if (stored == nullptr) {
        if (ind3 == 0) {
          return kDbVlanNotFound;
        }
        plat::log_msg(plat::kLogLocal4Debug, "VLAN_V6, ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6, check_database, not found");
        return kDbUnchanged;
      }
      parsed = *stored;
      return kDbChanged;
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6:
      if (stored == nullptr) {
        return ind3 == 0 ? kDbVlanNotFound : kDbUnchanged;
      }
      parsed = *stored;
      return kDbChanged;
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6:
      if (stored == nullptr) {
        return kDbVlanNotFound;
      }
      parsed.vlan_id = stored->vlan_id;
      parsed.priority = stored->priority;
      parsed.state = stored->state;
      std::memcpy(parsed.address, stored->address, sizeof parsed.address);
      // The prefix is carried over with the address, as the mask is for IPv4; the compare below
      // looks at gateway and route alone.
      parsed.prefix = stored->prefix;
      return same(parsed.gateway, stored->gateway) && same(parsed.route, stored->route) ? kDbUnchanged : kDbChanged;
    default:
      return kDbUnchanged;
  }
}

template <class R>
int compare_state(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                  const void* value) {
  // Refused before the search, since id 0 would match a free row and its state would be compared.
  if (ind3 == 0) {
    return kDbVlanNotFound;
  }
  std::size_t pos = 0;
  R* stored = find_vlan(port_entries<R>(db, row, ind1, ind2), ind3, pos);
  if (stored == nullptr) {
    return kDbVlanNotFound;
  }
  // The value is a single byte here, although the element of such a row is a whole record.
  return stored->state == load<std::uint8_t>(value) ? kDbUnchanged : kDbChanged;
}

template <class R>
void write_state(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                 const void* value) {
  std::size_t pos = 0;
  // The lookup does not filter id 0, which would hit a free row; write_param_value keeps it out
  // before calling.
  R* stored = find_vlan(port_entries<R>(db, row, ind1, ind2), ind3, pos);
  if (stored != nullptr) {
    stored->state = load<std::uint8_t>(value);
  }
}

void write_dyn_v4(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                  const DynVlanRecord& parsed) {
  std::size_t pos = 0;
  // Looks the row up again by VLAN id instead of taking a position from the compare, so nothing
  // has to be carried between the two calls. Id 0 has to be stopped by the caller, as
  // write_param_value does.
  DynVlanRecord* stored = find_vlan(port_entries<DynVlanRecord>(db, row, ind1, ind2), ind3, pos);
  if (stored == nullptr) {
    return;
  }
  switch (row.type) {
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD:
      // All four fields are overwritten as they stand, unlike the fixed-slot modify, which skips
      // empty ones. The id, priority and state of the row stay as stored.
      std::memcpy(stored->address, parsed.address, sizeof stored->address);
      std::memcpy(stored->mask, parsed.mask, sizeof stored->mask);
      std::memcpy(stored->gateway, parsed.gateway, sizeof stored->gateway);
      std::memcpy(stored->route, parsed.route, sizeof stored->route);
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL:
      *stored = DynVlanRecord{};
      // The emptied row can be taken by a later add. The rows behind it do not move up, so their
      // positions, and the marks set by position, stay valid.
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE:
      std::memcpy(stored->gateway, parsed.gateway, sizeof stored->gateway);
      std::memcpy(stored->route, parsed.route, sizeof stored->route);
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE:
      // The VLAN and its address survive; gateway and route get the written-out zero forms rather
      // than empty texts.
      set_field(stored->gateway, "0.0.0.0");
      set_field(stored->route, "0.0.0.0/0");
      break;
    default:
      break;
  }
}

void write_dyn_v6(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                  const DynVlanV6Record& parsed) {
  std::size_t pos = 0;
  DynVlanV6Record* stored = find_vlan(port_entries<DynVlanV6Record>(db, row, ind1, ind2), ind3, pos);
  if (stored == nullptr) {
    if (row.type == ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6) {
      plat::log_msg(plat::kLogLocal4Debug, "VLAN_V6, ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6, write, not found, %d ", ind3);
    }
    return;
  }
  switch (row.type) {
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6:
      std::memcpy(stored->address, parsed.address, sizeof stored->address);
      // The prefix is stored even when it is 0. An omitted one was already replaced by the stored
      // prefix in compare_dyn_v6, so the compare has to run first on the same value.
      stored->prefix = parsed.prefix;
      std::memcpy(stored->gateway, parsed.gateway, sizeof stored->gateway);
      std::memcpy(stored->route, parsed.route, sizeof stored->route);
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6:
      *stored = DynVlanV6Record{};
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6:
      std::memcpy(stored->gateway, parsed.gateway, sizeof stored->gateway);
      std::memcpy(stored->route, parsed.route, sizeof stored->route);
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6:
      // IPv6 addresses are kept as 32 hex digits without colons, so the zero gateway is 32 zeros
      // and the zero route adds a /0 to them.
      set_field(stored->gateway, kZeros32);
      set_field(stored->route, "00000000000000000000000000000000/0");
      break;
    default:
      break;
  }
}

// Adds a non-fixed record into the port's first free row; nothing when the port is full.
template <class R>
void add_dyn(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, const R& parsed) {
  std::size_t pos = 0;
  // Searching for VLAN id 0 finds the first free row, which may lie between used ones. A full port
  // is reported earlier, by compare_dyn_add as kDbNoFreeRow; here it only means that nothing is
  // written.
  R* free_row = find_vlan(port_entries<R>(db, row, ind1, ind2), 0, pos);
  if (free_row != nullptr) {
    *free_row = parsed;
  }
}

// Compare of a fixed-slot configure (types 9 and 21): the slot must be empty and the VLAN id
// unused in the port's fixed slots and in its configured non-fixed rows of the same IP version.
template <class R, class DynR>
int compare_fixed_config(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                         std::uint16_t ind3, const R& parsed, std::uint16_t nonfixed_id) {
  std::span<R> slots = port_entries<R>(db, row, ind1, ind2);
  // Also catches the empty span of a missing store or a wrong card or port, because its size is 0.
  // The index below is in range after this test.
  if (ind3 >= slots.size()) {
    return kDbWrongState;
  }
  if (slots[ind3].vlan_id != 0) {
    return kDbWrongState;
  }
  // An id that is already in use on the port answers unchanged, not an error. With VLAN 100 in a
  // non-fixed row, configuring 100 in an empty fixed slot returns kDbUnchanged.
  if (holds_vlan(slots, parsed.vlan_id) ||
      holds_vlan(port_entries<DynR>(db, nonfixed_id, ind1, ind2), parsed.vlan_id)) {
    return kDbUnchanged;
  }
  return kDbChanged;
}

// Compare of a non-fixed add (types 14 and 24).
template <class DynR, class R>
int compare_dyn_add(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                    const DynR& parsed, std::uint16_t fixed_id) {
  std::span<DynR> rows = port_entries<DynR>(db, row, ind1, ind2);
  // Duplicates are looked for before free space, so adding an id the port already has gives
  // unchanged even when the table is full. Only a new id can end in kDbNoFreeRow.
  if (holds_vlan(rows, parsed.vlan_id) || holds_vlan(port_entries<R>(db, fixed_id, ind1, ind2), parsed.vlan_id)) {
    return kDbUnchanged;
  }
  return holds_vlan(rows, 0) ? kDbChanged : kDbNoFreeRow;
}

std::string number_text(const ParamDescriptor& row, const void* e) {
  // Large enough for the longest text, -2147483648, which takes 11 characters and the terminator.
  char buf[16];
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
      std::snprintf(buf, sizeof buf, "%" PRIu32, load<std::uint32_t>(e));
      break;
    case ISTATE_PARAM_INT32:
      std::snprintf(buf, sizeof buf, "%" PRId32, load<std::int32_t>(e));
      break;
    case ISTATE_PARAM_UINT16:
      std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(load<std::uint16_t>(e)));
      break;
    case ISTATE_PARAM_INT16:
      std::snprintf(buf, sizeof buf, "%d", static_cast<int>(load<std::int16_t>(e)));
      break;
    case ISTATE_PARAM_UINT8:
      std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(load<std::uint8_t>(e)));
      break;
    // Stands for INT8: element_text, the caller, passes only the six number types.
    default:
      std::snprintf(buf, sizeof buf, "%d", static_cast<int>(load<std::int8_t>(e)));
      break;
  }
  return buf;
}

std::string element_text(const ParamDescriptor& row, const void* e) {
  auto num = [](unsigned v) { return std::to_string(v); };
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
      return number_text(row, e);
    case ISTATE_PARAM_STRING: {
      const char* s = static_cast<const char*>(e);
      // The length is bounded by the element, so a text that fills it without a terminator does
      // not run on into the next element.
      return std::string(s, strnlen(s, param_element_size(row)));
    }
    case ISTATE_PARAM_IP_CONFIG: {
      const auto& r = *static_cast<const IpConfigRecord*>(e);
      return std::string(field(r.address)) + ',' + std::string(field(r.mask)) + ',' + std::string(field(r.gateway));
    }
    case ISTATE_PARAM_VLAN: {
      const auto& r = *static_cast<const VlanRecord*>(e);
      return num(r.vlan_id) + ',' + num(r.priority) + ',' + std::string(field(r.address)) + ',' +
             std::string(field(r.mask)) + ',' + std::string(field(r.gateway));
    }
    case ISTATE_PARAM_DYNAMIC_VLAN: {
      const auto& r = *static_cast<const DynVlanRecord*>(e);
      return num(r.vlan_id) + ',' + num(r.priority) + ',' + std::string(field(r.address)) + ',' +
             std::string(field(r.mask)) + ',' + std::string(field(r.gateway)) + ',' + std::string(field(r.route)) +
             ',' + num(r.state);
    }
    case ISTATE_PARAM_IP_CONFIG_V6: {
      const auto& r = *static_cast<const IpConfigV6Record*>(e);
      return std::string(field(r.address)) + ',' + num(r.prefix) + ',' + std::string(field(r.gateway));
    }
    case ISTATE_PARAM_VLAN_V6: {
      const auto& r = *static_cast<const VlanV6Record*>(e);
      return num(r.vlan_id) + ',' + num(r.priority) + ',' + std::string(field(r.address)) + ',' + num(r.prefix) + ',' +
             std::string(field(r.gateway));
    }
    case ISTATE_PARAM_DYNAMIC_VLAN_V6: {
      const auto& r = *static_cast<const DynVlanV6Record*>(e);
      return num(r.vlan_id) + ',' + num(r.priority) + ',' + std::string(field(r.address)) + ',' + num(r.prefix) + ',' +
             std::string(field(r.gateway)) + ',' + std::string(field(r.route)) + ',' + num(r.state);
    }
    // Rows of the modify, delete, state and route types have no text form and read as empty.
    default:
      return {};
  }
}

// Initial contents of one element from its default text (the catalogue's own data).
void set_default(const ParamDescriptor& row, void* e, std::string_view text) {
  std::string t(text);
  // A long long holds the whole range of both 32-bit types, and the casts below keep the low bits.
  // The text -1 thus stores all bits set, which an INT32 row reads back as -1. Text without a
  // leading number gives 0.
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32: {
      auto n = static_cast<std::uint32_t>(v);
      std::memcpy(e, &n, sizeof n);
      break;
    }
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16: {
      auto n = static_cast<std::uint16_t>(v);
      std::memcpy(e, &n, sizeof n);
      break;
    }
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
      *static_cast<std::uint8_t*>(e) = static_cast<std::uint8_t>(v);
      break;
    case ISTATE_PARAM_STRING: {
      std::size_t size = param_element_size(row);
      // Keeps the last byte for the terminator: with size 16 at most 15 characters are copied, and
      // the memset has already zeroed the rest.
      std::size_t n = std::min(text.size(), size - 1);
      std::memset(e, 0, size);
      std::memcpy(e, text.data(), n);
      break;
    }
    case ISTATE_PARAM_IP_CONFIG: {
      auto& r = *static_cast<IpConfigRecord*>(e);
      std::size_t c1 = text.find(',');
      std::size_t c2 = text.find(',', c1 + 1);
      set_field(r.address, text.substr(0, c1));
      set_field(r.mask, text.substr(c1 + 1, c2 - c1 - 1));
      set_field(r.gateway, text.substr(c2 + 1));
      break;
    }
    case ISTATE_PARAM_IP_CONFIG_V6: {
      auto& r = *static_cast<IpConfigV6Record*>(e);
      std::size_t c1 = text.find(',');
      std::size_t c2 = text.find(',', c1 + 1);
      set_field(r.address, text.substr(0, c1));
      // atoi needs a terminated string, which a piece of a string_view is not, hence the temporary
      // copy.
      r.prefix = static_cast<std::uint8_t>(std::atoi(std::string(text.substr(c1 + 1, c2 - c1 - 1)).c_str()));
      set_field(r.gateway, text.substr(c2 + 1));
      break;
    }
    default:
      break;
  }
}

void reset_store(Database& db, const ParamDescriptor& row) {
  std::size_t size = param_element_size(row);
  std::size_t count = param_element_count(row);
  auto* base = static_cast<std::uint8_t*>(db.store(row));
  // The whole store is zeroed before any default is applied, so bytes that a default does not set
  // are 0. For the VLAN tables zero also means VLAN id 0, that is, a free row.
  std::memset(base, 0, size * count);
  std::string_view d = row.defaults;
  // Texts that start with @ select a filling rule and are not values themselves; this one leaves
  // every element zeroed.
  if (d == "@free") {
    return;
  }
  if (d == "@free64") {
    // Only the very first element gets the prefix 64; the others stay zeroed.
    static_cast<DynVlanV6Record*>(db.store(row))[0].prefix = 64;
    return;
  }
  if (d == "@vlan") {
    for (std::uint16_t i1 = 0; i1 < row.ind1_count; ++i1) {
      for (std::uint16_t i2 = 0; i2 < row.ind2_count; ++i2) {
        for (std::uint16_t i3 = 0; i3 < row.ind3_count; ++i3) {
          // The address in the placeholder depends on card, port and slot, so each element has to
          // be built with its own indexes and cannot come from the repeating list below.
          void* e = base + param_value_index(row, i1, i2, i3) * size;
          if (row.type == ISTATE_PARAM_VLAN_V6) {
            detail::fixed_vlan_v6_placeholder(*static_cast<VlanV6Record*>(e), i1, i2, i3);
          } else {
            detail::fixed_vlan_placeholder(*static_cast<VlanRecord*>(e), i1, i2, i3);
          }
        }
      }
    }
    return;
  }
  std::vector<std::string_view> values;
  // Splits at each bar and pushes the last piece too, so even an empty text yields one value and
  // the modulo below cannot divide by zero.
  for (std::size_t start = 0;;) {
    std::size_t bar = d.find('|', start);
    values.push_back(d.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) {
      break;
    }
    start = bar + 1;
  }
  for (std::size_t k = 0; k < count; ++k) {
    // A list shorter than the store repeats: the text 1|2 over four elements gives 1, 2, 1, 2. The
    // elements are counted in store order, so the third index runs fastest.
    set_default(row, base + k * size, values[k % values.size()]);
  }
}

}  // namespace

namespace detail {

void fixed_vlan_placeholder(VlanRecord& r, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3) {
  // Leaves the VLAN id at 0, so the slot counts as empty in spite of the address it shows.
  r = VlanRecord{};
  char addr[32];
  std::snprintf(addr, sizeof addr, "192.168.%u.%u", static_cast<unsigned>(ind2 * 100 + ind3 + 101),
                static_cast<unsigned>(ind1 * 10 + 11));
  set_field(r.address, addr);
  set_field(r.mask, "255.255.255.0");
  set_field(r.gateway, "0.0.0.0");
}

void fixed_vlan_v6_placeholder(VlanV6Record& r, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3) {
  r = VlanV6Record{};
  char addr[48];
  // Port and slot are written in hex, the card in decimal. Card 0, port 1, slot 2 gives 64 + 2 +
  // 64 = 130, which is 82 in hex, then 11, so the address ends in 8211. The mask and the modulo
  // hold each part to two digits, which keeps the length of the text fixed.
  std::snprintf(addr, sizeof addr, "FE80000000000000000000000000%02X%02u",
                static_cast<unsigned>((ind2 * 64 + ind3 + 64) & 0xFF), static_cast<unsigned>((ind1 * 10 + 11) % 100));
  set_field(r.address, addr);
  r.prefix = 64;
  set_field(r.gateway, kZeros32);
}

}  // namespace detail

std::uint32_t param_value_index(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                                std::uint16_t ind3) {
  // Does no range check; param_element makes it before calling. With counts 2, 2 and 8, the
  // indexes 1, 0, 3 give (1 * 2 + 0) * 8 + 3 = 19.
  return (static_cast<std::uint32_t>(ind1) * row.ind2_count + ind2) * row.ind3_count + ind3;
}

bool param_ind3_is_vlan_id(const ParamDescriptor& row) {
  return std::find(std::begin(kVlanIdIndexRows), std::end(kVlanIdIndexRows), row.id) != std::end(kVlanIdIndexRows);
}

bool param_indexes_valid(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3) {
  if (ind1 >= row.ind1_count || ind2 >= row.ind2_count) {
    return false;
  }
  // For VLAN id rows the limit has nothing to do with the size of the table: id 100 is valid
  // although the port may have far fewer rows. Whether the VLAN exists is decided later, by the
  // search in the compare.
  return ind3 < (param_ind3_is_vlan_id(row) ? kVlanIdLimit : row.ind3_count);
}

std::size_t param_element_size(const ParamDescriptor& row) {
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
      return 4;
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
      return 2;
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
      return 1;
    case ISTATE_PARAM_STRING:
      // max is the longest text allowed, and one byte is added for the terminator: max 15 gives
      // elements of 16 bytes. A negative max gives 0, which param_element turns into a null
      // pointer.
      return row.max >= 0 ? static_cast<std::size_t>(row.max) + 1 : 0;
    case ISTATE_PARAM_IP_CONFIG:
      return sizeof(IpConfigRecord);
    case ISTATE_PARAM_VLAN:
    case ISTATE_PARAM_VLAN_MOD:
    case ISTATE_PARAM_VLAN_DEL:
      return sizeof(VlanRecord);
    case ISTATE_PARAM_DYNAMIC_VLAN:
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL:
    // State rows step through whole records although their value is one byte, because the state is
    // a field inside the record.
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE:
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE:
      return sizeof(DynVlanRecord);
    case ISTATE_PARAM_IP_CONFIG_V6:
      return sizeof(IpConfigV6Record);
    case ISTATE_PARAM_VLAN_V6:
    case ISTATE_PARAM_VLAN_MOD_V6:
    case ISTATE_PARAM_VLAN_DEL_V6:
      return sizeof(VlanV6Record);
    case ISTATE_PARAM_DYNAMIC_VLAN_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6:
      return sizeof(DynVlanV6Record);
    default:
      // Size 0 marks a type without a store layout; param_element and publish_pending_set both
      // refuse such a row.
      return 0;
  }
}

std::size_t param_element_count(const ParamDescriptor& row) {
  return static_cast<std::size_t>(row.ind1_count) * row.ind2_count * row.ind3_count;
}

void* param_element(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                    std::uint16_t ind3) {
  std::size_t size = param_element_size(row);
  // The third index is checked as a position in the table, with no lookup of a VLAN id. This makes
  // null the common sign for a missing store, an unsized type or an index out of range.
  if (db.store(row) == nullptr || size == 0 || ind1 >= row.ind1_count || ind2 >= row.ind2_count ||
      ind3 >= row.ind3_count) {
    return nullptr;
  }
  return static_cast<std::uint8_t*>(db.store(row)) + param_value_index(row, ind1, ind2, ind3) * size;
}

// Tells what a write of value would do, without changing the store. It is not free of effects: the
// modify, delete and route types fill in value from the stored record, and a changed modify of a
// VLAN sets its mark. It must therefore run before write_param_value and on the same buffer.
int check_database(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                   void* value) {
  if (db.store(row) == nullptr || value == nullptr) {
    return kDbUnchanged;
  }
  // Where the third index is a VLAN id this pointer is null or points at an unrelated row. The
  // non-fixed cases below leave it unused and search by id.
  void* e = param_element(db, row, ind1, ind2, ind3);
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
      return e == nullptr ? kDbWrongState : compare_number(row, e, value);
    case ISTATE_PARAM_STRING: {
      if (e == nullptr) {
        return kDbWrongState;
      }
      std::string_view stored(static_cast<const char*>(e),
                              strnlen(static_cast<const char*>(e), param_element_size(row)));
      // The value must be a terminated string, as its length is taken from the terminator.
      return stored == static_cast<const char*>(value) ? kDbUnchanged : kDbChanged;
    }
    case ISTATE_PARAM_IP_CONFIG: {
      if (e == nullptr) {
        return kDbWrongState;
      }
      const auto& s = *static_cast<const IpConfigRecord*>(e);
      const auto& p = *static_cast<const IpConfigRecord*>(value);
      // Fields that were not given are ignored, matching the write, which leaves them alone. A
      // value with only a new gateway is a change through that gateway; one with all fields empty
      // is unchanged.
      bool differs = differs_if_set(p.address, s.address) || differs_if_set(p.mask, s.mask) ||
                     differs_if_set(p.gateway, s.gateway);
      return differs ? kDbChanged : kDbUnchanged;
    }
    case ISTATE_PARAM_IP_CONFIG_V6: {
      if (e == nullptr) {
        return kDbWrongState;
      }
      const auto& s = *static_cast<const IpConfigV6Record*>(e);
      const auto& p = *static_cast<const IpConfigV6Record*>(value);
      bool differs = differs_if_set(p.address, s.address) || (p.prefix != 0 && p.prefix != s.prefix) ||
                     differs_if_set(p.gateway, s.gateway);
      return differs ? kDbChanged : kDbUnchanged;
    }
    case ISTATE_PARAM_VLAN:
      // The last argument is the table that must not hold the id either: fixed slots are checked
      // against the non-fixed rows 1135, and adds to those against the fixed slots 1012 further
      // down. IPv6 pairs 1188 with 1179 in the same way, so one id may exist once in each IP
      // version.
      return compare_fixed_config<VlanRecord, DynVlanRecord>(db, row, ind1, ind2, ind3,
                                                             *static_cast<const VlanRecord*>(value), 1135);
    case ISTATE_PARAM_VLAN_V6:
      return compare_fixed_config<VlanV6Record, DynVlanV6Record>(db, row, ind1, ind2, ind3,
                                                                 *static_cast<const VlanV6Record*>(value), 1188);
    case ISTATE_PARAM_VLAN_MOD:
      return compare_fixed_mod<VlanRecord>(e, value, db.marks.vlan_modified, ind2, ind3);
    case ISTATE_PARAM_VLAN_MOD_V6:
      return compare_fixed_mod<VlanV6Record>(e, value, db.marks.vlan_v6_modified, ind2, ind3);
    case ISTATE_PARAM_VLAN_DEL:
      return compare_fixed_del<VlanRecord>(e, value);
    case ISTATE_PARAM_VLAN_DEL_V6:
      return compare_fixed_del<VlanV6Record>(e, value);
    case ISTATE_PARAM_DYNAMIC_VLAN:
      return compare_dyn_add<DynVlanRecord, VlanRecord>(db, row, ind1, ind2, *static_cast<const DynVlanRecord*>(value),
                                                        1012);
    case ISTATE_PARAM_DYNAMIC_VLAN_V6:
      return compare_dyn_add<DynVlanV6Record, VlanV6Record>(db, row, ind1, ind2,
                                                            *static_cast<const DynVlanV6Record*>(value), 1179);
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE:
      return compare_state<DynVlanRecord>(db, row, ind1, ind2, ind3, value);
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6:
      return compare_state<DynVlanV6Record>(db, row, ind1, ind2, ind3, value);
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL:
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE:
      // Passed on as writable, since these compares complete or replace the caller's record.
      return compare_dyn_v4(db, row, ind1, ind2, ind3, *static_cast<DynVlanRecord*>(value));
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6:
      return compare_dyn_v6(db, row, ind1, ind2, ind3, *static_cast<DynVlanV6Record*>(value));
    default:
      return kDbUnchanged;
  }
}

// Carries out the change without judging it. Each path returns 0, also when the index was out of
// range or the VLAN was not found, so the result does not tell whether anything was written;
// check_database has to be asked first.
int write_param_value(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                      std::uint16_t ind3, const void* value) {
  if (db.store(row) == nullptr || value == nullptr) {
    return 0;
  }
  void* e = param_element(db, row, ind1, ind2, ind3);
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
      if (e != nullptr) {
        std::memcpy(e, value, param_element_size(row));
      }
      break;
    case ISTATE_PARAM_STRING:
      if (e != nullptr) {
        std::size_t size = param_element_size(row);
        const char* text = static_cast<const char*>(value);
        // Longer text is cut to fit the element. size is at least 1 here, since an element of size
        // 0 has no pointer, so the subtraction cannot wrap.
        std::size_t n = strnlen(text, size - 1);
        // Clears the old tail as well, so that equal texts are equal byte for byte when
        // publish_pending_set compares whole elements.
        std::memset(e, 0, size);
        std::memcpy(e, text, n);
      }
      break;
    case ISTATE_PARAM_IP_CONFIG:
      // The plain IP configuration and the fixed VLAN modify share this rule: only the fields that
      // were given replace stored ones.
      modify_addresses_v4<IpConfigRecord>(e, value);
      break;
    case ISTATE_PARAM_IP_CONFIG_V6:
      modify_addresses_v6<IpConfigV6Record>(e, value);
      break;
    case ISTATE_PARAM_VLAN:
      if (e != nullptr) {
        *static_cast<VlanRecord*>(e) = *static_cast<const VlanRecord*>(value);
      }
      break;
    case ISTATE_PARAM_VLAN_V6:
      if (e != nullptr) {
        *static_cast<VlanV6Record*>(e) = *static_cast<const VlanV6Record*>(value);
      }
      break;
    case ISTATE_PARAM_VLAN_MOD:
      modify_addresses_v4<VlanRecord>(e, value);
      break;
    case ISTATE_PARAM_VLAN_MOD_V6:
      modify_addresses_v6<VlanV6Record>(e, value);
      break;
    case ISTATE_PARAM_VLAN_DEL:
      if (e != nullptr) {
        // A deleted slot gets back its start address and VLAN id 0, not zero bytes, so it looks as
        // it did after fill_param_stores. The indexes must be those of the element, because the
        // address is derived from them.
        detail::fixed_vlan_placeholder(*static_cast<VlanRecord*>(e), ind1, ind2, ind3);
      }
      break;
    case ISTATE_PARAM_VLAN_DEL_V6:
      if (e != nullptr) {
        detail::fixed_vlan_v6_placeholder(*static_cast<VlanV6Record*>(e), ind1, ind2, ind3);
      }
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN:
      // The third index is ignored on an add; the first free row decides the position.
      add_dyn(db, row, ind1, ind2, *static_cast<const DynVlanRecord*>(value));
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_V6:
      add_dyn(db, row, ind1, ind2, *static_cast<const DynVlanV6Record*>(value));
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE:
      // Id 0 would match the port's first free row and give a state to a VLAN that does not exist.
      if (ind3 != 0) {
        write_state<DynVlanRecord>(db, row, ind1, ind2, ind3, value);
      }
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6:
      if (ind3 != 0) {
        write_state<DynVlanV6Record>(db, row, ind1, ind2, ind3, value);
      }
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL:
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE:
      // Without this test an id of 0 would select a free row, and a modify or a route would leave
      // addresses in it.
      if (ind3 != 0) {
        write_dyn_v4(db, row, ind1, ind2, ind3, *static_cast<const DynVlanRecord*>(value));
      }
      break;
    case ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6:
      if (ind3 != 0) {
        write_dyn_v6(db, row, ind1, ind2, ind3, *static_cast<const DynVlanV6Record*>(value));
      }
      break;
    default:
      break;
  }
  return 0;
}

std::string format_param_text(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                              std::uint16_t ind3) {
  const void* e = param_element(db, row, ind1, ind2, ind3);
  // A wrong index and a type without a text form both give an empty string, so the caller cannot
  // tell them from an empty value.
  return e == nullptr ? std::string() : element_text(row, e);
}

void format_param_value(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                        std::uint16_t ind3, std::span<char> out) {
  if (out.empty()) {
    return;
  }
  std::string t = format_param_text(db, row, ind1, ind2, ind3);
  // Text that does not fit is cut and still terminated: a buffer of 8 takes 7 characters.
  // format_param_text is the way to get the full length.
  std::size_t n = std::min(t.size(), out.size() - 1);
  std::memcpy(out.data(), t.data(), n);
  out[n] = '\0';
}

// Works out what a SET would leave behind, before it reaches the real store: it copies the row's
// whole store, applies the write to the copy and lists the elements that differ. It takes no lock
// itself, while PendingSetView reads the same fields under db_mutex.
void publish_pending_set(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                         std::uint16_t ind3, const void* value) {
  PendingSet& p = db.pending_set;
  const std::size_t size = param_element_size(row);
  const void* own = db.store(row);
  if (own == nullptr || size == 0) {
    // Nothing can be published for such a row, so an earlier pending set is dropped rather than
    // left to pass for this one.
    withdraw_pending_set(db);
    return;
  }
  // Taken before the view is opened, so it keeps pointing at the real store while the write goes
  // to the copy.
  const auto* first = static_cast<const std::uint8_t*>(own);
  const std::size_t bytes = size * param_element_count(row);
  p.after.assign(first, first + bytes);
  {
    // The write rule of the row, on the copy: this thread sees the copy as the row's store.
    ScopedStoreView view(db, row.store, p.after.data());
    (void)write_param_value(db, row, ind1, ind2, ind3, value);
  }
  p.changed.clear();
  // Finds the changed elements by comparing bytes instead of trusting the indexes, since an add or
  // a write by VLAN id picks its own row. An add that lands in the fourth element of the store
  // gives the list 3, and a write that changes nothing gives an empty one.
  for (std::size_t e = 0; e < bytes / size; ++e) {
    if (std::memcmp(first + e * size, p.after.data() + e * size, size) != 0) {
      p.changed.push_back(static_cast<std::uint32_t>(e));
    }
  }
  p.element_size = size;
  // Set last, as a non-null row is what PendingSetView takes for a published set. Only the address
  // is kept, so the descriptor must outlive the pending set.
  p.row = &row;
}

void withdraw_pending_set(Database& db) {
  PendingSet& p = db.pending_set;
  // A null row alone ends the pending set; the rest is cleared so that no old elements remain for
  // the next one.
  p.row = nullptr;
  p.element_size = 0;
  p.after.clear();
  p.changed.clear();
}

// Lets the calling thread read the row as it will be after the pending SET. The lock covers only
// the building of the private copy, so later reads through the view do not hold db_mutex. With
// nothing pending no view is opened and reads go to the real store.
PendingSetView::PendingSetView(Database& db) {
  std::lock_guard<std::mutex> lock(db.state.db_mutex);
  const PendingSet& p = db.pending_set;
  if (p.row == nullptr) {
    return;
  }
  const auto* own = static_cast<const std::uint8_t*>(db.store(*p.row));
  // Starts from the store as it is now and not from p.after, so that writes made to other elements
  // since the publish are kept. If element 3 is pending and element 5 was written meanwhile, the
  // view shows both.
  bytes_.assign(own, own + p.after.size());
  for (const std::uint32_t e : p.changed) {
    std::memcpy(bytes_.data() + e * p.element_size, p.after.data() + e * p.element_size, p.element_size);
  }
  // The view points into bytes_, which must not be resized while the view exists.
  view_.emplace(db, p.row->store, bytes_.data());
}

void clear_dynamic_vlan_tables(Database& db) {
  // Both rows must be known to find_param and have a store. Card, port and position play no part:
  // the whole store of each is zeroed.
  for (std::uint16_t id : {1135, 1141}) {
    const ParamDescriptor* row = find_param(id);
    std::memset(db.store(*row), 0, param_element_size(*row) * param_element_count(*row));
  }
}

void fill_param_stores(Database& db) {
  for (auto table : {param_table_card(), param_table_engine()}) {
    for (const ParamDescriptor& row : table) {
      // A row without defaults is passed over, so its store is not reset through it.
      if (row.store != nullptr && row.defaults != nullptr) {
        reset_store(db, row);
      }
    }
  }
  // The marks refer to modifies of the previous contents, which are gone once the defaults are in.
  db.marks.clear();
}

}  // namespace paramdb
