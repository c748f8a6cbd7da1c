// The grandmaster daemon's shell: command line, instance, root check, daemonizing, quiet mode,
// the start-up order (start-up parameters, threads, post-start parameters), SIGTERM and the
// shutdown order.
//
//   <program> [-d] [-f]      (instance 1 runs under the build's second-instance name)
//
// main runs runDaemon as the body of the card's daemon skeleton (daemonSpec: options, banners,
// root check and detaching) with a GmDaemonEnv of the real dependencies; tests build a skeleton
// Daemon and a GmDaemonEnv of doubles and run the same order in-process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/daemon.h"
#include "ptpgm/api.h"
#include "ptpgm/daemon_links.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/env.h"
#include "ptpgm/gm_shell_state.h"
#include "ptpgm/housekeeping.h"
#include "ptpgm/param_source.h"
#include "ptpgm/startup_module.h"

namespace ptpgm {

// The threads that later modules of the daemon provide. Each runs until the shell's stop flag is
// set; an empty routine idles until then.
struct DaemonThreads {
  using Routine = std::function<void(PTP2_ApiState&)>;
  Routine clientMac;       // client MAC learning
  Routine management;      // management request server
  Routine wakeManagement;  // wakes the management server so it sees the stop flag
  Routine pakMac;          // the packet MAC cache (real-time)
};

// What the modules beside the shell (the management server) reach of one run.
struct DaemonParts {
  PTP2_ApiState& api;
  StartupModule& startup;
  ParamSource& params;
  DaemonLinks& links;
  HousekeepingState& housekeeping;
};

// Everything the shell reaches outside itself.
struct GmDaemonEnv {
  GmEnv* deps = nullptr;
  ParamSource* params = nullptr;
  EngineModules* modules = nullptr;
  // The client list, address learning and the system's interfaces; nullptr: DefaultDaemonLinks.
  DaemonLinks* links = nullptr;
  DaemonThreads threads;
  // Detaches the process (0 / -1): quiet mode detaches once more unless -f was given.
  std::function<int()> daemonize;
  // Standard input of the keyboard listener (-d).
  int consoleFd = 0;
  // Called once the start-up's facts exist, before the start-up parameters are read: main hands
  // them to the engine's modules (interface-rate TLV, link speed).
  std::function<void(DaemonFacts&)> attachFacts;
  // Called with the run's parts at the same moment, before any thread starts.
  std::function<void(DaemonParts&)> attachParts;
  // Called once the engine state exists, before the start-up parameters are read (tests keep it
  // to stop the daemon).
  std::function<void(PTP2_ApiState&)> started;
};

// The skeleton's description of the build's program: options "fd", the -d and -f lines, root only, and the
// start-up failures' messages.
plat::DaemonSpec daemonSpec();

// IState 1047 "PTP Port" / 1151 "Packet Service Extended Mode", up to five tries 500 ms apart.
// getBondingMode: 1 bonded, 0 not, -1 unreadable. getExtendedMode: the value, or -1.
int getBondingMode(ParamSource& params);
int getExtendedMode(ParamSource& params);
// Read again now, as a byte (management request 66).
std::uint8_t queryExtendedMode(ParamSource& params);

// The shell's run after the skeleton's start (options, root check, detaching): from the bonding
// read to the end of the shutdown. The process's exit status.
int runDaemon(plat::Daemon& daemon, GmDaemonEnv& env);

// The keyboard listener's line reading: one line of at most 49 characters from fd (the newline
// not kept; a longer line comes in 49-character parts). false at the end of the input or on an
// error before any character.
bool readConsoleLine(int fd, std::string& line);

// The keyboard listener (-d): queues each console line as a command and wakes the dispatcher,
// stops the daemon on "q", ends at the end of its input.
void keyboardListenerThread(PTP2_ApiState& api, int fd);

}  // namespace ptpgm
