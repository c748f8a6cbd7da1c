// How the service daemons of the packet ports stop: SIGTERM sets the daemon's stop flag, every
// loop watches it, and the shutdown wakes the management thread, which may be waiting for a
// connection, so that it sees the flag too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/daemon.h"

namespace svc {

// The daemon's stop flag: 1 asks every loop to end.
using StopFlag = std::atomic<std::uint8_t>;

// What the SIGTERM handler does: in debug mode "Received SIGTERM signal. Exiting...." for SIGTERM
// and "Received Unknown signal: %d !!! Exiting....\n" for any other signal on standard output,
// then the stop flag is set. It runs on the skeleton's signal thread, never inside the signal
// handler itself.
void stopSignalHandler(int signo, bool debug, StopFlag& stop);

// From now on SIGTERM runs stopSignalHandler (before, it ends the process by its default action).
// False when the handler could not be installed.
bool installStopSignalHandler(plat::Daemon& daemon, bool debug, StopFlag& stop);

// The idle instance's only thread: sleeps 500 ms at a time until the stop flag is set; 0.
int stopWaitThread(const StopFlag& stop);

// Connects to the daemon's own management socket (a card path such as "/tmp/.ntpsrv42"; up to
// 100 attempts back to back) and sends 8 zero bytes, a request with id 0 that no handler answers,
// so that a management thread waiting for a connection returns and sees the stop flag. 0, or -1
// after "Failed to create socket" / "Failed to connect to socket" (syslog at LOG_ERR, and on
// standard error followed by " \n").
int wakeManagementServer(std::string_view socketPath);

}  // namespace svc
