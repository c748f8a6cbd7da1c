// The parameter daemon's command line and its start-up from power-up to ready.
//
// The start-up opens the FPGA, reads the card's slot and role, runs the LED test, loads the
// configuration, prepares the packet ports, starts the request server, chooses the PTP
// timescale, starts the "extra" service and the port services, clears the peer alarms and
// announces "paramd: ready". What it needs of the archive and of the request server is passed in
// as hooks, the outside world as paramd's environment, so that tests run it without either.
#pragma once

#include <functional>

#include "paramdb/env.h"
#include "platform/daemon.h"

namespace paramdb {

inline constexpr const char* kFpgaDevicePath = "/dev/fpga_pci";
inline constexpr const char* kNologinPath = "/etc/nologin";
inline constexpr const char* kSysctlConf = "/etc/sysctl.conf";
inline constexpr const char* kOsBuildPath = "/active/os/build";
inline constexpr int kParamdFifoPriority = 20;

// paramd's shape on the daemon skeleton: options "df" (others ignored silently), printing
// "Running in debug mode ... " or "Running in foreground ... " for each option given and setting
// debug_mode / foreground_mode; no root check; "Unable to start daemon" and status 0 when
// detaching fails; SIGUSR1 blocked before any thread starts (the upgrade's time-out thread waits
// for it); no stop on SIGTERM.
plat::DaemonSpec paramd_daemon_spec(Database& db);

struct StartupHooks {
  // Loads the configuration archive into the stores (never fails: defaults are kept).
  std::function<void()> init_config;
  // Creates the two message queues and starts the request server's threads. Returns -1 when all
  // of them run, otherwise the status the process ends with: 1 when a queue could not be made,
  // 0 when a thread could not be created (the failure is logged by the server).
  std::function<int()> start_server;
};

// Runs the start-up steps after the command line (and after daemonizing), with the port
// services, the time-of-day daemon and the alarms of env. Returns -1 when the daemon is ready for
// its supervision loop, or the exit status the process must end with.
int run_startup(Database& db, const ParamdEnv& env, const StartupHooks& hooks);

}  // namespace paramdb
