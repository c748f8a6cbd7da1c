// The start of the redundancy daemon that its tests drive: the status block's initial values,
// the configuration read and the five threads.
#pragma once

#include <cstdint>

#include "platform/daemon.h"
#include "redundancy/hsbd.h"

namespace hsbd {

// Own and peer slot from the status word, and the block's initial values (a restarted daemon
// starts every counter again at 0).
void initialise_block(Hsbd& h, std::uint32_t status);
// Redundancy, then with its card index bonding, the ports' IP service and packet services.
void read_start_config(Hsbd& h);
// Start-up from the block onwards: slots, initial values, configuration, event 67 cleared for
// instances 1 to 3, then the monitor, state machine, heartbeat, server and PTP transfer threads. False when a
// thread could not be started.
bool start_hsbd(plat::Daemon& d, Hsbd& h);

}  // namespace hsbd
