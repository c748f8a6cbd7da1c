/*
 * Connects the callback names written in the parameter tables to functions supplied at run time,
 * separately for each database. Binding walks both tables and puts the function in the slot of
 * every row that carries the name; running finds the slot from the row and calls what it holds. A
 * row that names no callback yields an empty function, while a named but unbound one yields a stub
 * that answers kParamNotSupported. One mutex guards both slot arrays.
 */
#include "paramdb/callbacks.h"

#include "paramdb/database.h"

namespace paramdb {

namespace {

using Rows = CallbackRegistry;

int act_not_supported(std::uint16_t, std::uint16_t, std::uint16_t, const void*) { return kParamNotSupported; }
int get_not_supported(std::uint16_t, std::uint16_t, std::uint16_t, char*) { return kParamNotSupported; }

// Position of a table row; kRows for a descriptor that is not one of the table's rows.
std::size_t row_slot(const ParamDescriptor& row) {
  // Compares addresses, not ids, so a copied descriptor gets no slot.
  if (find_param(row.id) != &row) {
    return Rows::kRows;
  }
  // Engine slots follow the 208 card slots: 1026 gives 26, 2000 gives 208, 2038 gives 246.
  return row.id >= 2000 ? 208 + (row.id - 2000) : static_cast<std::size_t>(row.id - 1000);
}

bool named(const char* row_name, std::string_view name) { return row_name != nullptr && name == row_name; }

template <class Fn, class Field>
int bind(std::array<Fn, Rows::kRows>& slots, std::string_view name, const Fn& fn, Field field) {
  // Counts the rows that took the function; 0 tells the caller that no row carries the name.
  int bound = 0;
  for (auto table : {param_table_card(), param_table_engine()}) {
    for (const ParamDescriptor& row : table) {
      if (named(row.*field, name)) {
        slots[row_slot(row)] = fn;
        ++bound;
      }
    }
  }
  return bound;
}

}  // namespace

int CallbackRegistry::bind_action(std::string_view name, const ParamActFn& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  return bind(actions_, name, fn, &ParamDescriptor::act);
}

int CallbackRegistry::bind_getter(std::string_view name, const ParamGetFn& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  return bind(getters_, name, fn, &ParamDescriptor::get);
}

ParamActFn CallbackRegistry::action(const ParamDescriptor& row) const {
  if (row.act == nullptr) {
    return {};
  }
  const std::size_t slot = row_slot(row);
  ParamActFn fn;
  if (slot < kRows) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and called after its release, so a callback may itself bind without
    // deadlocking.
    fn = actions_[slot];
  }
  return fn ? fn : ParamActFn(act_not_supported);
}

ParamGetFn CallbackRegistry::getter(const ParamDescriptor& row) const {
  if (row.get == nullptr) {
    return {};
  }
  const std::size_t slot = row_slot(row);
  ParamGetFn fn;
  if (slot < kRows) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn = getters_[slot];
  }
  return fn ? fn : ParamGetFn(get_not_supported);
}

int register_param_action(Database& db, std::string_view name, ParamActFn fn) {
  return db.callbacks.bind_action(name, fn);
}

int register_param_getter(Database& db, std::string_view name, ParamGetFn fn) {
  return db.callbacks.bind_getter(name, fn);
}

ParamActFn param_action(const Database& db, const ParamDescriptor& row) { return db.callbacks.action(row); }

ParamGetFn param_getter(const Database& db, const ParamDescriptor& row) { return db.callbacks.getter(row); }

int run_param_action(const Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                     std::uint16_t ind3, const void* value) {
  const ParamActFn fn = param_action(db, row);
  if (!fn) {
    return 0;
  }
  // Engine rows share actions, so the id replaces the caller's ind3.
  return fn(ind1, ind2, row.id >= 2000 ? row.id : ind3, value);
}

int run_param_getter(const Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2,
                     std::uint16_t ind3, char* out) {
  const ParamGetFn fn = param_getter(db, row);
  if (!fn) {
    return -1;
  }
  return fn(ind1, ind2, ind3, out);
}

}  // namespace paramdb
