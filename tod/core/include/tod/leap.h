// The exchange with the management card's clock daemon and the pending leap second: the
// requests to the management card, the sync window, the rules that take a leap correction or a
// forwarded GPS-UTC offset (service thread), and the leap steps the main loop runs at every
// pulse.
#pragma once

#include <cstdint>

#include "tod/todd.h"

namespace tod {

// The messages to the management card; 0, or -1 when the card-communication daemon refused.
int send_imc_sync_request(Todd& t);
int send_imc_update_request(Todd& t);

// Command 101: the management card opens the sync window.
void open_sync_window(Todd& t);
// Main-loop step 6: the window's countdown, closed at 0.
void sync_window_step(Todd& t);
// Main-loop step 11: an update-configuration request every 10 passes until command 104.
void update_config_step(Todd& t);
// Command 104.
void update_config_done(Todd& t);

// Correction rule of commands 8 and 102: pending -1, 0 or +1 at the GPS second `leap_gps`,
// from a sender whose idea of the source is `source`. True when the correction was taken.
bool take_leap_correction(Todd& t, std::int8_t pending, std::uint8_t source, std::uint32_t leap_gps);
// Forwarding rule of command 105.
void forward_leap_sec(Todd& t, std::uint8_t offset, std::uint8_t valid);

// Main-loop step 4: the leap steps L1 to L5.
void leap_steps(Todd& t);

// The leap calls, for instances 2, 3 and 255 in this order.
void ntp_leap_all(Todd& t, std::int32_t pending);
void ptp_leap_all(Todd& t, std::int32_t pending);
void ptp_leap_second_all(Todd& t, std::int8_t pending);  // TAI-UTC and leap_valid of now

// Command 1's end: every leap announcement dropped, and the protocol daemons told.
void drop_leap_announcements(Todd& t);

}  // namespace tod
