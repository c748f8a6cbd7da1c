// Actions of the rows that are events for the running protocol daemons rather than settings they
// keep: "Time Valid" (1119) tells each packet port's PTP grandmaster or NTP server whether the
// card's time may be served as valid. Bound by name by register_daemon_event_actions().
//
// Results as every action: 0 done, -1 when a daemon call failed (the row is then not stored).
#pragma once

#include <cstdint>

#include "paramdb/database.h"

namespace paramdb {

// Time valid (byte 0 or 1): to every port of card index 0 whose IP state is on, by its packet
// service (0 the PTP grandmaster, 2 the NTP server), or once to instance 255 by port 0's service
// when the ports are bonded. Refused while the services settle.
int istate_act_time_valid(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);

// Binds the actions above to their rows; -1 when a row was not found (0 otherwise).
int register_daemon_event_actions(Database& db);

}  // namespace paramdb
