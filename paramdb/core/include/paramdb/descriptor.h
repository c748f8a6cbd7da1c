// The parameter descriptor table and its typed value stores.
//
// Every parameter of the card is one row of two static tables: ids 1000-1207 and 2000-2038. A
// row names the parameter, fixes its value type and index bounds, its accepted range, its
// behaviour flags and its callbacks, and names its value store (an array of
// ind1_count x ind2_count x ind3_count elements of the type's element form), or none for
// computed and action rows. The rows are constant; the stores are a database's (database.h),
// and every access below names the database it reads or writes.
//
// Threads: the request dispatcher is the only thread that changes stores through this module
// (write_param_value under db_mutex); readers elsewhere read the stores without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "paramdb/records.h"

namespace paramdb {

// Value types.
enum ParamType : std::uint32_t {
  ISTATE_PARAM_NONE = 0,
  ISTATE_PARAM_UINT32 = 1,
  ISTATE_PARAM_INT32 = 2,
  ISTATE_PARAM_UINT16 = 3,
  ISTATE_PARAM_INT16 = 4,
  ISTATE_PARAM_UINT8 = 5,
  ISTATE_PARAM_INT8 = 6,
  ISTATE_PARAM_STRING = 7,
  ISTATE_PARAM_IP_CONFIG = 8,
  ISTATE_PARAM_VLAN = 9,
  ISTATE_PARAM_VLAN_MOD = 10,
  ISTATE_PARAM_VLAN_DEL = 11,
  ISTATE_PARAM_ACC_MASTER = 12,
  ISTATE_PARAM_NODE_UPGRADE = 13,
  ISTATE_PARAM_DYNAMIC_VLAN = 14,
  ISTATE_PARAM_DYNAMIC_VLAN_MOD = 15,
  ISTATE_PARAM_DYNAMIC_VLAN_DEL = 16,
  ISTATE_PARAM_DYNAMIC_VLAN_STATE = 17,
  ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE = 18,
  ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE = 19,
  ISTATE_PARAM_IP_CONFIG_V6 = 20,
  ISTATE_PARAM_VLAN_V6 = 21,
  ISTATE_PARAM_VLAN_MOD_V6 = 22,
  ISTATE_PARAM_VLAN_DEL_V6 = 23,
  ISTATE_PARAM_DYNAMIC_VLAN_V6 = 24,
  ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6 = 25,
  ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6 = 26,
  ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6 = 27,
  ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6 = 28,
  ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6 = 29,
};
inline constexpr std::uint32_t kParamTypeCount = 30;

// Row flags.
inline constexpr std::uint16_t ISTATE_FLAG_ACT_AT_START = 0x0001;
inline constexpr std::uint16_t ISTATE_FLAG_ACTION_ONLY = 0x0004;
inline constexpr std::uint16_t ISTATE_FLAG_LIVE = 0x0008;
inline constexpr std::uint16_t ISTATE_FLAG_READ_ONLY = 0x0010;
inline constexpr std::uint16_t ISTATE_FLAG_NO_REPLY = 0x0020;
inline constexpr std::uint16_t ISTATE_FLAG_NO_SAVE = 0x0040;
inline constexpr std::uint16_t ISTATE_FLAG_ALWAYS_ACT = 0x0080;
inline constexpr std::uint16_t ISTATE_FLAG_BINARY_REPLY = 0x0100;
inline constexpr std::uint16_t ISTATE_FLAG_SAVE_REFRESH = 0x0200;
inline constexpr std::uint16_t ISTATE_FLAG_SAVE_AFTER_ACT = 0x0400;
inline constexpr std::uint16_t ISTATE_FLAG_RESERVED = 0x8000;
// Bit 0x0002 has no effect on the card; it is only reported by the name query.
inline constexpr std::uint16_t kParamFlagsDefined = 0x87FF;

struct ParamDescriptor;
class Database;

// Where a row's values lie in a database's stores: a byte offset, or none (-1). Compares with
// nullptr as a pointer would: a row "has no store" when its slot == nullptr.
struct StoreSlot {
  std::int32_t offset = -1;
  constexpr bool operator==(const StoreSlot&) const = default;
  constexpr bool operator==(std::nullptr_t) const { return offset < 0; }
};

// Validator: 0 when the text is accepted (*out then designates the parsed value), non-zero when
// refused. The text is the request's value, NUL-terminated and writable (the IPv4 validators
// rewrite it in canonical form). The indexes are the request's; only validators whose rule
// depends on the addressed port look at them.
struct ParamIndex {
  std::uint16_t ind1 = 0;
  std::uint16_t ind2 = 0;
  std::uint16_t ind3 = 0;
};
// The parsed value lies in the database's ParsedValues (or is the text itself).
using ParamCheckFn = int (*)(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);

// Action: (ind1, ind2, ind3 or, for the 2000-series rows, the parameter id, parsed value).
// 0 applied, -2 not supported, -3 not allowed now, -4 invalid, -6 to -10 specific refusals,
// anything else failed. Bound per database (callbacks.h), with whatever context the module gives it.
using ParamActFn = std::function<int(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value)>;

// Getter: (ind1, ind2, ind3, out text of at least kParamGetterOutSize bytes). 0 when out holds
// the value text (for an ISTATE_FLAG_BINARY_REPLY row the binary record), -2 not supported,
// -3 not readable now, anything else failed.
using ParamGetFn = std::function<int(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out)>;
inline constexpr std::size_t kParamGetterOutSize = 500;

// Converter of archive values written by another database version (no row sets one).
using ParamConvertFn = int (*)(int archive_version, int current_version, char* text);

struct ParamDescriptor {
  std::uint16_t id;
  const char* name;
  std::uint16_t flags;
  std::uint16_t ind1_count;
  std::uint16_t ind2_count;
  std::uint16_t ind3_count;
  std::uint32_t type;
  StoreSlot store;   // == nullptr for rows without a store
  std::int32_t min;  // numeric rows: accepted range; string rows: max + 1 is the element size
  std::int32_t max;
  ParamCheckFn check;  // nullptr: the request text itself is the parsed value
  const char* act;     // name of the action, bound through the callback registry; nullptr: none
  const char* get;     // name of the getter, likewise
  ParamConvertFn convert;
  // Initial contents of the store: element texts in flat-index order separated by '|', repeated
  // cyclically over the store ("37" fills every element); "@vlan" gives every fixed VLAN slot its
  // empty-slot placeholder, "@free" every non-fixed row free, "@free64" the same with prefix 64
  // in row 0 of card 0, port 0. nullptr for rows without a store of their own.
  const char* defaults;
};

// Row of an id, or nullptr when the id has no row (the arithmetic lookup of the two tables).
const ParamDescriptor* find_param(std::uint16_t id);

// The two tables.
std::span<const ParamDescriptor> param_table_card();    // ids 1000-1207
std::span<const ParamDescriptor> param_table_engine();  // ids 2000-2038

// Engine parameter id of each row of the 2000-series table, in id order (0 = none).
extern const std::uint16_t rte_param_map[39];

// Flat index of an element: (ind1 x ind2_count + ind2) x ind3_count + ind3. No bound is checked.
std::uint32_t param_value_index(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3);

// The request's index check: ind1 and ind2 below their counts, and ind3 below its count, or below
// 4095 for the rows whose third index is a VLAN id.
bool param_indexes_valid(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3);
bool param_ind3_is_vlan_id(const ParamDescriptor& row);

// Byte size of one element of the row's store (0 for types without an element).
std::size_t param_element_size(const ParamDescriptor& row);
std::size_t param_element_count(const ParamDescriptor& row);

// Address of an element of the row's store in db, or nullptr when the row has no store or the
// flat index lies outside it.
void* param_element(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                    std::uint16_t ind3);

// Typed access for code that reads or keeps a row's store directly; nullptr when the row does not
// exist, has no store, its element is not a T, or the indexes lie outside the store.
template <class T>
T* param_element_as(Database& db, std::uint16_t id, std::uint16_t ind1 = 0, std::uint16_t ind2 = 0,
                    std::uint16_t ind3 = 0) {
  const ParamDescriptor* row = find_param(id);
  if (row == nullptr || param_element_size(*row) != sizeof(T)) {
    return nullptr;
  }
  return static_cast<T*>(param_element(db, *row, ind1, ind2, ind3));
}

// Results of check_database.
enum CheckDatabaseResult : int {
  kDbChanged = 0,
  kDbUnchanged = 1,     // status 11
  kDbWrongState = 2,    // status 3
  kDbNoFreeRow = 3,     // status 12
  kDbVlanNotFound = 4,  // status 13
};

// Compares a parsed value with the stored one (see CheckDatabaseResult). For the modify and
// delete types it also copies fields of the stored record into the parsed value, so that the
// action sees the whole record.
int check_database(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                   void* value);

// Stores a parsed value by the type's write rule. Always 0. Call with db_mutex held.
int write_param_value(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                      std::uint16_t ind3, const void* value);

// The element's text form, NUL-terminated in out (empty for types without a text form and for
// rows without a store). Cut to out's size.
void format_param_value(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                        std::uint16_t ind3, std::span<char> out);
std::string format_param_text(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                              std::uint16_t ind3);
// Longest text form of any stored element.
inline constexpr std::size_t kParamTextMax = 255;

// Zeroes the configured and the current IPv4 non-fixed VLAN tables (rows 1135 and 1141).
void clear_dynamic_vlan_tables(Database& db);

// Puts every store of db to its initial contents (a new database's stores hold them).
void fill_param_stores(Database& db);

}  // namespace paramdb
