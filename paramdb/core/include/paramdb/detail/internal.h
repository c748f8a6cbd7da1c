// Helpers that paramdb's libraries share (the store, the validators, the archive, the restore, the
// upgrade and the card actions) but do not export to other components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"

namespace paramdb::detail {

// Text of a fixed-size record field: up to its first NUL, never past the field.
template <std::size_t N>
std::string_view field(const char (&f)[N]) {
  return {f, strnlen(f, N)};
}

// Copies a text into a fixed-size record field, cut to N - 1 bytes, NUL-padded.
template <std::size_t N>
void set_field(char (&f)[N], std::string_view s) {
  std::size_t n = s.size() < N ? s.size() : N - 1;
  std::memcpy(f, s.data(), n);
  std::memset(f + n, 0, N - n);
}

// A new block of every row's stores (zeroed; fill_param_stores gives them their contents).
ParamStores* new_param_stores();

// Empty-slot placeholders of the fixed VLAN tables.
void fixed_vlan_placeholder(VlanRecord& r, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3);
void fixed_vlan_v6_placeholder(VlanV6Record& r, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3);

// Host-order IPv4 address the kernel holds for a network interface; 0 when it has none or cannot
// be asked.
std::uint32_t kernel_iface_addr(const char* ifname);

}  // namespace paramdb::detail

namespace paramdb {

// Trace of the daemon's debug mode (-d): printf-style on standard output, flushed at once;
// nothing unless debug mode is on.
void debug_print(const Database& db, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace paramdb
