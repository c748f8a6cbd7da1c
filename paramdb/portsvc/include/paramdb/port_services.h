// The protocol daemon of each packet port: which build runs, how it is stopped, cleared and
// started, the packet-service act and the start-up launch, the SyncE restart, and the packet
// service extended mode.
//
// Each port (instance 0 = eth2, 1 = eth3) runs one protocol daemon, started and stopped only
// through the system's service command ("service start ucgm60", "service stop ntp1"); a daemon
// instance is found by its process name (pidof, whose output is read through a pipe, so the two
// ports' workers probing at once never read each other's answer) and killed with pkill -9. The
// stop and start sequences run in detached worker threads (the database's WorkerThreads).
//
// paramd's main creates one PortServiceControl with the database and its environment, registers
// its actions and binds its launchers into the port services of the start-up and supervision
// loop. Tests build their own with a recording NetIoctl, the recording command runner, a virtual
// clock and their own redundancy-daemon calls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "paramdb/database.h"
#include "paramdb/firewall.h"
#include "paramdb/net_ioctl.h"

namespace paramdb {

// A protocol daemon build: its service word and its program (the process name without the
// instance digit). kDaemonBuilds is in probe order.
struct DaemonBuild {
  const char* service;
  const char* program;
};
inline constexpr std::array<DaemonBuild, 10> kDaemonBuilds = {{{"ptp", "gmbase"},
                                                               {"ucgm4", "ucgm4"},
                                                               {"ucgm6", "ucgm6"},
                                                               {"refl4", "refl4"},
                                                               {"refl6", "refl6"},
                                                               {"tsmon4", "tsmon4"},
                                                               {"tsmonl2", "tsmonl2"},
                                                               {"tsmon6", "tsmon6"},
                                                               {"ntp", "ntpsrv4"},
                                                               {"ntpsrv6", "ntpsrv6"}}};

// Packet services (1075).
enum PacketService : std::uint8_t { kPtpGrandmaster = 0, kPtpProbe = 1, kNtpServer = 2, kNtpProbe = 3 };

// The build a start routine chooses, from the port's card-0 rows.
const char* choose_ptp_service(std::uint8_t profile, std::uint32_t max_clients, bool ipv6);
const char* choose_probe_service(std::uint8_t probe_profile, bool ipv6);
const char* choose_ntp_service(bool ipv6);

// What the port services need from outside.
struct PortServiceEnv {
  // The redundancy daemon: a port's PTP daemon runs (1) or not, a port's packet service.
  std::function<int(int port, int up)> hsbd_ptp_up;
  std::function<int(int port, int service)> hsbd_packet_service;
  // The NTP server of instance 2 or 3: its request limit.
  std::function<int(std::uint16_t instance, std::uint32_t limit)> ntp_request_limit;
  // The driver's class of service (KORVSIOCSCPT).
  NetIoctl* net = nullptr;
  // The IPv6 support of the firewall module.
  Ipv6Support* ipv6 = nullptr;
};
// The client libraries' calls (korv_hsbd, korv_ntp), with the given NetIoctl and IPv6 support.
PortServiceEnv default_port_service_env(NetIoctl& net, Ipv6Support& ipv6);

class PortServiceControl {
 public:
  // The worker sequences, by service and kind.
  enum class Worker {
    kPtpStop,
    kPtpStart,
    kPtpRestart,
    kProbeStop,
    kProbeStart,
    kProbeRestart,
    kNtpStop,
    kNtpStart,
    kNtpRestart
  };

  PortServiceControl(Database& db, PortServiceEnv env);

  Database& db() { return db_; }

  // Process probes and kills of one instance; the time-of-day daemon's presence.
  int probe_daemon_instance(const char* program, int instance);  // bytes pidof printed: 0 = none
  int kill_daemon_instance(const char* program, int instance);   // 0 or -1
  int is_tod_daemon_running();

  // Stop every service of the instance (then 1 s); 0 when the last stop succeeded, else -1.
  int stop_port_services(int instance);
  // Clearance, build choice and up to 5 start attempts; 0 when the last attempt succeeded, -1.
  int start_ptp_daemon(int instance);
  int start_probe_daemon(int instance);
  int start_ntp_daemon(int instance);

  // A worker's sequence in the calling thread, or in a detached worker thread named by the worker
  // and the instance ("ptp_start_thread 0"); false when it could not be created.
  void run_worker(Worker w, int instance);
  bool start_worker(Worker w, int instance);
  static const char* worker_name(Worker w);
  static Worker stop_worker_of(std::uint8_t service);
  static Worker start_worker_of(std::uint8_t service);
  static Worker restart_worker_of(std::uint8_t service);

  // Client limits and the ceiling of "PTP Max Number Clients" (500 until the first step).
  int update_ptp_client_limits(int card, bool both_ptp, bool bonded);
  std::uint32_t ptp_client_ceiling() const { return ptp_client_ceiling_.load(); }
  // The PTP max-clients action's ceiling for the packet service extended mode; answers the previous.
  std::uint32_t set_ptp_client_ceiling(std::uint32_t ceiling) { return ptp_client_ceiling_.exchange(ceiling); }

  // Restart of a port's service after a setting it reads at its start changed: 0 after 8 s, or -1
  // when the worker could not be created.
  int istate_do_srvr_restart(std::uint16_t card, std::uint16_t port);

  int get_port_ip_version(int port);
  int is_extended_mode();
  void coerce_extended_mode_service(std::uint16_t card, std::uint16_t port);
  void reset_ipv6_ptp_profile(std::uint16_t card, std::uint16_t port);

  // Acts.
  int istate_act_packet_service(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_ptp_probe_restart(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_ptp_probe_flow_ctrl(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_ntp_probe_flow_ctrl(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_ntp_vlan_id(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_extended_mode(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);

  // Launchers (the supervision thread): about 8 s each with the services-settling flag raised, or
  // at once for a disabled port.
  void start_port_service(int port);
  void switch_port_to_ptp(int port);
  void switch_port_to_ntp(int port);

  // The probe services' loopback switches; 0 when the last write succeeded, else -1.
  int apply_loopback_sysctl(std::uint8_t service0, std::uint8_t service1);
  void apply_vlan_loopback_sysctl();
  void start_synce_restart_thread();
  void request_ntp_limit_update();
  void enforce_extended_mode_ports(int flag);
  void clear_nonfixed_ipv6_vlan_rows(std::uint16_t card, std::uint16_t port);
  int is_ipv6_support_loaded();

 private:
  int start_daemon(int instance, const char* routine, const std::function<const char*()>& choose);
  void clearance(int instance, const char* still_alive);
  bool card_acts(std::uint16_t card);
  bool driver_class(std::uint16_t port, std::uint8_t service);
  void launch(int port, const std::function<void()>& workers);

  Database& db_;
  PortServiceEnv env_;
  std::atomic<std::uint32_t> ptp_client_ceiling_{500};
};

// Binds the acts in the database (rows 1075, 1076, 1093, 1129, 1140, 1151); -1 when a name was not
// found, else 0. The control must outlive the database's use of them.
int register_port_service_actions(Database& db, PortServiceControl& control);

}  // namespace paramdb
