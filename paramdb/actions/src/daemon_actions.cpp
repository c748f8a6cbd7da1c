/*
 * Carries the value byte of a SET into the NTP, PTP, SyncE or DTI library and turns the library's
 * answer into the action's result. The NTP actions share one path: ntp_server_acts() decides
 * whether a call is made, the byte is adapted where needed, and ntp_call() adds the port number
 * and maps the result. The SyncE port actions hand guard, addressing and call to
 * synce_port_call(), while the SSM option works through two daemons itself. Nothing is kept here
 * between calls; settings an action depends on are read from the database each time.
 */
#include "paramdb/daemon_actions.h"

#include "korv_dti.h"
#include "korv_ntp.h"
#include "korv_ptp.h"
#include "korv_se.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/db_bindings.h"
#include "paramdb/descriptor.h"
#include "platform/log.h"

namespace paramdb {

namespace {

// These two rows feed one daemon setting, the type-of-service byte, so the action of each reads
// the other's stored row.
constexpr std::uint16_t kNtpDscpId = 1121;
constexpr std::uint16_t kNtpDscpStateId = 1122;

using NtpSetFn = int (*)(std::uint16_t, std::uint8_t);
using SyncESetFn = int (*)(std::uint16_t, std::uint8_t);

// A row that is not found reads as 0: a missing DSCP state counts as off, a missing DSCP as 0.
std::uint8_t byte_row(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2) {
  const std::uint8_t* v = param_element_as<std::uint8_t>(db, id, ind1, ind2);
  return v != nullptr ? *v : 0;
}

// Needs a non-null value with at least one byte; only the first is used.
std::uint8_t byte_value(const void* value) { return *static_cast<const std::uint8_t*>(value); }

// The card acts on the row and no restore reloads the rows.
bool card_acts(Database& db, std::uint16_t card) { return action_card_acts(db, card) && !action_restore_running(db); }

// Any result other than 0 is a failure here, a positive one too; synce_port_call() fails only on
// negative results.
int ntp_call(Database& db, std::uint16_t card, std::uint16_t port, NtpSetFn call, std::uint8_t byte) {
  return call(api_port_number(db, card, port), byte) == 0 ? 0 : -1;
}

// The NTP server of the port is the one to tell.
bool ntp_server_acts(Database& db, std::uint16_t card, std::uint16_t port) {
  return standard_guards_pass(db, card, port, kServiceNtpServer);
}

// The DSCP in the upper six bits of the type-of-service byte.
std::uint8_t tos_byte(unsigned dscp) { return static_cast<std::uint8_t>((dscp * 4) & 252); }

// The port's packet service is not checked. log_bonded affects only the debug line, not the
// instance that is addressed.
int synce_port_call(Database& db, std::uint16_t card, std::uint16_t port, const char* name, bool log_bonded,
                    SyncESetFn call, std::uint8_t byte) {
  if (!card_acts(db, card)) {
    return 0;
  }
  // Port 0 becomes instance 2 and port 1 instance 3, unless bonding replaces it below.
  std::uint16_t instance = static_cast<std::uint16_t>(port + 2);
  if (card_ports_bonded(db, card)) {
    if (log_bonded) {
      plat::log_msg(plat::kLogLocal4Debug, "%s: redundant port..   setting port to 255", name);
    }
    instance = kApiPortBonded;
  }
  if (call(instance, byte) < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: exit with -1", name);
    return -1;
  }
  return 0;
}

}  // namespace

int istate_act_ntp_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, const void* value) {
  if (!ntp_server_acts(db, ind1, ind2)) {
    return 0;
  }
  return ntp_call(db, ind1, ind2, NTP_enablePort, byte_value(value));
}

int istate_act_ntp_dscp(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, const void* value) {
  // A DSCP held back here reaches the daemon later, when istate_act_ntp_dscp_state() reads it from
  // the store.
  if (!ntp_server_acts(db, ind1, ind2) || byte_row(db, kNtpDscpStateId, ind1, ind2) == 0) {
    return 0;
  }
  // DSCP 46 is sent as 46 * 4 = 184; the mask with 252 keeps the two low bits clear.
  return ntp_call(db, ind1, ind2, NTP_setDiffServCodePoint, tos_byte(byte_value(value)));
}

int istate_act_ntp_dscp_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, const void* value) {
  if (!ntp_server_acts(db, ind1, ind2)) {
    return 0;
  }
  // The new state comes from value, the DSCP from its stored row: with 46 stored, state 1 sends
  // 184 and state 0 sends 0.
  const std::uint8_t tos = byte_value(value) != 0 ? tos_byte(byte_row(db, kNtpDscpId, ind1, ind2)) : 0;
  return ntp_call(db, ind1, ind2, NTP_setDiffServCodePoint, tos);
}

int istate_act_ntp_ttl(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, const void* value) {
  if (!ntp_server_acts(db, ind1, ind2)) {
    return 0;
  }
  return ntp_call(db, ind1, ind2, NTP_setTTLValue, byte_value(value));
}

int istate_act_ntp_load_threshold(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                  const void* value) {
  if (!ntp_server_acts(db, ind1, ind2) || db.state.startup_loading.load() != 0) {
    return 0;
  }
  return ntp_call(db, ind1, ind2, NTP_setLoadAlarmThreashold, byte_value(value));
}

int istate_act_ssm_option(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  // A per-card row: the card index is 0.
  if (!card_acts(db, 0)) {
    return 0;
  }
  const std::uint8_t option = byte_value(value);
  bool ok = true;
  // A failure is only remembered, so the grandmasters still get the option.
  if (const int r = SyncE_setSSMOption(option); r != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "SyncE_setSSMOption, failed (%d)", r);
    ok = false;
  }
  if (!card_ports_bonded(db, 0)) {
    for (std::uint16_t port = 0; port < 2; ++port) {
      // A port that is down or runs another service is skipped and does not count as failed.
      if (port_ip_up(db, 0, port) && port_packet_service(db, 0, port) == kServicePtpGrandmaster) {
        // The call stands left of "&& ok" on purpose: the other way round, an earlier failure
        // would short-circuit it and leave this port untold.
        ok = PTP_armSSMOptionEvent(static_cast<std::uint16_t>(port + 2), option) == 0 && ok;
      }
    }
  } else if (port_packet_service(db, 0, 0) == kServicePtpGrandmaster) {
    // Port 0's service decides for the bonded pair, and the IP state is not consulted.
    ok = PTP_armSSMOptionEvent(kApiPortBonded, option) == 0 && ok;
  }
  return ok ? 0 : -1;
}

int istate_act_synce_esmc_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                const void* value) {
  return synce_port_call(db, ind1, ind2, "istate_act_synce_esmc_state", true, SyncE_enablePortESMC, byte_value(value));
}

int istate_act_synce_ql_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, const void* value) {
  return synce_port_call(db, ind1, ind2, "istate_act_synce_ql_state", true, SyncE_setQLState, byte_value(value));
}

int istate_act_synce_out_ql_mode(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                 const void* value) {
  return synce_port_call(db, ind1, ind2, "istate_act_synce_out_ql_mode", false, SyncE_setQLMode, byte_value(value));
}

int istate_act_dti_root_priority(Database&, std::uint16_t ind1, std::uint16_t, std::uint16_t, const void* value) {
  return dti_set_root_priority(ind1, byte_value(value));
}

int istate_act_dti_output_state(Database&, std::uint16_t ind1, std::uint16_t, std::uint16_t, const void* value) {
  return dti_set_output_state(ind1, byte_value(value));
}

int istate_act_active_ref_card(Database&, std::uint16_t, std::uint16_t, std::uint16_t, const void*) { return 0; }

int register_daemon_actions(Database& db) {
  // Each string has to match the action name its descriptor row carries; a new action needs an
  // entry here to be bound.
  static constexpr DbActBinding kBindings[] = {
      {"istate_act_ntp_state", istate_act_ntp_state},
      {"istate_act_ntp_dscp", istate_act_ntp_dscp},
      {"istate_act_ntp_dscp_state", istate_act_ntp_dscp_state},
      {"istate_act_ntp_ttl", istate_act_ntp_ttl},
      {"istate_act_ntp_load_threshold", istate_act_ntp_load_threshold},
      {"istate_act_ssm_option", istate_act_ssm_option},
      {"istate_act_synce_esmc_state", istate_act_synce_esmc_state},
      {"istate_act_synce_ql_state", istate_act_synce_ql_state},
      {"istate_act_synce_out_ql_mode", istate_act_synce_out_ql_mode},
      {"istate_act_dti_root_priority", istate_act_dti_root_priority},
      {"istate_act_dti_output_state", istate_act_dti_output_state},
      {"istate_act_active_ref_card", istate_act_active_ref_card},
  };
  return register_db_actions(db, kBindings);
}

}  // namespace paramdb
