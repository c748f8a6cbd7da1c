// Value validators: the only place where a value text is parsed.
//
// A validator decides whether a text is acceptable for its row, converts it into the row's
// parsed value (a number of the row's width, the text itself, or a record) and, for IPv4
// addresses and route destinations, rewrites the text in canonical form. The parsed values live
// in static result objects, one per kind, which the next validation overwrites: validations must
// not run at the same time (the dispatcher's thread and the archive loader are the only callers).
//
// Results: 0 accepted; istate_check_range answers -1 for a text that is not a number and -2 for a
// number out of range; every other refusal is -1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "paramdb/descriptor.h"

namespace paramdb {

// Row validators (ParamCheckFn).
int istate_check_range(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ip_addr(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_clock_id(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ip_config(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_config(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_mod(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_del(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_config(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_mod(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_del(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_add_route(const ParamDescriptor& row, const ParamIndex& at, char* text,
                                         void** out);
int istate_check_nonfixed_vlan_del_route(const ParamDescriptor& row, const ParamIndex& at, char* text,
                                         void** out);
int istate_check_ipv6_addr(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ip_config_v6(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_config_v6(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_mod_v6(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_del_v6(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_config_v6(const ParamDescriptor& row, const ParamIndex& at, char* text,
                                         void** out);
int istate_check_nonfixed_vlan_mod_v6(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_del_v6(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_add_route_v6(const ParamDescriptor& row, const ParamIndex& at, char* text,
                                            void** out);
int istate_check_nonfixed_vlan_del_route_v6(const ParamDescriptor& row, const ParamIndex& at, char* text,
                                            void** out);
int istate_check_ptp_acc_master(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ptp_node_upgrade(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ptp_node_reboot(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
// Ping target (row 1018): an IPv4 address on a port that runs IPv4, an IPv6 address in its usual
// text form on a port that runs IPv6 (IOC IP Version of the addressed card and port). The text
// goes into the ping command of the row's action, so nothing else passes.
int istate_check_ping_addr(const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);

// Field checks used inside the record validators. The IPv4 ones rewrite the text canonically
// when they accept it.
int istate_check_ip_addr(std::string& text);
int istate_check_netmask(std::string& text);
int istate_check_route_dest(std::string& text);
int istate_check_hex_value(std::string_view text);
int istate_check_ipv6_route_dest(std::string_view text);

// The IPv4 address of the inter-card interface eth0 (first octet in the most significant byte;
// 0 when it has none), which selects the chassis network whose card block the address
// validators refuse. Tests replace the lookup; nullptr restores the interface query.
using Eth0AddrFn = std::uint32_t (*)();
void set_eth0_addr_source(Eth0AddrFn fn);
std::uint32_t eth0_addr();

// Parses a decimal number the way the card's 32-bit C library reads "%ld" and "%d": leading
// blanks, an optional sign, digits; the value saturates at the 32-bit limits and characters after
// the digits are ignored. False when the text does not begin with a number.
bool parse_long32(std::string_view text, std::int32_t& out);

}  // namespace paramdb
