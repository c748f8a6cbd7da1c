// The grandmaster daemon's shell: command line, instance, root check, daemonizing, quiet mode,
// the start-up order (start-up parameters, threads, post-start parameters), SIGTERM and the
// shutdown order.
//
//   ucgm6 [-d] [-f]        (instance 1 runs as ucgm61)
//
// main builds a GmDaemonEnv with the real dependencies and calls runDaemon; tests build one with
// doubles and run the same order in-process.
#pragma once

#include <functional>
#include <string>

#include "ptpgm/engine_links.h"
#include "ptpgm/iface_table.h"
#include "ptpgm/param_source.h"
#include "ptpgm/shell_state.h"
#include "ptpgm/startup_params.h"

namespace ptpgm {

// The threads that other modules of the daemon provide. Each runs until the shell's stop flag
// is set; an empty routine idles until then.
struct DaemonThreads {
  using Routine = std::function<void(GmShellState&)>;
  Routine clientMac;       // client MAC learning
  Routine management;      // management request server
  Routine wakeManagement;  // wakes the management server so it sees the stop flag
  Routine timer;           // 1 ms ticks and the once-a-second housekeeping
  Routine pakMac;          // the packet MAC cache (real-time)
};

// Everything the shell reaches outside itself.
struct GmDaemonEnv {
  ParamSource* params = nullptr;
  EngineLinks* links = nullptr;
  DaemonThreads threads;
  // Whether the process may run (root); the process-detaching routine (0 / -1).
  std::function<bool()> isRoot;
  std::function<int()> daemonize;
  // Standard input of the keyboard listener (-d).
  int consoleFd = 0;
  // Whether runDaemon installs its SIGTERM handler (tests that stop the daemon themselves don't).
  bool installSignalHandler = true;
  // Called once the shell state, the interface table and the start-up state exist, before the
  // start-up parameters are read: main hands them to the PTP stack's daemon hooks there.
  std::function<void(GmShellState&, IfaceTable&, StartupParams&)> attach;
};

struct DaemonOptions {
  int debug = 0;
  int foreground = 0;
};

// Options "fd" with the standard option parser (other letters ignored after its complaint);
// prints the -d and -f lines.
DaemonOptions parseDaemonOptions(int argc, char** argv);

// IState 1047 "PTP Port" / 1151 "Packet Service Extended Mode", up to five tries 500 ms apart.
// getBondingMode: 1 bonded, 0 not, -1 unreadable. getExtendedMode: the value, or -1.
int getBondingMode(ParamSource& params);
int getExtendedMode(ParamSource& params);
// Read again now, as a byte (management request 66).
std::uint8_t queryExtendedMode(ParamSource& params);

// The shell's run: from the root check to the end of the shutdown. The process's exit status.
int runDaemon(int argc, char** argv, GmDaemonEnv& env);

// The keyboard listener's line reading: one line of at most 49 characters from fd (the newline
// not kept; a longer line comes in 49-character pieces). false at end of input or on an error
// before any character.
bool readConsoleLine(int fd, std::string& line);

// The keyboard listener (-d): queues each console line as a command, stops on "q", ends at the
// end of its input.
void keyboardListenerThread(GmShellState& shell, EngineLinks& links, int fd);

}  // namespace ptpgm
