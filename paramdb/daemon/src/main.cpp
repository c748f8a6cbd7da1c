// paramd: the parameter daemon of the I/O card.
//
//   paramd [-d] [-f]
//
// -d runs in the foreground with traces on standard output, -f in the foreground; otherwise the
// daemon detaches. It never returns once started: the main thread runs the supervision loop for
// the life of the process, beside the request server's threads.
#include "paramdb/archive.h"
#include "paramdb/card_actions.h"
#include "paramdb/daemon_actions.h"
#include "paramdb/daemon_event_actions.h"
#include "paramdb/database.h"
#include "paramdb/engine_bridge.h"
#include "paramdb/env.h"
#include "paramdb/firewall.h"
#include "paramdb/ipv4_ports.h"
#include "paramdb/ipv6_port.h"
#include "paramdb/net_ioctl.h"
#include "paramdb/net_util.h"
#include "paramdb/port_redundancy.h"
#include "paramdb/port_services.h"
#include "paramdb/ptp_actions.h"
#include "paramdb/restore.h"
#include "paramdb/server.h"
#include "paramdb/startup.h"
#include "paramdb/status_reads.h"
#include "paramdb/status_reports.h"
#include "paramdb/supervision.h"
#include "paramdb/upgrade.h"
#include "platform/daemon.h"

namespace {

// The start-up in order, then the supervision loop on the main thread for the life of the process.
int run_paramd(paramdb::Database& db) {
  using namespace paramdb;

  // The row actions of this program's own modules, bound in the database with what each needs;
  // the network-configuration and daemon-action modules bind theirs the same way, and their
  // services into env.ports, when they are linked in.
  (void)register_card_actions(db);
  // The network configuration: the kernel's interface requests and the IPv6 support, loaded once
  // per run; a restore empties the non-fixed VLAN tables through it.
  SystemNetIoctl netio;
  Ipv6Support ipv6;
  // The IPv6 side of the packet ports (its outside calls bound once the port services exist).
  Ipv6Control ipv6_ports(db, Ipv6Env{});
  // The IPv4 side of the packet ports, bound the same way.
  Ipv4PortControl ipv4_ports(db, Ipv4PortEnv{});
  RestoreNetHooks restore_net;
  restore_net.bring_down_all_ipv4_vlan = [&ipv4_ports](int, const char* ifname, int card, int port) {
    return ipv4_ports.istate_bring_down_all_ipv4_vlan(ifname, static_cast<std::uint16_t>(card),
                                                      static_cast<std::uint16_t>(port));
  };
  restore_net.bring_down_all_ipv6_vlan = [&ipv6_ports](int, const char* ifname, int card, int port) {
    return ipv6_ports.istate_bring_down_all_ipv6_vlan(ifname, card, port);
  };
  restore_net.clear_nonfixed_vlan_tables_v4 = [&db] { clear_nonfixed_vlan_tables_v4(db); };
  restore_net.clear_nonfixed_vlan_tables_v6 = [&db] { clear_nonfixed_vlan_tables_v6(db); };
  const RestoreNetHooks net = with_restore_defaults(db, restore_net);
  // The packet ports' protocol daemons: their acts, and the launchers of the start-up.
  PortServiceControl port_services(db, default_port_service_env(netio, ipv6));
  (void)register_port_service_actions(db, port_services);
  ipv6_ports.env() = default_ipv6_env(netio, port_services);
  ipv6_ports.env().bring_down_all_ipv4_vlan = [&ipv4_ports](const std::string& base, int card, int port) {
    return ipv4_ports.istate_bring_down_all_ipv4_vlan(base, static_cast<std::uint16_t>(card),
                                                      static_cast<std::uint16_t>(port));
  };
  (void)register_ipv6_actions(db, ipv6_ports);
  Ipv4PortEnv ipv4_env = default_ipv4_port_env(netio, port_services);
  ipv4_env.ipv6_ip_restart = [&ipv6_ports](std::uint16_t c, std::uint16_t p) {
    return ipv6_ports.istate_do_ipv6_ip_restart(c, p);
  };
  ipv4_env.ipv6_ip_state = [&ipv6_ports](std::uint16_t c, std::uint16_t p, std::uint8_t state) {
    return ipv6_ports.istate_do_ipv6_ip_state(c, p, state);
  };
  ipv4_env.ipv6_vlan_mode = [&ipv6_ports](std::uint16_t c, std::uint16_t p, std::uint8_t mode) {
    return ipv6_ports.istate_do_ipv6_vlan_mode(c, p, mode);
  };
  ipv4_ports.set_env(std::move(ipv4_env));
  (void)register_ipv4_port_actions(db, ipv4_ports);
  // The PTP settings pushed into the running grandmasters.
  (void)register_ptp_actions(db, default_ptp_actions_env(port_services));
  register_restore_actions(db, net);
  // Port redundancy, card redundancy, the bond's active slave, link settings and ping; the card
  // redundancy act saves and restores through the archive; a switch rebuilds the ports with the
  // IPv4 side's shared sequences and the IPv6 side's operations.
  PortRedundancyEnv redundancy_env = default_port_redundancy_env(netio, port_services);
  redundancy_env.save_config = [&db] { save_config(db); };
  redundancy_env.restore_config = [&db, &net](std::uint8_t mode) {
    return istate_act_restore_cfg(db, net, 0, 0, 0, &mode);
  };
  redundancy_env.ipv4_plain_bringup = [&ipv4_ports](const std::string& base, const IpConfigRecord& cfg) {
    ipv4_ports.plain_bringup(base, cfg);
  };
  redundancy_env.ipv4_fixed_vlan_bringup = [&ipv4_ports](const std::string& base, const VlanRecord& row,
                                                         bool recreate) {
    ipv4_ports.fixed_row_bringup(base, row, recreate, true);
  };
  redundancy_env.ipv4_nonfixed_vlan_bringup = [&ipv4_ports](const std::string& base, const DynVlanRecord& row,
                                                            bool recreate) {
    ipv4_ports.nonfixed_row_bringup(base, row, recreate, true);
  };
  redundancy_env.istate_change_ipv6_port_ip = [&ipv6_ports](const std::string& ifname, int card, int port) {
    return ipv6_ports.istate_change_ipv6_port_ip(ifname, card, port);
  };
  redundancy_env.add_ipv6_vlan_iface = [&ipv6_ports](const std::string& base, int row, int card, int port,
                                                     bool& recreate) {
    return ipv6_ports.add_ipv6_vlan_iface(base, row, card, port, recreate);
  };
  redundancy_env.add_ipv6_nonfixed_vlan_iface = [&ipv6_ports](const std::string& base, int row, int card, int port,
                                                              bool& recreate) {
    return ipv6_ports.add_ipv6_nonfixed_vlan_iface(base, row, card, port, recreate);
  };
  redundancy_env.enable_ipv6_vlan_loop = [&ipv6_ports] { ipv6_ports.enable_ipv6_vlan_loop(); };
  PortRedundancy port_redundancy(db, redundancy_env);
  (void)register_port_redundancy_actions(db, port_redundancy);
  (void)register_upgrade_actions(db);
  (void)register_status_reads(db);
  // The status reports: their rotating digits live as long as the process.
  StatusReports status_reports;
  status_reports.net = &netio;
  (void)register_status_reports(db, status_reports);
  (void)register_daemon_event_actions(db);
  (void)register_daemon_actions(db);
  (void)register_engine_bridge(db);

  // The outside world of the start-up, the request server (which keeps a copy of its part) and
  // the supervision loop; this frame lasts as long as the process.
  ParamdEnv env;
  env.ports.check_sfp_type = check_sfp_type;
  env.ports.istate_check_curr_link_speed = [](int port, std::uint32_t* speed) {
    return istate_check_curr_link_speed(static_cast<std::uint16_t>(port), speed);
  };
  env.ports.get_iface_link_state = get_iface_link_state;
  env.ports.apply_firewall_rules = apply_firewall_rules;
  env.ports.load_ipv6_support = [&ipv6](int ask) { (void)ipv6.load_ipv6_support(ask); };
  env.ports.send_gratuitous_arp = [&netio](const char* fragment) { (void)send_gratuitous_arp(netio, fragment); };
  env.ports.is_extended_mode = [&port_services] { return port_services.is_extended_mode(); };
  env.ports.is_tod_daemon_running = [&port_services] { return port_services.is_tod_daemon_running(); };
  env.ports.start_port_service = [&port_services](int port) {
    port_services.start_port_service(port);
    return 0;
  };
  env.ports.start_synce_restart_thread = [&port_services] { port_services.start_synce_restart_thread(); };
  env.server.reboot_config_writer = [&db] {
    save_config(db);
    return 0;
  };

  ParamServer server(db);
  StartupHooks startup;
  startup.init_config = [&db] { init_config(db); };
  startup.start_server = [&env, &server] {
    ParamServerOptions options;
    options.env = env.server;
    switch (server.start(options)) {
      case ServerStart::kStarted:
        return -1;
      case ServerStart::kThreadFailed:
        return 0;
      default:
        return 1;
    }
  };
  const int status = run_startup(db, env, startup);
  if (status >= 0) {
    return status;
  }

  SupervisionHooks loop;
  loop.save_countdown_step = [&db] { return config_save_countdown_step(db); };
  loop.pull_config = [&db, &net] {
    const std::uint8_t mode = kRestoreFromPeer;
    return istate_act_restore_cfg2(db, net, 0, 0, 0, &mode);
  };
  Supervisor supervisor(db, env, loop);
  supervisor.run();
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's database: the command line sets its debug and foreground flags, and every module
  // of the process works on it.
  paramdb::Database db;
  return plat::run_daemon(paramdb::paramd_daemon_spec(db), argc, argv, [&db](plat::Daemon&) { return run_paramd(db); });
}
