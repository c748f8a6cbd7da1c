// The timing-engine bridge: actions of the 2000-series rows, which set the engine item mirroring
// the row (rte_param_map) through the timing-engine link, and the reads of the live rows, which
// ask the engine. Bound by name by register_engine_bridge().
//
// Every engine call holds the database's engine lock (DaemonState::rcom_mutex); a lock that
// cannot be taken counts as a failed call (-1). Actions get the parameter id as their third
// argument; the engine call gets the first and second index. A negative engine result is
// returned unchanged (the SET is refused), anything else gives 0.
//
// The I/O connectors k = 0, 1 serve as output k or as input k + 3 ("IO Config" [k]: 0 input,
// 1 output). Switching one side on switches the other off, in the engine and in the store.
#pragma once

#include <cstdint>

#include "paramdb/database.h"

namespace paramdb {

// The rows mirrored one to one (2000, 2007-2011, 2014-2023, 2036); the obsolete rows 2001, 2018,
// 2020 and 2022 are only stored.
int istate_act_rte_common(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value);
int istate_act_rte_input_priority(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                                  const void* value);
int istate_act_rte_tod_source(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                              const void* value);
// The satellite receiver's data: the first 12 bytes at value (the caller supplies at least 12,
// zero-filled past the data) to link port 32. Run by the request server as the SET arrives.
int istate_act_gps_rgp_data(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value);
int istate_act_jam_rte(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value);
// Also run by the supervision loop.
int istate_act_rte_refresh_events(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                                  const void* value);
// Sets the engine, then tells the management card's reference daemon; -1 when either failed.
int istate_act_ref_criteria(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value);
// The connector actions, each under one hold of the engine lock.
int istate_act_rte_io_config(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id, const void* value);
int istate_act_rte_input_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                               const void* value);
int istate_act_rte_output_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t id,
                                const void* value);

// Reads: 0 with the text, or the engine's negative result.
// The current PQL of input ind1: from the engine while the input's SSM is on, else the configured
// PQL of input ind1 + 3 without asking the engine.
int istate_read_curr_inp_pql_value(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_out_test(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_rte_adc(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_max_holdover_time(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_rte_card_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_rte_active_input(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// The phase error in the engine's counts times 48.83, or "2147483647" when none is available;
// -1 when the engine does not answer.
int istate_read_rte_phase_error(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);

// The phase error text's number from the engine's raw count: 2147483647 as it came, else the
// count moved one toward zero, times 48.83, truncated and held within 32 bits.
std::int32_t rte_phase_error_value(std::int32_t raw);

// Binds the actions and reads above to their rows; -1 when a row was not found (0 otherwise).
int register_engine_bridge(Database& db);

}  // namespace paramdb
