// Typed access to one element of a row's store by the card, port and row numbers the actions count
// in: its address, its value (T{} when there is none) and a write that does nothing when there is
// none. For the action libraries that keep their rows' ids in a private rows header.
#pragma once

#include <cstdint>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"

namespace paramdb::row_access {

template <class T>
T* ptr(Database& db, std::uint16_t id, int card, int port, int row = 0) {
  return param_element_as<T>(db, id, static_cast<std::uint16_t>(card), static_cast<std::uint16_t>(port),
                             static_cast<std::uint16_t>(row));
}
template <class T>
T get(Database& db, std::uint16_t id, int card, int port, int row = 0) {
  const T* p = ptr<T>(db, id, card, port, row);
  return p != nullptr ? *p : T{};
}
template <class T>
void set(Database& db, std::uint16_t id, int card, int port, T v, int row = 0) {
  if (T* p = ptr<T>(db, id, card, port, row)) {
    *p = v;
  }
}
inline std::uint8_t u8(Database& db, std::uint16_t id, int card, int port, int row = 0) {
  return get<std::uint8_t>(db, id, card, port, row);
}

}  // namespace paramdb::row_access
