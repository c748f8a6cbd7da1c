// Address records of the parameter database.
//
// These are the in-memory element forms of the address rows' value stores and the records that
// the validators hand on to the actions. They never travel as bytes: every record has a text
// form (format_param_value) that GET replies and the configuration archive carry, and the
// validators parse that text back. The layouts are packed so that the table sizes the rest of
// the card relies on hold (a non-fixed IPv4 VLAN table of 2 x 2 x 484 records is 139392 bytes,
// the IPv6 one 209088 bytes). Text fields are NUL-terminated within their field; numbers are in
// the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace paramdb {

// Number of slots of a fixed VLAN table and of rows of a non-fixed VLAN table, per card and port.
inline constexpr std::size_t kFixedVlanSlots = 16;
inline constexpr std::size_t kNonFixedVlanRows = 484;

#pragma pack(push, 1)

// Port address configuration (IPv4 dotted texts).
struct IpConfigRecord {
  char address[16];
  char mask[16];
  char gateway[16];
};

// Fixed IPv4 VLAN slot; VLAN id 0 marks an empty slot.
struct VlanRecord {
  std::uint16_t vlan_id;
  std::uint8_t priority;  // 0-7
  char address[16];
  char mask[16];
  char gateway[16];
};

// Non-fixed IPv4 VLAN row; VLAN id 0 marks a free row. Gateway and route are the static route
// of the VLAN interface; the route is "a.b.c.d/len".
struct DynVlanRecord {
  std::uint16_t vlan_id;
  std::uint8_t priority;
  std::uint8_t state;
  char address[16];
  char mask[16];
  char gateway[16];
  char route[20];
};

// IPv6 addresses are kept as 32 hexadecimal digits without colons.
struct IpConfigV6Record {
  char address[33];
  std::uint8_t prefix;  // 0-128
  char gateway[33];     // all zeros for none
};

struct VlanV6Record {
  std::uint16_t vlan_id;
  std::uint8_t priority;
  char address[33];
  std::uint8_t prefix;
  char gateway[33];
};

// Route: 32 hexadecimal digits, "/" and the prefix length.
struct DynVlanV6Record {
  std::uint16_t vlan_id;
  std::uint8_t priority;
  std::uint8_t state;
  char address[33];
  std::uint8_t prefix;
  char gateway[33];
  char route[37];
};

// Records parsed by the validators and handed to the actions, never stored.
struct AccMasterEntry {
  char address[16];  // "0.0.0.0" marks an unused entry
  std::uint8_t priority;
};

struct AccMasterRecord {
  char node_address[16];
  std::uint16_t vlan_id;
  AccMasterEntry master[2];
};

struct NodeUpgradeRecord {
  char node_address[16];
  std::uint16_t vlan_id;
  char arguments[257];  // 1 to 256 characters, passed on unchanged
};

struct NodeRebootRecord {
  char node_address[16];
  std::uint16_t vlan_id;
};

#pragma pack(pop)

static_assert(sizeof(IpConfigRecord) == 48);
static_assert(sizeof(VlanRecord) == 51);
static_assert(sizeof(DynVlanRecord) == 72);
static_assert(sizeof(IpConfigV6Record) == 67);
static_assert(sizeof(VlanV6Record) == 70);
static_assert(sizeof(DynVlanV6Record) == 108);
static_assert(sizeof(AccMasterRecord) == 52);
static_assert(sizeof(NodeUpgradeRecord) == 275);
static_assert(sizeof(NodeRebootRecord) == 18);
static_assert(2 * 2 * kNonFixedVlanRows * sizeof(DynVlanRecord) == 139392);
static_assert(2 * 2 * kNonFixedVlanRows * sizeof(DynVlanV6Record) == 209088);

}  // namespace paramdb
