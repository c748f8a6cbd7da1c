// The daemon's start after its options, its one-second main loop paced by the FPGA's pulse and
// its monitor thread.
#pragma once

#include "platform/daemon.h"
#include "tod/todd.h"

namespace tod {

// Start-up steps 4 to 6: the configuration, the Linux time at the floor, the FPGA's offset and
// leap indicators.
void todd_prepare(Todd& t);
// Start-up steps 8 to 11, after the threads: event 3 cleared, the wait for the monitor, the
// synchronisation with the management card (or the start alone), the timescale, the pulse.
void todd_settle(Todd& t);
// Starting the time alone: active card, no management card.
void start_time_alone(Todd& t);

// One pass of the main loop (steps 1 to 13), from the wait for the pulse on.
void main_pass(Todd& t);
// One pass of the monitor thread, after its 1 s sleep.
void monitor_pass(Todd& t);

// The whole daemon on an open FPGA device: the service and monitor threads (SCHED_FIFO 80),
// the start-up and the main loop until `t.stopping` is set (never on the card). The exit status.
int run_todd(plat::Daemon& d, Todd& t);

}  // namespace tod
