// The network utility layer of paramd (istate_util): the small, stateless operations through
// which every interface action changes the card's network interfaces.
//
// - Interface requests (address, mask, flags, VLAN sub-interfaces) go through a NetIoctl (the
//   kernel's requests on the card, a recording double in tests); the caller passes the one it
//   holds where an action would pass its socket.
// - Commands (ifconfig, netifcfg, ip) are argument vectors through the platform's command runner.
//   Every interface name, address and prefix that reaches one is checked again here, whatever
//   validated it before: a name is 1-15 letters, digits and points starting with a letter or
//   digit, an address must read as dotted IPv4 and is passed on as it reads back, a route
//   destination is an address with an optional "/prefix" of 0-32. A step whose values fail the
//   check runs nothing, logs the refusal and fails (-1). A command succeeds only when it exits
//   with status 0; killed by a signal it has failed.
// - "/etc/iproute2/rt_tables" (below the card root) is edited whole lines at a time into a
//   temporary file beside it, which is synced and renamed over it: the file is replaced whole or
//   not at all, and an edit that cannot be written fails (-1).
// - The default-route probe reads "ip route" through a pipe; no scratch file is written.
//
// Results as the actions expect them: 0 success, -1 failure; reads give neutral values
// ("0.0.0.0", 0) when they fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "paramdb/database.h"
#include "paramdb/net_ioctl.h"

namespace paramdb {

// Interface and table names. Port index 0 is eth2, 1 is eth3; bond0 while the ports are bonded.
inline constexpr const char* kRtTablesPath = "/etc/iproute2/rt_tables";
inline constexpr const char* kSavedGatewayFormat = "/etc/config/.%s.gateway";

// The checks made at the point of use.
bool valid_iface_name(const std::string& name);
// Dotted IPv4 text: the canonical text of the address, or "" when it does not read as one.
std::string checked_ipv4(const std::string& text);
// "a.b.c.d" or "a.b.c.d/n" (n 0-32): the canonical text, or "".
std::string checked_ipv4_destination(const std::string& text);

// Reads: the IPv4 address or mask of an interface in network order (first octet first in
// memory), 0 when it cannot be read.
std::uint32_t get_iface_addr(NetIoctl& net, const std::string& ifname);
std::uint32_t get_iface_mask(NetIoctl& net, const std::string& ifname);

struct IfaceInfo {
  std::string address = "0.0.0.0";
  std::string broadcast = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::string hwaddr;  // "%02x:%02x:%02x:%02x:%02x:%02x"
};
// Address, broadcast address and mask (each "0.0.0.0" when unreadable), then the hardware
// address: 0, or -1 when the hardware address cannot be read (the three texts stay written).
int get_iface_info(NetIoctl& net, const std::string& ifname, IfaceInfo& out);

// Sets: "0.0.0.0" removes the interface's IPv4 address. The request's result, 0 or -1 (-1 without
// a request when the text is not a dotted address).
int iset_iface_addr(NetIoctl& net, const std::string& ifname, const std::string& dotted);
int set_iface_mask(NetIoctl& net, const std::string& ifname, const std::string& dotted);
// Clears the up flag: -1 when the flags cannot be read, else the result of the set.
int iface_down(NetIoctl& net, const std::string& ifname);

// Commands.
int iface_up(const std::string& ifname);                                    // ifconfig IF up
int set_iface_gate(const std::string& ifname, const std::string& gateway);  // netifcfg -s IF gateway [GW]
// A VLAN name ("eth2.100") first gets its routing table name; then netifcfg -R IF (its status).
int refresh_iface_routes(const std::string& ifname);
// ip route add|del DEST via GW dev IF; nothing (0) for the gateway "0.0.0.0".
int add_iface_route(const std::string& ifname, const std::string& gateway, const std::string& destination);
int del_iface_route(const std::string& ifname, const std::string& gateway, const std::string& destination);

// VLAN sub-interfaces (SIOCSIFVLAN); each pauses afterwards whatever the result: 100 us after an
// add or an egress map, 2 ms after a delete.
int add_vlan(NetIoctl& net, const std::string& base, int vlan_id);
int del_vlan(NetIoctl& net, const std::string& base, int vlan_id);
// Frames of socket priority 0 leave the VLAN interface with the 802.1p priority (0-7).
int set_vlan_qos(NetIoctl& net, const std::string& vlan_ifname, int priority);

// Routing-table names: a VLAN ("base.id") takes the first spare line of its base ("base.tag"),
// gives it back, or every name of a base goes back to the spare name. 0, or -1 when the file
// cannot be read or its new contents cannot be written (the file then stays as it was).
int rt_tables_assign_vlan(const std::string& base, int vlan_id);
int rt_tables_release_vlan(const std::string& base, int vlan_id);
int rt_tables_reset(const std::string& base);
// The same edits on a file's text, for the operations above and their tests; changed is set
// when the text differs.
std::string rt_tables_assigned(const std::string& text, const std::string& base, int vlan_id, bool& changed);
std::string rt_tables_released(const std::string& text, const std::string& base, int vlan_id, bool& changed);
std::string rt_tables_reset_text(const std::string& text, const std::string& base, bool& changed);

// First word of the first line of "/etc/config/.IF.gateway", or "0.0.0.0".
std::string read_saved_gateway(const std::string& ifname);

// The first route via a gateway that mentions the interface, when it is the interface's own:
// gateway and destination (the route's first word, "default" for a default route); otherwise
// "0.0.0.0" and "0.0.0.0/0".
void get_iface_default_route(const std::string& ifname, std::string& gateway, std::string& destination);
// The parse of "ip route" output behind it.
void parse_default_route(const std::string& ip_route_output, const std::string& ifname, std::string& gateway,
                         std::string& destination);

// Gratuitous ARP.
inline constexpr std::size_t kArpFrameSize = 60;
// The 60-byte ARP reply to the broadcast address from the interface's hardware and IPv4 address
// (network order); with a VLAN id (1-4094) 802.1Q-tagged with that id and priority 0.
std::vector<std::uint8_t> gratuitous_arp_frame(const std::uint8_t mac[6], std::uint32_t addr, int vlan_id);
// On every interface whose name contains the fragment, in the interface list's order: an untagged
// frame, and on a VLAN sub-interface 10 ms later a tagged one; 20 ms per interface. An interface
// without an IPv4 address is passed over. 0, or -1 when anything failed.
int send_gratuitous_arp(NetIoctl& net, const std::string& fragment);

// VLAN ids in the parameter store (card index 0-1, port index 0-1).
int vlan_id_in_use(Database& db, int card, int port, int vlan_id);
int vlan_id_unique(Database& db, int card, int port, int vlan_id);
int vlan_id_in_use_v6(Database& db, int card, int port, int vlan_id);
int vlan_id_unique_v6(Database& db, int card, int port, int vlan_id);
// Every row of both cards and ports of the non-fixed table and its current copy is zeroed.
void clear_nonfixed_vlan_tables_v4(Database& db);
void clear_nonfixed_vlan_tables_v6(Database& db);

// The build's switches over the non-fixed tables.
inline constexpr bool nonfixed_vlan_v4_disabled = false;
inline constexpr bool nonfixed_vlan_v6_disabled = true;

}  // namespace paramdb
