// The IPv4 side of the packet ports: how paramd applies a port's stored IPv4 configuration (its
// plain address, its fixed and non-fixed VLAN rows) to the card's interfaces, and the acts built
// on it: IP restart (1059), IP state (1011), VLAN mode (1009), VLAN delete and state (1014, 1015),
// the non-fixed VLAN delete, state and route acts (1137, 1138, 1144, 1145).
//
// Port model: port index 0 is "eth2", 1 is "eth3"; while the card's ports are bonded ("Reduncancy
// Port" of the card on) they form "bond0", configured from port 0's rows only, and non-fixed rows
// are never brought up on it by a rebuild. A VLAN sub-interface is "<base>.<id>".
//
// Card guard: an act for a card index other than the effective one (0 with card redundancy on,
// else the own slot) returns 0 at once and changes nothing.
//
// Every sequence attempts each step whatever the earlier ones returned; a failing step is logged
// where a message is given ("add_vlan failed istate_util,<line>") and nothing is rolled back.
// Interface requests go through the environment's NetIoctl, commands through the platform's
// command runner; a worker first opens the stream socket it holds for its run and answers -1
// without touching anything when it cannot.
//
// paramd's main builds one Ipv4PortControl with the database, gives it default_ipv4_port_env
// with the IPv6 workers bound, and registers its acts; the IPv6 module and the port-redundancy module call the workers,
// the shared sequences and istate_bring_down_all_ipv4_vlan directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "paramdb/database.h"
#include "paramdb/net_ioctl.h"
#include "paramdb/records.h"
#include "platform/fd.h"

namespace paramdb {

class PortServiceControl;

// Interface names.
inline constexpr const char* kPortIfaceNames[2] = {"eth2", "eth3"};
inline constexpr const char* kBondIfaceName = "bond0";
// "<base>.<id>".
std::string vlan_iface_name(const std::string& base, int vlan_id);

// What the IPv4 port configuration needs from outside.
struct Ipv4PortEnv {
  // The kernel's interface requests.
  NetIoctl* net = nullptr;
  // The stream socket a worker holds for its run; an invalid descriptor when none can be opened.
  // Empty: an AF_INET stream socket.
  std::function<plat::UniqueFd()> open_socket;
  // The health monitor: a port is being configured (1) or done (0); a port's state.
  std::function<int(int port, int flag)> hmon_eth_in_config;
  std::function<int(int port, int state)> hmon_set_eth_state;
  // The redundancy daemon: a port's interface is enabled.
  std::function<int(int port, int enabled)> hsbd_set_interface;
  // The port services: restart a port's service, fit the service to the extended mode, the
  // extended mode's flag, the probe VLAN loop switches.
  std::function<int(std::uint16_t card, std::uint16_t port)> srvr_restart;
  std::function<void(std::uint16_t card, std::uint16_t port)> coerce_extended_mode_service;
  std::function<int()> is_extended_mode;
  std::function<void()> apply_vlan_loopback_sysctl;
  // The IPv6 workers of a port whose IP version is 1. Empty: -2 (not supported). Every other
  // empty hook does nothing and counts as 0.
  std::function<int(std::uint16_t card, std::uint16_t port)> ipv6_ip_restart;
  std::function<int(std::uint16_t card, std::uint16_t port, std::uint8_t state)> ipv6_ip_state;
  std::function<int(std::uint16_t card, std::uint16_t port, std::uint8_t mode)> ipv6_vlan_mode;
};
// The client libraries' calls (korv_hmon, korv_hsbd) and the port services' operations; the IPv6
// workers are left for the caller to bind.
Ipv4PortEnv default_ipv4_port_env(NetIoctl& net, PortServiceControl& services);

class Ipv4PortControl {
 public:
  Ipv4PortControl(Database& db, Ipv4PortEnv env);

  Database& db() { return db_; }
  NetIoctl& net() { return *env_.net; }
  // Replaces the environment (paramd binds it once the port services and the IPv6 side exist).
  void set_env(Ipv4PortEnv env);

  // Port model and guards.
  bool card_acts(std::uint16_t card);
  bool bonded(std::uint16_t card);
  // bond0 while bonded, else the port's interface.
  std::string base_iface(std::uint16_t card, std::uint16_t port);
  // No enabled VLAN row of the port, fixed or non-fixed, carries a non-zero id.
  bool no_enabled_vlan(std::uint16_t card, std::uint16_t port);
  // The VLAN id the port's packet service uses; none for a grandmaster of a profile that needs no
  // particular VLAN.
  std::optional<std::uint16_t> service_vlan(std::uint16_t card, std::uint16_t port);
  // Clears the port's fixed and non-fixed VLAN modification marks.
  void clear_vlan_marks(std::uint16_t port);

  // Shared sequences.
  // 1: address, mask, gateway, up, routes of a base interface.
  void plain_bringup(const std::string& base, const IpConfigRecord& cfg);
  // 2: one fixed row on base; recreate: add, delete and add the sub-interface again (the first
  // VLAN a VLAN-mode switch creates); pause: the 10 ms after the row.
  void fixed_row_bringup(const std::string& base, const VlanRecord& row, bool recreate, bool pause);
  // 3: one non-fixed row on base, with its static route.
  void nonfixed_row_bringup(const std::string& base, const DynVlanRecord& row, bool recreate, bool pause);
  // 4: base up with "0.0.0.0", the enabled fixed rows of (card, port), then on eth2/eth3 only the
  // probe VLAN loop switches and the enabled non-fixed rows.
  void vlan_bringup(const std::string& base, std::uint16_t card, std::uint16_t port);
  // 5: a non-bonded port down and its VLAN sub-interfaces removed.
  void port_teardown(const std::string& base, std::uint16_t card, std::uint16_t port);

  // The IPv4 VLAN sub-interfaces of (card, port) on base removed (enabled fixed rows, the port's
  // routing-table names, every non-fixed row with an id), without messages; the base itself is
  // left alone. Always 0. The caller holds the socket.
  int istate_bring_down_all_ipv4_vlan(const std::string& base, std::uint16_t card, std::uint16_t port);

  // Workers: 0, -1 no socket, -3 refused.
  int istate_do_ipv4_ip_restart(std::uint16_t card, std::uint16_t port);
  int istate_do_ipv4_ip_state(std::uint16_t card, std::uint16_t port, std::uint8_t state);
  int istate_do_ipv4_vlan_mode(std::uint16_t card, std::uint16_t port, std::uint8_t mode);

  // Acts (card, port, third index, value).
  int istate_act_ip_restart(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_ip_state(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_vlan_mode(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_vlan_del(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_vlan_state(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_nonfixed_vlan_del(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id, const void* value);
  int istate_act_nonfixed_vlan_state(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id, const void* value);
  int istate_act_nonfixed_vlan_add_route(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                         const void* value);
  int istate_act_nonfixed_vlan_del_route(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                         const void* value);

 private:
  plat::UniqueFd open_socket();
  bool service_vlan_guard(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id);
  void plain_fallback(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id);
  void bonded_restart(std::uint16_t card);
  void remove_vlans(const std::string& base, std::uint16_t card, std::uint16_t port, bool log);
  void add_sub_iface(const std::string& base, std::uint16_t vlan_id, bool recreate);
  template <class T>
  void store(std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row, T value);

  Database& db_;
  Ipv4PortEnv env_;
};

// Binds the acts in the database (rows 1009, 1011, 1014, 1015, 1059, 1137, 1138, 1144, 1145);
// -1 when a name was not found, else 0. The control must outlive the database's use of them.
int register_ipv4_port_actions(Database& db, Ipv4PortControl& control);

}  // namespace paramdb
