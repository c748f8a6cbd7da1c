// Tables of database functions a library binds to the rows that name them.
#pragma once

#include <span>

#include "paramdb/callbacks.h"
#include "paramdb/database.h"

namespace paramdb {

struct DbActBinding {
  const char* name;
  DbActFn fn;
};
struct DbGetBinding {
  const char* name;
  DbGetFn fn;
};

// Binds every function of the table to the rows its name is given by (with register_db_action or
// register_db_getter); -1 when a name is in no row (the others are bound all the same), else 0.
template <typename Binding, typename Register>
int register_db_bindings(Database& db, std::span<const Binding> table, Register bind) {
  int result = 0;
  for (const Binding& b : table) {
    if (bind(db, b.name, b.fn) == 0) {
      result = -1;
    }
  }
  return result;
}
inline int register_db_actions(Database& db, std::span<const DbActBinding> table) {
  return register_db_bindings(db, table, register_db_action);
}
inline int register_db_getters(Database& db, std::span<const DbGetBinding> table) {
  return register_db_bindings(db, table, register_db_getter);
}

}  // namespace paramdb
