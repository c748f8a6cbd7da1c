// Value validators: the only place where a value text is parsed.
//
// A validator decides whether a text is acceptable for its row, converts it into the row's
// parsed value (a number of the row's width, the text itself, or a record) and, for IPv4
// addresses and route destinations, rewrites the text in canonical form. The parsed values live
// in the database's ParsedValues, one object per kind, which the next validation overwrites:
// validations of one database must not run at the same time (the dispatcher's thread and the
// archive loader are the only callers). The IPv4 address checks refuse the card block of the
// chassis network that the database's eth0 address selects (DatabaseEnv).
//
// Results: 0 accepted; istate_check_range answers -1 for a text that is not a number and -2 for a
// number out of range; every other refusal is -1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"

namespace paramdb {

// Row validators (ParamCheckFn).
int istate_check_range(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ip_addr(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_clock_id(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ip_config(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_config(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_mod(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_del(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_config(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                      void** out);
int istate_check_nonfixed_vlan_mod(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                   void** out);
int istate_check_nonfixed_vlan_del(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                   void** out);
int istate_check_nonfixed_vlan_add_route(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                         void** out);
int istate_check_nonfixed_vlan_del_route(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                         void** out);
int istate_check_ipv6_addr(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ip_config_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_config_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_mod_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_vlan_del_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_nonfixed_vlan_config_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                         void** out);
int istate_check_nonfixed_vlan_mod_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                      void** out);
int istate_check_nonfixed_vlan_del_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                      void** out);
int istate_check_nonfixed_vlan_add_route_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                            void** out);
int istate_check_nonfixed_vlan_del_route_v6(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                            void** out);
int istate_check_ptp_acc_master(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
int istate_check_ptp_node_upgrade(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                  void** out);
int istate_check_ptp_node_reboot(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text,
                                 void** out);
// Ping target (row 1018): an IPv4 address on a port that runs IPv4, an IPv6 address in its usual
// text form on a port that runs IPv6 (IOC IP Version of the addressed card and port). The text
// goes into the ping command of the row's action, so nothing else passes.
int istate_check_ping_addr(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);
// Static unicast client address (row 1041): the address text of the port's IP version (IOC IP
// Version of the addressed card and port), an IPv4 address as istate_check_ip_addr takes it or an
// IPv6 address in its usual text form; "0.0.0.0", the empty row, on either. While the archive
// loads, the port's version may come on a later line: either version's address passes then.
int istate_check_unicast_addr(Database& db, const ParamDescriptor& row, const ParamIndex& at, char* text, void** out);

// Field checks used inside the record validators. The IPv4 ones rewrite the text canonically
// when they accept it.
int istate_check_ip_addr(Database& db, std::string& text);
int istate_check_netmask(std::string& text);
int istate_check_route_dest(Database& db, std::string& text);
int istate_check_hex_value(std::string_view text);
int istate_check_ipv6_route_dest(std::string_view text);

// Parses a decimal number the way the card's 32-bit C library reads "%ld" and "%d": leading
// blanks, an optional sign, digits; the value saturates at the 32-bit limits and characters after
// the digits are ignored. False when the text does not begin with a number.
bool parse_long32(std::string_view text, std::int32_t& out);

}  // namespace paramdb
