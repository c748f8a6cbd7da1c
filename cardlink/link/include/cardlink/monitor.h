// The link monitors. The server end of a link sends a keep-alive each tick and judges the link by
// the replies; the client end judges it by the keep-alives that arrive and pings the far end as a
// second test. Both set the link up or down, raise and clear alarm 0 and re-create the channel
// when the link is lost or the IP set has changed; an I/O card's client end steps through the IP
// sets while the far end is silent and locks onto the set the far end announces.
//
// A tick is about a second; every limit here counts ticks.
#pragma once

#include "cardlink/context.h"

namespace cardlink {

inline constexpr int kHoldOffTicks = 10;
inline constexpr int kRestartBudget = 2;
inline constexpr int kPingFailuresBeforeStep = 3;
inline constexpr int kTicksPerPresenceRead = 12;
inline constexpr int kStartupAlarmClearTicks = 8;

int server_channel_monitor(CardLink& cl, int channel, int role);
int client_channel_monitor(CardLink& cl, int channel, int role);
void start_ip_lock(CardLink& cl, bool lost);

// The IP set after the current one: 0 to 1, 1 to 2, 2 (or above) to 0; counted on the channel.
void step_ip_set(CardLink& cl, int channel);

// The presence read of an I/O card (FPGA status word and eth1's link) or the build's own source:
// 0 with the flags filled, -1 when the FPGA device cannot be opened. With the card name "IMC"
// nothing is read and the flags keep their values.
int ccom_read_card_presence(CardLink& cl, Presence& p);
// The card's role from its name and the FPGA status word; card_id when the device is missing.
int ccom_read_card_id(CardLink& cl, int card_id);

// The monitor thread's tick (without its closing 1 s pause). tick_count runs 0 to 11; ticks counts
// every tick since start.
void monitor_tick(CardLink& cl, int& tick_count, long ticks);

}  // namespace cardlink
