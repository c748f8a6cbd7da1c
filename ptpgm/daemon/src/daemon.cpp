#include "ptpgm/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "ptpengine/driver.h"
#include "ptpengine/stack_sources.h"
#include "ptpgm/housekeeping.h"
#include "ptpgm/instance.h"
#include "ptpgm/param_source.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/trace.h"
#include "ptpgm_build_traits.h"
#include "ptpstack/clock_itf.h"
#include "svc/error_line.h"

namespace ptpgm {

namespace {

constexpr int kDispatcherPriority = 30;
constexpr int kParamRetryMs = 500;
constexpr int kAbortWaitMs = 5000;
constexpr std::size_t kConsoleLineMax = 49;
constexpr int kConsolePollMs = 50;
// While the port runs the listener blocks on the console; it looks at the stop flag this often
// (the shutdown does not wait for it).
constexpr int kConsoleStopLookMs = 1000;

// From now on SIGTERM stops the daemon (before, it ends the process at once).
void stopOnSigterm(plat::Daemon& daemon, GmShellState& shell) {
  (void)daemon.stop_on_signal(SIGTERM, [&shell](int signo) {
    if (signo == SIGTERM) {
      gmTrace(shell.debug != 0, "Received SIGTERM signal. Exiting....");
    } else {
      gmTrace(shell.debug != 0, "Received Unknown signal: %d !!! Exiting....\n", signo);
    }
    shell.stop = 1;
  });
}

// Reads a parameter as a number with the shell's retries: 0 with the value, -1 after the last try.
int readWithRetries(ParamSource& params, int id, long* value) {
  return svc::readParamNumberRetrying(params, id, value, true, [](int ms) { plat::sleep_ms(ms); });
}

void dispatcherThread(PTP2_ApiState& api) {
  GmShellState& shell = api.shell;
  // Without a real-time priority (an unprivileged system) the dispatcher still runs its loop,
  // with normal scheduling; set_current_priority logs that once.
  (void)plat::set_current_priority(kDispatcherPriority, "dispatcher");
  while (shell.stop.load() == 0) {
    (void)Semaphore_wait(&shell.dispatcherSemaphore);
    (void)PTP2_Api_processEvents(&api);
    shell.dispatcherLoops.fetch_add(1);
  }
  PTP2_Api_stop(&api);
  if (shell.dispatcherSemaphoreCreated) {
    shell.dispatcherSemaphoreCreated = false;
    (void)Semaphore_destroy(&shell.dispatcherSemaphore);
  }
  if (shell.debug != 0) {
    std::fprintf(stderr, "Dispatcher thread finished\n");
  }
}

int quietMode(plat::Daemon& daemon, GmShellState& shell, GmDaemonEnv& env, int bonding, int extended) {
  gmTrace(
      shell.debug != 0,
      "PTP: Entering quite mode because of bonding or extended mode, or eth is disabled. Bonding: %d Extended: %d \n",
      bonding, extended);
  if (shell.foreground == 0 && env.daemonize) {
    (void)env.daemonize();
  }
  plat::JoinableThread bondingThread;
  if (!bondingThread.start("bonding", [&shell] {
        while (shell.stop.load() == 0) {
          plat::sleep_ms(kParamRetryMs);
        }
      })) {
    svc::logErrorLine("PTP: Can't create bonding thread, abort");
    return 1;
  }
  stopOnSigterm(daemon, shell);
  bondingThread.join();
  return 0;
}

// What one run of the daemon owns. The keyboard listener is not waited for at shutdown, so it
// shares the ownership.
struct DaemonRun {
  DaemonRun(GmEnv& deps, ParamSource& params, EngineModules* modules, DaemonLinks* links)
      : api(deps, shell, modules != nullptr ? *modules : defaultModules),
        defaultLinks(api),
        build(makeBuildStartup({api, housekeeping, params, links != nullptr ? *links : defaultLinks})),
        startup(build->startup()),
        hooks(api, build->facts()),
        clockLinks(deps.engine, startup.state()),
        clockItf(kClockItfBuild, clockLinks) {}

  // The clock interface's view of the packet engine and the PTP interface's MAC address.
  class ClockLinks : public ptp2::ClockItfLinks {
   public:
    ClockLinks(PacketEngine& engine, const StartupState& startup) : engine_(engine), startup_(startup) {}
    int packetEnginePause() override { return engine_.pause(); }
    int packetEngineReleasePause() override { return engine_.releasePause(); }
    void getMacAddress(std::span<std::uint8_t, 6> mac) override {
      std::memcpy(mac.data(), startup_.mac.data(), mac.size());
    }

   private:
    PacketEngine& engine_;
    const StartupState& startup_;
  };

  EngineModules defaultModules;
  GmShellState shell;
  PTP2_ApiState api;
  HousekeepingState housekeeping;
  DefaultDaemonLinks defaultLinks;
  // The build's start-up module, its interface table and the stack's view of them.
  std::unique_ptr<BuildStartup> build;
  StartupModule& startup;
  StackHooks hooks;
  ClockLinks clockLinks;
  ptp2::ClockItf clockItf;
};

// The PTP stack's objects of this run and the run's packet-engine driver, bound for its life.
class StackWiring {
 public:
  StackWiring(DaemonRun& run, StackServices& stack)
      : bound_({.api = &run.hooks, .clock = &run.clockItf, .port = &stack.portItf()}) {}
  StackWiring(const StackWiring&) = delete;
  StackWiring& operator=(const StackWiring&) = delete;

 private:
  ptp2::StackBinding bound_;
  ptpengine::PacketEngineDriver driver_{ptpengine::stackEngineSources()};
  ptpengine::DriverBinding binding_{driver_};
};

}  // namespace

plat::DaemonSpec daemonSpec() {
  plat::DaemonSpec dspec;
  dspec.name = BuildTraits::kProgramName;
  dspec.options = "fd";
  dspec.report_unknown_options = true;
  dspec.debug_banner = "PTP: Running gmbase version: 2.2 in debug mode ... \n";
  dspec.foreground_banner = "Running gmbase in foreground ... ";
  dspec.require_root = true;
  dspec.root_failure = {"PTP: Root privelidges needed, abort", "PTP: Root privelidges needed, abort\n", 1};
  dspec.daemonize_failure = {"PTP: Unable to start daemon", "PTP: Unable to start daemon, abort\n", 1};
  dspec.log_priority = LOG_ERR;
  return dspec;
}

int getBondingMode(ParamSource& params) {
  long v = 0;
  if (readWithRetries(params, kParamPtpPort, &v) != 0) {
    std::fprintf(stderr, "PTP: Error getting bonding mode from IState!\n");
    return -1;
  }
  return v == 255 ? 1 : 0;
}

int getExtendedMode(ParamSource& params) {
  long v = 0;
  if (readWithRetries(params, kParamExtendedMode, &v) != 0) {
    std::fprintf(stderr, "PTP: Error getting engine extended mode from IState!\n");
    return -1;
  }
  return static_cast<int>(v);
}

// Request 66 reads the setting again, once and bounded (see ParamSource::getBounded); a read that
// fails answers as getExtendedMode's -1 would, 0xFF.
std::uint8_t queryExtendedMode(ParamSource& params) {
  std::string text;
  if (params.getBounded(kParamExtendedMode, 0, 0, 0, text) != 0) {
    std::fprintf(stderr, "PTP: Error getting engine extended mode from IState!\n");
    return 0xFF;
  }
  return static_cast<std::uint8_t>(std::strtol(text.c_str(), nullptr, 10));
}

bool readConsoleLine(int fd, std::string& line) {
  line.clear();
  while (line.size() < kConsoleLineMax) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return !line.empty();
    }
    if (c == '\n') {
      return true;
    }
    line.push_back(c);
  }
  return true;
}

void keyboardListenerThread(PTP2_ApiState& api, int fd) {
  GmShellState& shell = api.shell;
  std::string line;
  while (shell.stop.load() == 0) {
    // Waits in steps, so the listener also sees the stop flag while nothing is typed.
    if (PTP2_Api_isRunning(&api) == 0) {
      (void)::poll(nullptr, 0, kConsolePollMs);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kConsoleStopLookMs) == 0) {
      continue;
    }
    // The end of the input (or a read error) ends the listener: nothing more can come.
    if (!readConsoleLine(fd, line)) {
      return;
    }
    if (line == "q") {
      std::fprintf(stderr, "\n*** Stopped by user ***\n");
      std::fprintf(stderr, "User interface thread finished\n");
      shell.stop = 1;
      return;
    }
    if (queueCommandLine(&api, line) != 0) {
      wakeDispatcher(shell);
    }
  }
}

int runDaemon(plat::Daemon& daemon, GmDaemonEnv& env) {
  auto run = std::make_shared<DaemonRun>(*env.deps, *env.params, env.modules, env.links);
  GmShellState& shell = run->shell;
  PTP2_ApiState& api = run->api;
  ParamSource& params = *env.params;
  shell.stop = 0;
  shell.engine = engineFromProgramName(daemon.program());
  shell.debug = daemon.mode().debug ? 1 : 0;
  shell.foreground = daemon.mode().foreground ? 1 : 0;
  if (env.started) {
    env.started(api);
  }
  const int bonding = getBondingMode(params);
  if (bonding < 0) {
    svc::logErrorLine("PTP: Can't get bonding parameter, abort");
    return 1;
  }
  const int extended = getExtendedMode(params);
  if (extended < 0) {
    svc::logErrorLine("PTP: Can't get engine extended parameter, abort");
    return 1;
  }
  if (instanceRule(shell.engine, bonding == 1, extended != 0).outcome == InstanceOutcome::kQuiet) {
    return quietMode(daemon, shell, env, bonding, extended);
  }

  if (env.attachFacts) {
    env.attachFacts(run->build->facts());
  }
  if (env.attachParts) {
    DaemonParts parts{api, run->startup, params, env.links != nullptr ? *env.links : run->defaultLinks,
                      run->housekeeping};
    env.attachParts(parts);
  }
  StackWiring wiring(*run, env.deps->stack);
  if (run->startup.PreParam() < 0) {
    svc::logErrorLine("PTP: Can't initialize pre-parameters, abort");
    plat::sleep_ms(kAbortWaitMs);
    PTP2_Api_stop(&api);
    return 1;
  }

  plat::JoinableThread dispatcher;
  plat::JoinableThread clientMac;
  plat::JoinableThread management;
  plat::JoinableThread timer;
  plat::JoinableThread pakMac;
  HousekeepingState& housekeeping = run->housekeeping;
  const auto routine = [&](const DaemonThreads::Routine& fn) -> std::function<void()> {
    if (fn) {
      return [fn, &api] { fn(api); };
    }
    // A thread this build has no work for lives until the stop, asleep.
    return [&shell] { shell.stop.waitSet(); };
  };
  const struct {
    plat::JoinableThread* thread;
    const char* name;
    std::function<void()> fn;
    const char* failure;
  } threads[] = {
      {&dispatcher, "dispatcher", [&api] { dispatcherThread(api); }, "PTP: Can't create dispatcher thread, abort"},
      {&clientMac, "client_mac", routine(env.threads.clientMac), "PTP: Can't create client MAC thread, abort"},
      {&management, "management", routine(env.threads.management), "PTP: Can't create management thread, abort"},
      {&timer, "timer", [&api, &housekeeping] { timerThread(&api, &housekeeping); },
       "PTP: Can't create timer thread, abort"},
      {&pakMac, "pak_mac", routine(env.threads.pakMac), "PTP: Can't create Pak_Mac_Thread, abort"},
  };
  // A failed start ends the threads already running (they are joined as this returns): they use
  // the state that goes with it.
  const auto abortStart = [&](const char* failure) {
    svc::logErrorLine(failure);
    plat::exit_process(1);
    shell.stop = 1;
    if (env.threads.wakeManagement) {
      env.threads.wakeManagement(api);
    }
    if (shell.dispatcherSemaphoreCreated) {
      (void)Semaphore_post(&shell.dispatcherSemaphore);
    }
    return 1;
  };
  for (const auto& t : threads) {
    if (!t.thread->start(t.name, t.fn)) {
      return abortStart(t.failure);
    }
  }
  if (shell.debug != 0) {
    const int fd = env.consoleFd;
    if (!plat::start_thread("keyboard", 0, [run, fd] { keyboardListenerThread(run->api, fd); })) {
      return abortStart("PTP: Can't create user Keyboard listener thread, abort");
    }
  }

  if (run->startup.PostParam() < 0) {
    svc::logErrorLine("PTP: Can't initialize post parameters, abort");
    plat::sleep_ms(kAbortWaitMs);
    shell.stop = 1;
  } else {
    (void)PTP2_Api_setTickEnable(&api, 1);
    gmTrace(shell.debug != 0, "Dispatcher is ready");
    (env.links != nullptr ? *env.links : run->defaultLinks).refreshClientList(0);
    stopOnSigterm(daemon, shell);
  }

  // Shutdown.
  timer.join();
  clientMac.join();
  pakMac.join();
  shell.stop = 1;
  if (env.threads.wakeManagement) {
    env.threads.wakeManagement(api);
  }
  management.join();
  gmTrace(shell.debug != 0, "Management Server shutdown. ");
  // The timer woke the dispatcher on leaving its loop.
  dispatcher.join();
  (void)env.deps->engine.stop();
  gmTrace(shell.debug != 0, "PTP: Graceful shutdown! Shutting down the Packet Engine.");
  return 0;
}

}  // namespace ptpgm
