// The call shapes that the PTP, NTP and SyncE libraries share beyond transact(): the steps
// that write or read nothing, and the single-value calls. A single-value set carries one
// value field in its request; a single-value get reads one value field of its reply into the
// caller's out-parameter. Each library says what its requests carry before the value (the
// prefix: nothing, the instance, a port index) and where the value sits.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "mgmt/packet.h"
#include "mgmt/transport.h"

namespace mgmt {

inline constexpr auto no_fill = [](PacketView&) {};
inline constexpr auto no_read = [](const PacketView&) {};

// A value field: unsigned, 8, 16 or 32 bits wide.
template <class Field>
concept ValueField =
    std::same_as<Field, std::uint8_t> || std::same_as<Field, std::uint16_t> || std::same_as<Field, std::uint32_t>;

template <ValueField Field>
void put_field(PacketView& p, std::size_t at, Field v) {
  if constexpr (sizeof(Field) == 1) {
    p.put8(at, v);
  } else if constexpr (sizeof(Field) == 2) {
    p.put16(at, v);
  } else {
    p.put32(at, v);
  }
}

template <ValueField Field>
Field get_field(const PacketView& p, std::size_t at) {
  if constexpr (sizeof(Field) == 1) {
    return p.get8(at);
  } else if constexpr (sizeof(Field) == 2) {
    return p.get16(at);
  } else {
    return p.get32(at);
  }
}

// A set of one value: the prefix, then v at `at`. The bytes the call does not write stay 0
// (every call starts from a zeroed packet).
template <ValueField Field, class Prefix>
int set_value(Library& lib, std::uint16_t instance, const CallSpec& cspec, Prefix&& prefix, std::size_t at, Field v) {
  return transact(lib, instance, cspec, [&](PacketView& p) {
    prefix(p);
    put_field<Field>(p, at, v);
  }, no_read);
}

// A get of one value: the request carries the prefix alone; the reply's field at `at` goes to
// *out, zero-extended where the out-parameter is wider than the field.
template <ValueField Field, std::unsigned_integral Out, class Prefix>
  requires(sizeof(Out) >= sizeof(Field))
int get_value(Library& lib, std::uint16_t instance, const CallSpec& cspec, Prefix&& prefix, std::size_t at, Out* out) {
  return transact(lib, instance, cspec, prefix, [&](const PacketView& p) { *out = get_field<Field>(p, at); });
}

}  // namespace mgmt
