/*
 * Fills an Ipv6Env with the outside calls the IPv6 configuration needs, taken from the given
 * objects and from free functions.
 */
#include "korv_hmon.h"
#include "korv_hsbd.h"
#include "paramdb/ipv6_port.h"
#include "paramdb/port_services.h"

namespace paramdb {

Ipv6Env default_ipv6_env(NetIoctl& net, PortServiceControl& services) {
  Ipv6Env env;
  // The env keeps a pointer to net and references to services, so both must outlive it and its
  // copies.
  env.net = &net;
  env.hmon_eth_in_config = hmon_eth_in_config;
  env.hmon_set_eth_state = hmon_set_eth_state;
  env.hsbd_set_interface = hsbd_set_interface;
  env.srvr_restart = [&services](std::uint16_t card, std::uint16_t port) {
    return services.istate_do_srvr_restart(card, port);
  };
  env.enforce_extended_mode_ports = [&services](int flag) { services.enforce_extended_mode_ports(flag); };
  env.clear_nonfixed_ipv6_vlan_rows = [&services](std::uint16_t card, std::uint16_t port) {
    services.clear_nonfixed_ipv6_vlan_rows(card, port);
  };
  env.reset_ipv6_ptp_profile = [&services](std::uint16_t card, std::uint16_t port) {
    services.reset_ipv6_ptp_profile(card, port);
  };
  // open_socket and bring_down_all_ipv4_vlan are left as Ipv6Env initialises them.
  return env;
}

}  // namespace paramdb
