// The call shapes that the PTP, NTP and SyncE libraries share beyond transact(): the steps
// that write or read nothing, and the single-value calls. A single-value set carries one
// value field in its request; a single-value get reads one value field of its reply into the
// caller's out-parameter. Each library says what its requests carry before the value (the
// prefix: nothing, or one 16-bit word such as the instance or a port index), which the reply
// echoes before its value:
//
//   payload offset  size  field
//                0     2  prefix word (only where the library's requests carry one)
//          0 or 2   1/2/4  value
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "mgmt/transport.h"
#include "platform/codec.h"

namespace mgmt {

inline constexpr auto no_fill = [](plat::BeWriter&) {};
inline constexpr auto no_read = [](plat::BeReader&) {};

// A value field: unsigned, 8, 16 or 32 bits wide.
template <class Field>
concept ValueField =
    std::same_as<Field, std::uint8_t> || std::same_as<Field, std::uint16_t> || std::same_as<Field, std::uint32_t>;

template <ValueField Field>
void encode_field(Field v, plat::BeWriter& w) {
  if constexpr (sizeof(Field) == 1) {
    w.u8(v);
  } else if constexpr (sizeof(Field) == 2) {
    w.u16(v);
  } else {
    w.u32(v);
  }
}

// The field's value; 0 when the reply ends before it.
template <ValueField Field>
Field decode_field(plat::BeReader& r) {
  Field v = 0;
  if constexpr (sizeof(Field) == 1) {
    r.u8(v);
  } else if constexpr (sizeof(Field) == 2) {
    r.u16(v);
  } else {
    r.u32(v);
  }
  return v;
}

// What a library's requests carry before their value.
struct Prefix {
  bool present = false;
  std::uint16_t word = 0;

  void encode(plat::BeWriter& w) const {
    if (present) {
      w.u16(word);
    }
  }
  // Passes over the echo of the prefix in a reply.
  void skip(plat::BeReader& r) const {
    if (present) {
      r.skip(2);
    }
  }
};
inline constexpr Prefix kNoPrefix{};
inline constexpr Prefix word_prefix(std::uint16_t word) { return Prefix{true, word}; }

// A set of one value: the prefix, then v. The bytes the call does not write stay 0 (every
// call starts from a zeroed packet).
template <ValueField Field>
int set_value(Library& lib, std::uint16_t instance, const CallSpec& cspec, Prefix prefix, Field v) {
  return transact(
      lib, instance, cspec,
      [&](plat::BeWriter& w) {
        prefix.encode(w);
        encode_field<Field>(v, w);
      },
      no_read);
}

// A get of one value: the request carries the prefix alone; the reply's value after the
// prefix's echo goes to *out, zero-extended where the out-parameter is wider than the field.
template <ValueField Field, std::unsigned_integral Out>
int get_value(Library& lib, std::uint16_t instance, const CallSpec& cspec, Prefix prefix, Out* out) {
  static_assert(sizeof(Out) >= sizeof(Field), "the out-parameter holds the whole field");
  return transact(
      lib, instance, cspec, [&](plat::BeWriter& w) { prefix.encode(w); },
      [&](plat::BeReader& r) {
        prefix.skip(r);
        *out = decode_field<Field>(r);
      });
}

}  // namespace mgmt
