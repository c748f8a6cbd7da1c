/*
 * Passes a time-valid flag on to the PTP or NTP daemon serving each packet port. The action picks
 * its targets from the bonding, IP state and packet service in the database, and the helper turns
 * a service into the matching client call.
 */
#include "paramdb/daemon_event_actions.h"

#include "korv_ntp.h"
#include "korv_ptp.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/descriptor.h"
#include "platform/log.h"

namespace paramdb {

namespace {

// The time-valid event to the daemon of a packet service: false when its call failed.
bool time_valid_to(std::uint8_t service, std::uint16_t instance, std::uint8_t valid) {
  if (service == kServicePtpGrandmaster) {
    return PTP_armTimeValidEvent(instance, valid) == 0;
  }
  if (service == kServiceNtpServer) {
    return NTP_setTimeValid(instance, valid) == 0;
  }
  // A service without a daemon here counts as success, so it cannot fail the action.
  return true;
}

}  // namespace

int istate_act_time_valid(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  if (db.state.services_settling.load()) {
    return -1;
  }
  const std::uint8_t valid = *static_cast<const std::uint8_t*>(value);
  bool ok = true;
  if (!card_ports_bonded(db, 0)) {
    // Both ports are always tried.
    for (std::uint16_t port = 0; port < 2; ++port) {
      if (port_ip_up(db, 0, port)) {
        // The call stands left of && so that a failure on port 0 cannot skip port 1. Ports 0 and 1
        // become instances 2 and 3.
        ok = time_valid_to(port_packet_service(db, 0, port), static_cast<std::uint16_t>(port + 2), valid) && ok;
      }
    }
  } else {
    ok = time_valid_to(port_packet_service(db, 0, 0), kApiPortBonded, valid);
  }
  if (!ok) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_time_valid: PTP/NTP call failed");
    return -1;
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_time_valid: PTP/NTP call succeeded");
  return 0;
}

int register_daemon_event_actions(Database& db) {
  return register_db_action(db, "istate_act_time_valid", istate_act_time_valid) == 0 ? -1 : 0;
}

}  // namespace paramdb
