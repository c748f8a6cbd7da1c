/*
 * Runs the daemon from the bonding read to the stopped engine. Parameters are loaded before any
 * thread exists; then the timer and management threads start, and PostParam programs the engine
 * under the state's mutex. The main thread then waits in timer.join() until stopFlag is set.
 * Shutdown goes in a fixed order: the timer thread closes the port interface, the management
 * thread is woken and joined, and the engine stops last. The threads share the NtpServiceState,
 * with its mutex around engine start, engine stop and the one-second task.
 */
#include "ntp/daemon.h"

#include <pthread.h>
#include <syslog.h>

#include <cstdio>
#include <string>

#include "ntp/startup_params.h"
#include "ntp/sync.h"
#include "ntp/trace.h"
#include "ntp_build_traits.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "svc/error_line.h"
#include "svc/param_source.h"
#include "svc/port_iface.h"
#include "svc/stop_helpers.h"

namespace ntp {

namespace {

constexpr int kTimerPriority = 30;
constexpr int kTimerPollMs = 5;
constexpr int kPostParamFailureWaitMs = 1000;
constexpr int kIdleManagementPollMs = 50;

// Bonded ports leave the second instance nothing to serve: it only waits for SIGTERM.
int idleInstance(plat::Daemon& daemon, NtpServiceState& s, NtpDaemonEnv& env) {
  // Detaching comes before the waiter thread starts, because a fork carries over only the thread
  // that calls it.
  if (s.foregroundMode == 0 && env.daemonize) {
    (void)env.daemonize();
  }
  plat::JoinableThread waiter;
  if (!waiter.start("bonding", [&s] { (void)svc::stopWaitThread(s.stopFlag); })) {
    svc::logErrorLine("NTP: Can't create bonding thread, abort");
    return 1;
  }
  (void)svc::installStopSignalHandler(daemon, s.debugMode != 0, s.stopFlag);
  waiter.join();
  return 0;
}

}  // namespace

plat::DaemonSpec daemonSpec() {
  plat::DaemonSpec dspec;
  dspec.name = BuildTraits::kProgramName;
  dspec.options = "fd";
  dspec.debug_banner = "Running NTP in debug mode ... ";
  dspec.foreground_banner = "Running NTP in foreground ... ";
  dspec.require_root = true;
  dspec.root_failure = {"NTP: Root privelidges needed, abort", "NTP: Root privelidges needed, abort\n", 1};
  dspec.daemonize_failure = {"NTP: Unable to start daemon", "NTP: Unable to start daemon, abort\n", 1};
  dspec.log_priority = LOG_ERR;
  return dspec;
}

// A substring search, so a program name with a path in front matches too.
std::uint16_t instanceFromProgramName(std::string_view program) {
  return program.find(BuildTraits::kSecondInstanceName) != std::string_view::npos ? 1 : 0;
}

int getBondingMode(NtpEnv& env) {
  long v = 0;
  if (svc::readParamNumberRetrying(env.params, kParamPtpPort, &v, svc::kHighPriority,
                                   [](int ms) { plat::sleep_ms(ms); }) != 0) {
    std::fputs("Error getting bonding mode from IState!", stderr);
    return -1;
  }
  return v == svc::kBondPortCode ? 1 : 0;
}

int PreParam(NtpServiceState& s, NtpEnv& env) {
  if (DB_Init(s, env) != 0) {
    ntpTrace(s, "PreParam: Initializing database returned error!!!");
    return -1;
  }
  if (env.probe.portItfInit() != 0) {
    ntpTrace(s, "PreParam: Initializing port interface returned error!!!");
    return -1;
  }
  return 0;
}

int PostParam(NtpServiceState& s, NtpEnv& env) {
  // The timer and management threads are already running. The lock is still held in
  // startNtpService, so that function must not take this mutex again.
  std::lock_guard<std::mutex> lock(s.mutex);
  // If init fails, start is not called; stop is called after either failure.
  if (env.engine.init(s.instance, 0) < 0 || env.engine.start(s.ntpEnabled, s.vlanMode, 1, 0) < 0) {
    (void)env.engine.stop();
    ntpTrace(s, "PostParam: Packet engine init failure");
    return -1;
  }
  if (s.bonded != 0) {
    (void)env.engine.setActiveEngine(s.activeEngine);
    ntpTrace(s, "PostParam: Setting active engine index to: %d\n", s.activeEngine);
  }
  // Paused before startNtpService runs, so on a standby card the service steps meet an engine that
  // is already paused.
  if (s.standby.load() != 0) {
    (void)env.engine.pause();
    ntpTrace(s, "PostParam: Pause PE since standby card...");
  }
  return startNtpService(s, env);
}

void timerThread(NtpServiceState& s, NtpEnv& env) {
  const std::uint32_t rate = env.ticks.ticksPerSecond();
  // Without a real-time priority (an unprivileged system) the timer still runs, with normal
  // scheduling; set_current_priority logs that once.
  (void)plat::set_current_priority(kTimerPriority, "timer");
  // The first pass has no earlier tick to compare with, so it goes straight on and sets last.
  bool first = true;
  std::uint32_t last = 0;
  while (s.stopFlag.load() == 0) {
    plat::sleep_ms(kTimerPollMs);
    const std::uint32_t now = env.ticks.ticks();
    // A second of ticks has passed, or the counter went backwards (the unsigned difference is
    // then larger than a second).
    if (!first && now - last < rate) {
      continue;
    }
    first = false;
    // The next second counts from this reading, so a late pass is not made up by extra runs.
    last = env.ticks.ticks();
    // last moves on even before the start, so no backlog of seconds builds up.
    if (s.started.load() != 0) {
      std::lock_guard<std::mutex> lock(s.mutex);
      DB_oneSecTask(s, env);
    }
  }
  // Closed by this thread after its last task, so no one-second task can run afterwards.
  env.probe.portItfClose();
  ntpTrace(s, "Debug: Timer thread finished");
}

int runNtpDaemon(plat::Daemon& daemon, NtpDaemonEnv& env, NtpServiceState& s) {
  NtpEnv& deps = *env.deps;
  s.stopFlag = 0;
  s.instance = instanceFromProgramName(daemon.program());
  s.debugMode = daemon.debug() ? 1 : 0;
  s.foregroundMode = daemon.mode().foreground ? 1 : 0;
  if (env.started) {
    env.started(s);
  }
  const int bonding = getBondingMode(deps);
  if (bonding < 0) {
    svc::logErrorLine("NTP: Can't get bonding parameter, abort");
    return 1;
  }
  // Only the second instance idles; the first one serves the bonded port.
  if (bonding == 1 && s.instance == 1) {
    return idleInstance(daemon, s, env);
  }
  if (PreParam(s, deps) != 0) {
    svc::logErrorLine("NTP: Can't initialize pre-parameters, abort");
    return 1;
  }

  plat::JoinableThread timer;
  plat::JoinableThread management;
  if (!timer.start("timer", [&s, &deps] { timerThread(s, deps); })) {
    svc::logErrorLine("NTP: Can't create timer thread, abort");
    return 1;
  }
  const auto managementRoutine = [&s, &deps, &env] {
    if (env.management) {
      env.management(s, deps);
      return;
    }
    while (s.stopFlag.load() == 0) {
      plat::sleep_ms(kIdleManagementPollMs);
    }
  };
  if (!management.start("management", managementRoutine)) {
    svc::logErrorLine("NTP: Can't create management thread, abort");
    // The timer thread is already running and leaves its loop only when this flag is set.
    s.stopFlag = 1;
    return 1;
  }

  // Both threads exist by now, so a failure doesn't return here: it sets the stop flag and takes
  // the normal shutdown below, which ends with status 0.
  if (PostParam(s, deps) != 0) {
    svc::logErrorLine("NTP: Can't initialize post parameters, abort");
    plat::sleep_ms(kPostParamFailureWaitMs);
    s.stopFlag = 1;
  }
  s.started = 1;
  (void)svc::installStopSignalHandler(daemon, s.debugMode != 0, s.stopFlag);
  if constexpr (BuildTraits::kDebugReadyLine) {
    ntpTrace(s, "%s%d is ready.\n", BuildTraits::kProgramName, s.instance);
  }
  timer.join();

  // Shutdown.
  ntpTrace(s, "Debug: Exiting....");
  s.stopFlag = 1;
  // Woken after the flag is set, so a management thread that was blocked finds it set when it
  // looks.
  if (env.wakeManagement) {
    (void)env.wakeManagement(s);
  }
  management.join();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    (void)deps.engine.stop();
  }
  ntpTrace(s, "Shutting down the Packet Engine.");
  return 0;
}

}  // namespace ntp
