// Actions of the rows that carry a setting into the NTP server of a packet port, the SyncE daemon
// or the DTI daemon: NTP state, DSCP, TTL and load threshold, the SSM option (SyncE and the PTP
// grandmasters), the SyncE ESMC and QL settings of a port, and the DTI links' root priority and
// output state. Bound by name by register_daemon_actions().
//
// The card's guards come first: a row of the other card (card index other than the effective
// one) or a SET during a configuration restore is only stored (0). A port is addressed by its
// API port number: 255 while the card's ports are bonded, else the port index + 2.
//
// Results as every action: 0 done or nothing to do, -1 when a daemon call failed (the row is then
// not stored); the DTI actions return the DTI library's result.
#pragma once

#include <cstdint>

#include "paramdb/database.h"

namespace paramdb {

// NTP server of the port (card ind1, port ind2), only while the port runs the NTP server (packet
// service 2); a bonded card is configured through port index 0.
int istate_act_ntp_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
// DSCP 0-63, sent shifted into the type-of-service byte; only stored while "NTP DSCP State" is 0.
int istate_act_ntp_dscp(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
// DSCP state: the stored DSCP shifted when it goes on, 0 when it goes off.
int istate_act_ntp_dscp_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                              const void* value);
int istate_act_ntp_ttl(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
// Not sent while the start-up configuration load runs.
int istate_act_ntp_load_threshold(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                  const void* value);

// SSM option (1 or 2): to the SyncE daemon, then to the PTP grandmaster of every port of card
// index 0 that is up (instance 255 once when bonded). Every call is made; -1 when any failed.
int istate_act_ssm_option(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);

// SyncE settings of a port (whatever its packet service).
int istate_act_synce_esmc_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                const void* value);
int istate_act_synce_ql_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                              const void* value);
int istate_act_synce_out_ql_mode(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                 const void* value);

// DTI link ind1, without guards: the DTI library's result (0, or -1).
int istate_act_dti_root_priority(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                 const void* value);
int istate_act_dti_output_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                const void* value);

// The active reference card is only kept: 0 for every value.
int istate_act_active_ref_card(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                               const void* value);

// Binds the actions above to their rows; -1 when a row was not found (0 otherwise).
int register_daemon_actions(Database& db);

}  // namespace paramdb
