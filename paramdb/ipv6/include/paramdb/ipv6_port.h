// The IPv6 side of the packet ports (istate_util_ipv6): the port's own address with its policy
// routes, the fixed and non-fixed IPv6 VLAN sub-interfaces, the bond, the loop switch of the probe
// services, the IP state, IP restart and VLAN mode workers of an IPv6 port, and the row actions of
// the IPv6 VLAN rows and of the IP version.
//
// Port index 0 is eth2 (policy table cust2), 1 is eth3 (cust3); while the card's ports are bonded
// (Reduncancy Port) they are bond0, configured from port 0's rows. Every entry first applies the
// card guard: with card redundancy on only card index 0 is acted on, otherwise only the card's own
// slot; another card index gives 0 and changes nothing.
//
// Results: 0 done (also: nothing to do here), -1 failed (a VLAN not configured, values that do
// not convert), -2 not supported, -3 not applicable in the present configuration, -6 refused in
// packet service extended mode. Inside a rebuild a failed command or interface request is logged
// and the rebuild goes on.
//
// paramd's main creates one Ipv6Control with the database and an Ipv6Env (default_ipv6_env binds
// the health monitor, the redundancy daemon and the port services) and registers its actions.
// Tests build their own with a recording NetIoctl, the recording command runner and their own
// hooks. The control keeps the address each port was last given (to remove its routes before new
// ones are added); everything runs on the request thread, one action at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "paramdb/database.h"
#include "paramdb/ipv6_addr.h"
#include "paramdb/net_ioctl.h"
#include "platform/fd.h"

namespace paramdb {

class PortServiceControl;

// What the IPv6 configuration needs from outside. An empty hook does nothing (and counts as 0).
struct Ipv6Env {
  // Interface requests (address, flags, VLAN sub-interfaces).
  NetIoctl* net = nullptr;
  // The stream socket an entry holds for its run; an invalid descriptor when none can be opened
  // (the entry then answers -1 before it touches anything). Empty: an AF_INET stream socket.
  std::function<plat::UniqueFd()> open_socket;
  // Health monitor: a port is being configured (1) or done (0); a port's state.
  std::function<int(int port, int flag)> hmon_eth_in_config;
  std::function<int(int port, int state)> hmon_set_eth_state;
  // Redundancy daemon: a port's interface is enabled.
  std::function<int(int port, int enabled)> hsbd_set_interface;
  // The IPv4 side: every IPv4 VLAN of the port taken down from the base interface.
  std::function<int(const std::string& base, int card, int port)> bring_down_all_ipv4_vlan;
  // Port services: restart the port's protocol daemon; extended-mode ports; the port's non-fixed
  // IPv6 rows emptied; a PTP profile the IPv6 builds do not run set back.
  std::function<int(std::uint16_t card, std::uint16_t port)> srvr_restart;
  std::function<void(int flag)> enforce_extended_mode_ports;
  std::function<void(std::uint16_t card, std::uint16_t port)> clear_nonfixed_ipv6_vlan_rows;
  std::function<void(std::uint16_t card, std::uint16_t port)> reset_ipv6_ptp_profile;
};

// The client libraries' calls (korv_hmon, korv_hsbd) and the port services' operations, with the
// given NetIoctl. The IPv4 hook stays empty until the caller binds it.
Ipv6Env default_ipv6_env(NetIoctl& net, PortServiceControl& services);

class Ipv6Control {
 public:
  Ipv6Control(Database& db, Ipv6Env env);

  Database& db() { return db_; }
  Ipv6Env& env() { return env_; }

  // Address operations. add_ipv6_iface_addr hands a name with "." to add_ipv6_vlan_addr, any other
  // to add_ipv6_port_addr; their result (-1 for bond0 and its VLANs: nothing is added there).
  int add_ipv6_iface_addr(const std::string& ifname, const std::string& address, int prefix,
                          const std::string& gateway);
  // eth2 or eth3: the routes and rule of the address the port was last given are removed first,
  // then the address, its routes in the port's table and its source rule are added (see
  // add_ipv6_vlan_addr for the commands). -1 (nothing done) for any other device or for values
  // that fail the checks.
  int add_ipv6_port_addr(const std::string& device, const std::string& address, int prefix, const std::string& gateway);

  // Brings up the fixed (non-fixed) IPv6 VLAN of a row of the card and port on the base: the
  // sub-interface, its egress priority, and its address with policy routes (fixed) or its
  // address and static route (non-fixed). A set recreate flag deletes and adds the sub-interface
  // once more and is cleared, so a loop that passes one flag recreates only its first VLAN. 0.
  int add_ipv6_vlan_iface(const std::string& base, int row, int card, int port, bool& recreate);
  int add_ipv6_nonfixed_vlan_iface(const std::string& base, int row, int card, int port, bool& recreate);
  // Removes every IPv6 VLAN of the port that is on (its policy routes, the sub-interface), and
  // gives the base's VLAN table names back to the spare pool. The base keeps its own address. 0.
  int istate_bring_down_all_ipv6_vlan(const std::string& base, int card, int port);
  // The port's IPv6 Config applied to an interface: IPv4 address cleared, interface up, address
  // with policy routes (nothing for bond0). 0, -1 when the stored address does not convert.
  int istate_change_ipv6_port_ip(const std::string& ifname, int card, int port);
  // The port interface without VLANs: down for IP state 0; otherwise up with its own address. 0,
  // -1 when no socket can be opened or the stored address does not convert.
  int istate_ipv6_no_vlan_single_port(int card, int port, int ip_state);
  // bond0 without VLANs: port 0's address (no policy table), its default route, the bond built. 0.
  int istate_ipv6_no_vlan_bond(int card);
  // With a probe service on either port of card index 0: loop switch 1 on the first IPv6 VLAN of
  // eth2 and of eth3 (row 0 of card index 0).
  void enable_ipv6_vlan_loop();

  // Workers of the IPv4 actions for an IPv6 port.
  int istate_do_ipv6_ip_state(std::uint16_t card, std::uint16_t port, int ip_state);
  int istate_do_ipv6_ip_restart(std::uint16_t card, std::uint16_t port);
  int istate_do_ipv6_vlan_mode(std::uint16_t card, std::uint16_t port, int mode);

  // Row actions.
  int istate_act_ipv6_vlan_del(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_ipv6_vlan_state(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_nonfixed_ipv6_vlan_del(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                        const void* value);
  int istate_act_nonfixed_ipv6_vlan_state(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                          const void* value);
  int istate_act_nonfixed_ipv6_vlan_add_route(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                              const void* value);
  int istate_act_nonfixed_ipv6_vlan_del_route(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                              const void* value);
  int istate_act_ip_version(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);

 private:
  struct Applied {
    std::string address;
    int prefix = 0;
    std::string gateway;
  };

  plat::UniqueFd open_socket();
  bool card_acts(std::uint16_t card);
  bool bonded(int card);
  bool vlan_guard_refuses(int card, int port, int vlan_id);
  void last_vlan_follow_up(int card, int port, int vlan_id);
  void service_restart(int card, int port);
  void add_fixed_rows(const std::string& base, int card, int port, bool recreate);
  void add_nonfixed_rows(const std::string& base, int card, int port);
  void clear_vlan_marks(int port);
  void vlan_bring_up(const std::string& base, int vlan_id, int priority, bool& recreate);
  int hmon_eth_in_config(int port, int flag);

  Database& db_;
  Ipv6Env env_;
  Applied applied_[2];
};

// Binds the actions in the database (rows 1177, 1181, 1182, 1190, 1191, 1195, 1196); -1 when a
// name was not found, else 0. The control must outlive the database's use of them.
int register_ipv6_actions(Database& db, Ipv6Control& control);

}  // namespace paramdb
