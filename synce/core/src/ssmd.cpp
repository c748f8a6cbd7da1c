/*
 * Describes the daemon and runs it from start-up to exit. runSsmd reads the parameters and opens
 * the ports, then starts a timer thread and a management thread that share one SsmdState on its
 * stack. The end of the timer thread drives the shutdown, and all threads are joined before the
 * state goes away.
 */
#include "synce/ssmd.h"

#include <syslog.h>

#include <cstdio>
#include <future>

#include "platform/log.h"
#include "svc/error_line.h"
#include "svc/stop_helpers.h"
#include "synce/mgmt_server.h"
#include "synce/port_itf.h"
#include "synce/startup.h"
#include "synce/timer_thread.h"

namespace synce {

namespace {

int startFailure(const char* text) {
  svc::logErrorLine(text);
  return 1;
}

}  // namespace

plat::DaemonSpec ssmdDaemonSpec() {
  plat::DaemonSpec dspec;
  dspec.name = "ssmd";
  dspec.options = "fd";
  dspec.debug_banner = "Running SyncE in debug mode ... ";
  dspec.foreground_banner = "Running SyncE in foreground ... ";
  dspec.require_root = true;
  dspec.root_failure = {"SyncE: Root privelidges needed, abort", "SyncE: Root privelidges needed, abort\n", 1};
  dspec.daemonize_failure = {"SyncE: Unable to start daemon", "SyncE: Unable to start daemon, abort\n", 1};
  dspec.log_priority = LOG_ERR;
  return dspec;
}

int runSsmd(plat::Daemon& daemon, SsmdEnv& env) {
  SsmdState s(env);
  s.debugMode = daemon.debug();
  s.foregroundMode = daemon.mode().foreground;
  // One ESMC a second until request 3 says otherwise.
  s.esmcPeriodTicks = env.ticks.ticksPerSecond();
  if (initSyncE(s) != 0) {
    return startFailure("SyncE: Can't initialize pre-parameters, abort");
  }

  std::promise<void> timerEnded;
  std::future<void> timerDone = timerEnded.get_future();
  // A refused real-time priority leaves the thread on normal scheduling, with one log line.
  if (!daemon.start_thread("ssmd-timer", kTimerFifoPriority, [&s, &timerEnded] {
        timerThread(s);
        timerEnded.set_value();
      })) {
    // The timer thread closes the ports when it ends; as it did not start, that has to happen
    // here.
    esmcPortStop(s);
    return startFailure("SyncE: Can't create timer thread, abort");
  }
  if (!daemon.start_thread("ssmd-mgmt", 0, [&s] { managementThread(s); })) {
    // The running timer thread holds references to s and timerEnded, so it must finish before this
    // function returns.
    s.stopRequested = 1;
    timerDone.wait();
    daemon.join_threads();
    return startFailure("SyncE: Can't create management thread, abort");
  }
  (void)svc::installStopSignalHandler(daemon, s.debugMode, s.stopRequested);

  timerDone.wait();
  ssmdTrace(s, "Debug: Exiting....");
  // Set before the wake-up call, so that the management thread finds the flag already raised.
  s.stopRequested = 1;
  (void)svc::wakeManagementServer(kSsmdSocket);
  daemon.join_threads();
  return 0;
}

}  // namespace synce
