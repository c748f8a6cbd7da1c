// What the daemon's start-up and supervision loop call outside the parameter database core.
//
// Two tables of functions:
//
// - PortServices: the interface-configuration and daemon-action services (packet ports,
//   firewall, IPv6 support, port services, SFP type and link speed). Their modules bind their
//   functions (with the daemon's objects they work on) at start-up, before the loop runs; until one is bound its entry
//   answers "not supported" (-2) or does nothing. The link state of an interface has a working default: the kernel's
//   carrier flag of the interface ("/sys/class/net/<name>/carrier"), so that the inter-card links are watched whatever
//   is linked in.
//
// - DaemonIo: the client-library calls (PTP, NTP, SyncE and DTI pushes, timing-engine reads and
//   writes, card-link forwards, alarms, the time-of-day daemon's timescale choice). The entries
//   are the libraries' own functions; tests replace single entries to see or steer the calls.
//
// Both are members of paramd's environment (paramdb/env.h), which main builds and passes in;
// they are written only before the daemon's threads run (or by a test between passes) and read
// without a lock afterwards.
#pragma once

#include <cstdint>
#include <functional>

namespace paramdb {

inline constexpr int kServiceNotSupported = -2;

struct PortServices {
  // 1 link up, 0 down, negative when the state cannot be read.
  std::function<int(const char* ifname)> get_iface_link_state;
  // Packet Service Extended Mode, 0 or 1, and the hook called when it changes.
  std::function<int()> is_extended_mode;
  std::function<void(int mode)> on_extended_mode_change;
  // IPv4 (0) or IPv6 (1) firewall rules; the result is not used by the start-up.
  std::function<int(int ipv6)> apply_firewall_rules;
  // The first call with a non-zero flag loads IPv6 support; later calls do nothing.
  std::function<void(int ask)> load_ipv6_support;
  // Non-zero when the time-of-day daemon runs.
  std::function<int()> is_tod_daemon_running;
  // Starts the port's packet service in a worker thread and returns at once.
  std::function<int(int port)> start_port_service;
  // Restarts the SyncE daemon in a worker thread and returns at once.
  std::function<void()> start_synce_restart_thread;
  // One gratuitous ARP from every interface whose name contains the fragment.
  std::function<void(const char* fragment)> send_gratuitous_arp;
  // SFP type of port 0 or 1 (0, 1 or 2): 0, or -1.
  std::function<int(int port, std::uint32_t* type)> check_sfp_type;
  // Link speed code of port 0 or 1 (0 other, 1 100 Mbit/s, 2 1000 Mbit/s): 0, or -1.
  std::function<int(int port, std::uint32_t* speed)> istate_check_curr_link_speed;
};

// Every entry at its default, until main binds a module's function.
PortServices default_port_services();
// The default link-state reader: "/sys/class/net/<ifname>/carrier" below the card root.
int carrier_link_state(const char* ifname);

struct DaemonIo {
  // PTP daemon of instance 2, 3 or 255.
  int (*ptp_system_mode)(std::uint16_t instance, std::uint32_t mode);
  int (*ptp_time_source)(std::uint16_t instance, std::uint32_t source);
  int (*ptp_pql)(std::uint16_t instance, std::uint8_t pql);
  int (*ptp_time_questionable)(std::uint16_t instance, std::uint8_t questionable);
  int (*ptp_port_redundancy)(std::uint16_t instance, std::uint16_t port);
  int (*ptp_link_speed)(std::uint16_t instance, std::uint32_t speed);
  // NTP daemon of instance 2, 3 or 255.
  int (*ntp_system_mode)(std::uint16_t instance, std::uint32_t mode);
  int (*ntp_time_source)(std::uint16_t instance, std::uint32_t source);
  int (*ntp_request_limit)(std::uint16_t instance, std::uint32_t limit);
  int (*ntp_active_port)(std::uint16_t instance, std::uint16_t port);
  // SyncE daemon.
  int (*se_system_mode)(std::uint32_t mode);
  int (*se_time_source)(std::uint32_t source);
  int (*se_pql)(std::uint8_t pql);
  int (*se_sfp_type)(std::uint16_t port, std::uint32_t type);
  // DTI daemon.
  int (*dti_loop_status)(int state);
  // Timing engine (through its link daemon).
  int (*rte_get)(std::int16_t id, std::int16_t index1, std::int16_t index2, std::uint32_t* value);
  int (*rte_set)(std::int16_t id, std::int16_t index1, std::int16_t index2, std::uint32_t value);
  // Card link.
  int (*forward_ack)(std::uint8_t card_id, std::uint8_t daemon_id, const void* payload, int length,
                     std::uint8_t* result);
  // Alarms: 0 when the raise or clear was reported.
  int (*send_event)(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value);
  // Time-of-day daemon: choose the PTP timescale.
  int (*clk_auto_timescale)(std::uint8_t flag);
};

// The client libraries' own functions.
DaemonIo default_daemon_io();

}  // namespace paramdb
