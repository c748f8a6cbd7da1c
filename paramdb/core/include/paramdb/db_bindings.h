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

// Binds every function of the table to the rows its name is given by; -1 when a name is in no row
// (the others are bound all the same), else 0.
inline int register_db_actions(Database& db, std::span<const DbActBinding> table) {
  int result = 0;
  for (const DbActBinding& b : table) {
    if (register_db_action(db, b.name, b.fn) == 0) {
      result = -1;
    }
  }
  return result;
}
inline int register_db_getters(Database& db, std::span<const DbGetBinding> table) {
  int result = 0;
  for (const DbGetBinding& b : table) {
    if (register_db_getter(db, b.name, b.fn) == 0) {
      result = -1;
    }
  }
  return result;
}

}  // namespace paramdb
