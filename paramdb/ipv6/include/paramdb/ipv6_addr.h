// IPv6 addresses of the packet ports (istate_util_ipv6, lower half): the stored hexadecimal forms
// turned into address text, the policy table names, and the stateless policy-routing and
// static-route commands.
//
// The parameter store keeps an IPv6 address as 32 hexadecimal digits, most significant first,
// without separators ("FE800000000000000000000000004011"); all zeros in a gateway field means no
// gateway, and its text "::" (two characters) is read as no gateway by every user.
//
// Each address the card owns on eth2 or eth3 (or a fixed VLAN of theirs) has a policy table of its
// own (cust2, cust3, "cust2.100") holding the routes through its interface and gateway, and a
// source rule that sends traffic from the address to that table.
//
// Every command is an argument vector through the platform's command runner, logged (LOG_LOCAL4 |
// LOG_DEBUG) before it runs; its status is not looked at. Every value that reaches one is checked
// here again: an address must read as IPv6 (and is passed on as it reads back), a prefix length is
// 0-128, a device or table name is 1-15 letters, digits and points. A stored text that does not
// convert, or a prefix outside 0-128, stops that step: it logs the refusal, runs nothing and gives
// -1 (or an empty text).
#pragma once

#include <string>
#include <string_view>

namespace paramdb {

// Module name in the "... failed %s,%d" log lines of the IPv6 configuration.
inline constexpr const char* kIpv6LogSource = "istate_util_ipv6";

// Canonical IPv6 text (lower case, the longest run of zero groups as "::") of 32 hexadecimal digits
// (the text up to its first NUL); "" when the text is not exactly 32 hexadecimal digits.
std::string ipv6_hex_to_text(std::string_view hex);
// The same text followed by "/prefix" when the prefix is 1-128; the plain text for prefix 0; ""
// when the digits do not convert or the prefix is outside 0-128.
std::string ipv6_hex_prefix_to_text(std::string_view hex, int prefix);
// 32 digits, optionally followed by "/" and a decimal prefix length 0-128: the canonical text,
// with "/prefix" written again as a plain decimal; "" when either part does not read.
std::string ipv6_hex_cidr_to_text(std::string_view text);

// The canonical text of an IPv6 address text, or "" when it does not read as one.
std::string checked_ipv6(const std::string& text);
// A gateway text of two characters or fewer ("::", "") is no gateway.
inline bool ipv6_has_gateway(const std::string& gateway) { return gateway.size() > 2; }

// eth2 -> cust2, eth3 -> cust3; a name containing "eth2." ("eth3.") -> "cust2.N" ("cust3.N") with
// the number after the first "."; any other name unchanged (bond0.5 -> bond0.5).
std::string policy_table_name(const std::string& ifname);

// The address of a VLAN sub-interface of eth2 or eth3 ("eth2.100") with its routes and source
// rule in the VLAN's table ("cust2.100"), whose name first takes a spare line of the routing-table
// name file: "ip -6 addr add A/P dev D"; with a gateway "ip -6 route add G/P src A dev D table T",
// "ip -6 route add default via G dev D table T", "ip -6 route add default via G dev D"; then
// "ip -6 rule add from A table T" and "ip route flush cache". Nothing is removed first. -1 (nothing
// done) for a device that is not a VLAN of eth2 or eth3, or for values that fail the checks.
int add_ipv6_vlan_addr(const std::string& device, const std::string& address, int prefix, const std::string& gateway);

// Removes what an addition made, in order: "ip -6 route del A/P dev D"; with a gateway
// "ip -6 route del G/P dev D table T", "ip -6 route del default via G dev D table T",
// "ip -6 route del default via G dev D"; then "ip -6 rule del from A table T". The address stays
// on the interface and the table's name line stays. 0, or -1 (nothing run) for values that fail
// the checks.
int del_ipv6_policy_routes(const std::string& address, int prefix, const std::string& gateway,
                           const std::string& device, const std::string& table);
// The same for the VLAN sub-interface "base.id", with the table named after it.
int del_ipv6_vlan_policy_routes(const std::string& base, int vlan_id, const std::string& address, int prefix,
                                const std::string& gateway);

// The static route of a non-fixed VLAN: "ip route add|del DEST via GW dev IF" (and its log line),
// from the gateway's 32 digits and the route's "digits/prefix". 0 without a command when the
// gateway is all zeros or the route has no "/"; -1 (nothing run) when either does not convert.
int add_iface_static_route_ipv6(const std::string& ifname, std::string_view gateway_hex, std::string_view route_hex);
int del_iface_static_route_ipv6(const std::string& ifname, std::string_view gateway_hex, std::string_view route_hex);

}  // namespace paramdb
