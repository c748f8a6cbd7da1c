// The row actions that carry PTP settings of a packet port into its running grandmaster (through
// libkorv_ptp), or restart the port's service for the settings the daemon reads only at its start:
// the PTP parameters with the profile presets, the node management requests (acceptable masters,
// node upgrade and reboot, client disconnect), the clock-quality override with its report, the
// message-rate limits, the multicast intervals and the static unicast nodes.
//
// Each action applies the guards of daemon_action_guards.h that its row needs and returns as every
// action: 0 done (or nothing to do on this card), -1 a daemon call failed or a precondition of it
// is missing, -2 not supported, -3 not allowed now, -6 refused in packet-service extended mode.
#pragma once

#include <cstdint>
#include <functional>

#include "paramdb/database.h"

namespace paramdb {

class PortServiceControl;

// What the PTP actions need besides the grandmaster's client library.
struct PtpActionsEnv {
  // Restarts the port's service (about 8 s); the actions ignore its result.
  std::function<int(std::uint16_t card, std::uint16_t port)> srvr_restart;
  // Sets the ceiling of "PTP Max Number Clients"; answers the previous one.
  std::function<std::uint32_t(std::uint32_t ceiling)> set_client_ceiling;
  // The IP version (0 IPv4, 1 IPv6) of the port in card index 0's row.
  std::function<int(int port)> port_ip_version;
  // "Packet Service Extended Mode" is on (1).
  std::function<int()> extended_mode;
  // The time-of-day daemon chooses the timescale itself (1) or not (0); 0 when told.
  std::function<int(std::uint8_t flag)> auto_timescale;
  // The alarm library's send_event.
  std::function<int(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value)> send_event;
};

// The card's own: the port services' restart, ceiling, IP version and extended mode, the
// time-of-day client library and the alarm library.
PtpActionsEnv default_ptp_actions_env(PortServiceControl& ports);

// Binds every PTP action and the override report's read to their rows; -1 when a name was not
// found in the descriptor table (0 otherwise). The environment is kept as long as the bindings.
int register_ptp_actions(Database& db, PtpActionsEnv env);

}  // namespace paramdb
