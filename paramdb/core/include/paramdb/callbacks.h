// Binding of the rows' actions and getters.
//
// The descriptor table names each row's action and getter; the components that implement them
// (interface configuration, daemon actions and reports, the card actions) bind their functions to
// those names in a database at start-up, before the request threads run. A named callback that
// nobody has bound yet answers -2 (not supported), so every row behaves sensibly whatever is
// linked in.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "paramdb/descriptor.h"

namespace paramdb {

inline constexpr int kParamNotSupported = -2;

// The bound functions of one database, by row position (card rows first, then the engine rows).
// Binding may happen while requests run (tests rebind between requests); each call takes a copy
// of the bound function under the registry's lock and runs it outside.
class CallbackRegistry {
 public:
  static constexpr std::size_t kRows = 208 + 39;

  int bind_action(std::string_view name, const ParamActFn& fn);
  int bind_getter(std::string_view name, const ParamGetFn& fn);
  ParamActFn action(const ParamDescriptor& row) const;
  ParamGetFn getter(const ParamDescriptor& row) const;

 private:
  mutable std::mutex mutex_;
  std::array<ParamActFn, kRows> actions_{};
  std::array<ParamGetFn, kRows> getters_{};
};

// Binds fn to every row of db whose action (getter) has this name; an empty fn restores the
// default. Returns the number of rows bound (0 when no row names it).
int register_param_action(Database& db, std::string_view name, ParamActFn fn);
int register_param_getter(Database& db, std::string_view name, ParamGetFn fn);

// Most actions and getters are plain functions of the database they run in; bound with it, they
// are DbAction / DbGetter objects, and the function stays visible (bound_db_action) for tests
// that check which one a row runs.
using DbActFn = int (*)(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
using DbGetFn = int (*)(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
struct DbAction {
  DbActFn fn;
  Database* db;
  int operator()(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value) const {
    return fn(*db, ind1, ind2, ind3, value);
  }
};
struct DbGetter {
  DbGetFn fn;
  Database* db;
  int operator()(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out) const {
    return fn(*db, ind1, ind2, ind3, out);
  }
};
inline int register_db_action(Database& db, std::string_view name, DbActFn fn) {
  return register_param_action(db, name, DbAction{fn, &db});
}
inline int register_db_getter(Database& db, std::string_view name, DbGetFn fn) {
  return register_param_getter(db, name, DbGetter{fn, &db});
}
// The database function behind a bound action or getter, or nullptr when it is something else.
inline DbActFn bound_db_action(const ParamActFn& f) {
  const DbAction* a = f.target<DbAction>();
  return a != nullptr ? a->fn : nullptr;
}
inline DbGetFn bound_db_getter(const ParamGetFn& f) {
  const DbGetter* g = f.target<DbGetter>();
  return g != nullptr ? g->fn : nullptr;
}

// The row's action or getter: the bound function, the "not supported" default while none is
// bound, or an empty function when the row names none.
ParamActFn param_action(const Database& db, const ParamDescriptor& row);
ParamGetFn param_getter(const Database& db, const ParamDescriptor& row);

// Runs the row's action; for the 2000-series rows the third argument is the parameter id instead
// of ind3. 0 (nothing to apply) when the row has no action.
int run_param_action(const Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                     std::uint16_t ind3, const void* value);
// Runs the row's getter into out (kParamGetterOutSize bytes at least). -1 (failed) when the row has
// none, as a GET of a live row without a getter fails.
int run_param_getter(const Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                     std::uint16_t ind3, char* out);

}  // namespace paramdb
