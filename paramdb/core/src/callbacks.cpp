#include "paramdb/callbacks.h"

#include <array>
#include <atomic>

namespace paramdb {

namespace {

constexpr std::size_t kRows = 208 + 39;

int act_not_supported(std::uint16_t, std::uint16_t, std::uint16_t, const void*) { return kParamNotSupported; }
int get_not_supported(std::uint16_t, std::uint16_t, std::uint16_t, char*) { return kParamNotSupported; }

// Bound functions by row position (card rows first, then the engine rows); nullptr while the
// row's named callback is not bound.
std::array<std::atomic<ParamActFn>, kRows> bound_actions{};
std::array<std::atomic<ParamGetFn>, kRows> bound_getters{};

// Position of a table row; kRows for a descriptor that is not one of the table's rows.
std::size_t row_slot(const ParamDescriptor& row) {
  if (find_param(row.id) != &row) {
    return kRows;
  }
  return row.id >= 2000 ? 208 + (row.id - 2000) : static_cast<std::size_t>(row.id - 1000);
}

bool named(const char* row_name, std::string_view name) {
  return row_name != nullptr && name == row_name;
}

template <class Fn, class Field>
int bind(std::array<std::atomic<Fn>, kRows>& slots, std::string_view name, Fn fn, Field field) {
  int bound = 0;
  for (auto table : {param_table_card(), param_table_engine()}) {
    for (const ParamDescriptor& row : table) {
      if (named(row.*field, name)) {
        slots[row_slot(row)].store(fn);
        ++bound;
      }
    }
  }
  return bound;
}

}  // namespace

int register_param_action(std::string_view name, ParamActFn fn) {
  return bind(bound_actions, name, fn, &ParamDescriptor::act);
}

int register_param_getter(std::string_view name, ParamGetFn fn) {
  return bind(bound_getters, name, fn, &ParamDescriptor::get);
}

ParamActFn param_action(const ParamDescriptor& row) {
  if (row.act == nullptr) {
    return nullptr;
  }
  std::size_t slot = row_slot(row);
  ParamActFn fn = slot < kRows ? bound_actions[slot].load() : nullptr;
  return fn != nullptr ? fn : act_not_supported;
}

ParamGetFn param_getter(const ParamDescriptor& row) {
  if (row.get == nullptr) {
    return nullptr;
  }
  std::size_t slot = row_slot(row);
  ParamGetFn fn = slot < kRows ? bound_getters[slot].load() : nullptr;
  return fn != nullptr ? fn : get_not_supported;
}

int run_param_action(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                     const void* value) {
  ParamActFn fn = param_action(row);
  if (fn == nullptr) {
    return 0;
  }
  return fn(ind1, ind2, row.id >= 2000 ? row.id : ind3, value);
}

int run_param_getter(const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                     char* out) {
  ParamGetFn fn = param_getter(row);
  if (fn == nullptr) {
    return -1;
  }
  return fn(ind1, ind2, ind3, out);
}

}  // namespace paramdb
