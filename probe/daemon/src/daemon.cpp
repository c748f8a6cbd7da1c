/*
 * Builds the probe daemon's shared state and runs its threads from start to stop. runProbeDaemon
 * settles the bonding mode, runs the first parameter step, starts the dispatcher, management,
 * timer and (in debug mode) console threads, runs the second parameter step and then blocks until
 * the timer thread ends. The timer feeds ticks and once-a-second events to the engine and posts
 * dispatcherWakeup; the dispatcher waits on that semaphore and processes what was queued. The
 * loops share ctx.stop, and whoever sets it must also wake the sleeping threads, or they notice it
 * late.
 */
#include "probe/daemon.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

#include "daemon_params.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "probe/mgmt_server.h"
#include "probe_build_traits.h"
#include "svc/error_line.h"
#include "svc/param_source.h"
#include "svc/port_iface.h"
#include "svc/stop_helpers.h"

namespace probe {

namespace {

constexpr int kDispatcherPriority = 30;
constexpr int kRefusedTickPauseMs = 100;
constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMsNs = 1000000;
// Bounds how long the console thread can miss a stop while nobody types.
constexpr int kConsolePollMs = 200;

void sleepMs(int ms) { plat::sleep_ms(ms); }

// The measurement is neither copied nor moved: it is made in place.
template <typename M = OwnMeasurement>
M makeOwnMeasurement(ProbeDaemonContext& ctx, ProbeClockItf& clock, ProbeDaemonEnv& env) {
  // The function is a template so that the branch not taken is never instantiated: the other
  // measurement type need not have this constructor. Returning a prvalue builds the object
  // directly in the member it initialises.
  if constexpr (std::is_same_v<M, ProbeMeasurement>) {
    return M(ctx, clock, *env.report, *env.system);
  } else {
    return M();
  }
}

// The build's grandmaster resolution, made in place like the measurement.
template <typename N = BuildNet>
N makeNet(const BuildIfaceTable& table, ProbeDaemonContext& ctx, ProbeClockItf& clock, ProbeDaemonEnv& env) {
  if constexpr (std::is_same_v<N, ProbeNet6>) {
    return N(table, ctx.debug);
  } else {
    return N(table, clock.mcastAddrIndex, *env.net);
  }
}

// Queues an event without an argument for port `id`: true when queued.
bool postPlain(ProbeApi& api, std::uint32_t type, std::uint32_t id) {
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, type);
  event.id = id;
  return PTP2_Api_postEvent(&api, &event) != 0;
}

// Bonded ports leave the second instance nothing to serve: it only waits for SIGTERM.
int quietInstance(plat::Daemon& daemon, ProbeDaemonState& s, ProbeDaemonEnv& env) {
  if (!s.ctx.foreground && env.daemonize) {
    (void)env.daemonize();
  }
  // Started after daemonizing because a fork carries only the calling thread into the child. The
  // join below also keeps s alive for as long as the waiter and the signal handler refer to it.
  plat::JoinableThread waiter;
  if (!waiter.start("bonding", [&s] { (void)svc::stopWaitThread(s.ctx.stop); })) {
    std::fputs("PTP: Can't create bonding thread, abort\n", stderr);
    return 1;
  }
  (void)daemon.stop_on_signal(SIGTERM, [&s](int) { s.ctx.stop = 1; });
  waiter.join();
  return 0;
}

}  // namespace

plat::DaemonSpec daemonSpec() {
  plat::DaemonSpec dspec;
  dspec.name = BuildTraits::kProgramName;
  dspec.options = "fd";
  dspec.require_root = true;
  dspec.root_failure = {"", "PTP: Root privelidges needed, abort\n", 1};
  dspec.daemonize_failure = {"PTP: Unable to start daemon", "PTP: Unable to start daemon, abort\n", 1};
  dspec.log_priority = LOG_ERR;
  return dspec;
}

// Matches anywhere in the text, directories and suffixes included: with the second instance named
// tsmonl21, "/opt/bin/tsmonl21" and "x-tsmonl21-y" give 1, while "tsmonl20" gives 0.
std::uint16_t instanceFromProgramName(std::string_view program) {
  return program.find(BuildTraits::kSecondInstanceName) != std::string_view::npos ? 1 : 0;
}

// Returns 1 for bonded ports, 0 for any other port code and -1 when no read succeeded. Up to five
// reads are made with 500 ms between them, so four failures followed by "255" still give 1 after 2
// seconds of sleeping, and a fifth failure gives -1.
int getBondingMode(ParamSource& params, const std::function<void(int ms)>& sleep) {
  long v = 0;
  if (svc::readParamNumberRetrying(params, detail::kPtpPort, &v, svc::kNormalPriority, sleep) != 0) {
    std::fputs("PTP: Error getting bonding mode from IState!\n", stderr);
    return -1;
  }
  return v == svc::kBondPortCode ? 1 : 0;
}

bool ContextFlags::standby() { return s_.ctx.standby != 0; }
bool ContextFlags::recordsConfigured() { return s_.ctx.forwardRecords || s_.ctx.backwardRecords; }
bool ContextFlags::debugMode() { return s_.ctx.debug; }
// A post made while the dispatcher is busy is counted, so its next wait returns at once and the
// event is not left in the queue.
void ContextFlags::wakeDispatcher() { (void)Semaphore_post(&s_.dispatcherWakeup); }
bool ContextFlags::forwardStarted() { return s_.ctx.forwardStarted != 0; }
bool ContextFlags::monitorStarted() { return s_.ctx.monitorStarted != 0; }
void ContextFlags::requestUnicastFromMaster(int tries) { (void)s_.startup.requestUnicastFromMaster(tries); }

// deps chooses the measurement once: the one from env when given, otherwise the daemon's own.
// startup receives deps.measurement, so the engine and the start-up code work on the same object.
ProbeDaemonState::ProbeDaemonState(ProbeDaemonEnv& env)
    : ownMeasurement(makeOwnMeasurement(ctx, clock, env)),
      net(makeNet(table, ctx, clock, env)),
      flags(*this),
      deps{*env.engine, env.measurement != nullptr ? *env.measurement : ownMeasurement,
           *env.report, net,
           *env.stack,  flags,
           clock},
      api(deps, *env.messaging),
      startup(ctx, *env.params, clock, table, *env.system, *env.report, api, deps.measurement, *env.engine) {
  // These hooks capture this, so the state must stay at one address for its whole life; its users
  // hold it through a unique_ptr.
  startup.reachable = [this](int iface, const char* address) { return net.checkGrandmasterReachable(iface, address); };
  startup.sendEcho = [this](const char* address) { net.sendIcmpEcho(address); };
  startup.sleepMs = sleepMs;
  Semaphore_create(&dispatcherWakeup, 0, 0xFFFF);
}

// No thread may still wait on or post the semaphore here, so the threads using this state have to
// end first.
ProbeDaemonState::~ProbeDaemonState() { (void)Semaphore_destroy(&dispatcherWakeup); }

void dispatcherThread(ProbeDaemonState& s) {
  while (s.ctx.stop == 0) {
    (void)Semaphore_wait(&s.dispatcherWakeup);
    // A post may mean only "look at the stop flag", so the flag is tested again before any events
    // are processed.
    if (s.ctx.stop != 0) {
      break;
    }
    (void)PTP2_Api_processEvents(&s.api);
  }
  // Stopping the engine here, after the loop, means that no event pass of this thread can follow
  // the stop.
  PTP2_Api_stop(&s.api);
}

// The daemon's clock: the 1 ms tick of the engine and the once-a-second work. The timer sleeps
// until the tick on which the engine's next countdown expires or its own next second, whichever
// comes first; the engine's dispatcher (a countdown due sooner), the port starting to run, SIGTERM
// and the stop cut that sleep short. Events queued meanwhile take the ticks that passed along and
// wake the dispatcher themselves.
void timerThread(ProbeDaemonState& s, ParamSource& params) {
  plat::Clock& clock = plat::clock();
  std::int64_t lastSecond = plat::mono_ms();
  while (s.ctx.stop == 0) {
    if (s.stopRequest.serve(
            s.ctx, [&s] { (void)s.startup.cancelUnicastProbeSession(); }, sleepMs)) {
      break;
    }
    // Armed before the tick pass and the stop checks, so that a wake raised after them still finds
    // the wake-up armed. Each path below then either waits on it or disarms it.
    s.api.timerWakeup.arm();
    const std::int64_t nowNs = clock.now_ns();
    std::int64_t wakeNs = kNoTickDue;
    const int ticked = PTP2_Api_tickPass(&s.api, nowNs, &wakeNs);
    // Non-zero covers a refused pass too (below 0): the dispatcher is woken to process what is
    // already queued.
    if (ticked != 0) {
      (void)Semaphore_post(&s.dispatcherWakeup);
    }
    // Takes the nearer of the engine's next expiry and the next second. With lastSecond 5000 ms
    // and the clock at 5400 ms, an expiry at 5403 ms gives a wait of 3 ms; with none before the
    // second ends, the wait is 600 ms.
    const std::int64_t secondNs = (lastSecond + kSecondMs) * kMsNs;
    const std::int64_t waitNs = std::min(wakeNs, secondNs) - nowNs;
    if (ticked < 0 || s.ctx.stop != 0 || s.stopRequest.pending()) {
      s.api.timerWakeup.disarm();
      if (ticked < 0) {
        // Without this pause a pass that keeps being refused would make the loop spin.
        plat::sleep_ms(kRefusedTickPauseMs);
      }
    } else if (waitNs > 0) {
      clock.wait_ns(waitNs, s.api.timerWakeup);
    } else {
      s.api.timerWakeup.disarm();
    }
    const std::int64_t now = plat::mono_ms();
    // The wait can end early for a tick or a wake, so the once-a-second work is skipped until a
    // full second has passed. A clock reading below lastSecond does not skip it: the work runs and
    // lastSecond is set anew.
    if (now - lastSecond < kSecondMs && now >= lastSecond) {
      continue;
    }
    armRecordSwitches(s.ctx);
    if constexpr (BuildTraits::kPerSecondSamples) {
      if (s.ctx.monitorStarted != 0) {
        s.deps.measurement.probeSecondReport();
      }
    }
    // The grandmaster address check of port 1 (it wakes the dispatcher).
    (void)postPlain(s.api, kEnvGrandmasterCheck, 1);
    // Counts from now, not from the second that was due, so missed seconds are not made up: a pass
    // at 6300 ms after lastSecond 5000 does the work once, and the next is due at 7300.
    lastSecond = now;
    if constexpr (!BuildTraits::kModeFromProfile) {
      (void)checkRole(s.ctx, params);
    }
  }
  // The dispatcher leaves its wait and sees the stop.
  (void)postPlain(s.api, kEnvTick, 0);
  (void)Semaphore_post(&s.dispatcherWakeup);
}

// Reads a byte at a time and hands over a line at its newline or once it holds kConsoleLineMax
// characters. With a limit of 49, sixty characters and a newline become a line of 49 and one of
// 11. Only a line that is exactly "q" stops the daemon; end of input ends just this thread.
void keyboardListenerThread(ProbeDaemonState& s, int fd) {
  std::string line;
  while (s.ctx.stop == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kConsolePollMs) <= 0 || PTP2_Api_isRunning(&s.api) == 0) {
      continue;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) {
      return;  // standard input closed: nothing more to read
    }
    if (c != '\n') {
      line.push_back(c);
      if (line.size() < kConsoleLineMax) {
        continue;
      }
    }
    if (line == "q") {
      s.ctx.stop = 1;
      // Cuts the timer's sleep short; runProbeDaemon waits for that thread before it shuts down
      // the others.
      s.api.timerWakeup.wake();
      return;
    }
    injectCommandLine(&s.api, line.data(), static_cast<std::uint32_t>(line.size()), 0);
    line.clear();
  }
}

int runProbeDaemon(plat::Daemon& daemon, ProbeDaemonEnv& env) {
  auto state = std::make_unique<ProbeDaemonState>(env);
  ProbeDaemonState& s = *state;
  s.ctx.debug = daemon.debug();
  s.ctx.foreground = daemon.mode().foreground;
  s.ctx.instance = instanceFromProgramName(daemon.program());

  const int bonding = getBondingMode(*env.params, sleepMs);
  if (bonding < 0) {
    std::fputs("PTP: Can't get bonding parameter, abort\n", stderr);
    return 1;
  }
  // Decided before attach and the parameter steps, so the quiet instance touches neither the
  // engine nor the network through them.
  if (bonding == 1 && s.ctx.instance == 1) {
    return quietInstance(daemon, s, env);
  }
  if (env.attach) {
    env.attach(s);
  }
  if (s.startup.PreParam() < 0) {
    std::fputs("PTP: Can't initialize pre-parameters, abort\n", stderr);
    return 1;
  }
  // On a failed start the threads already running are stopped and joined on the way out.
  const auto failStart = [&s](const char* text) {
    svc::logErrorLine(text);
    s.ctx.stop = 1;
    s.api.timerWakeup.wake();
    (void)Semaphore_post(&s.dispatcherWakeup);
    return 1;
  };
  if (!daemon.start_thread("dispatcher", kDispatcherPriority, [&s] { dispatcherThread(s); })) {
    return failStart("PTP: Can't create dispatcher thread, abort");
  }
  // Declared before the management thread that runs it, so that it is destroyed after that thread
  // object.
  ProbeMgmtServer server(s, *env.system);
  plat::JoinableThread management;
  if (!management.start("management", [&server] { server.run(); })) {
    return failStart("PTP: Can't create management thread, abort");
  }
  plat::JoinableThread timer;
  if (!timer.start("timer", [&s, &env] { timerThread(s, *env.params); })) {
    return failStart("PTP: Can't create timer thread, abort");
  }
  if (s.ctx.debug && !daemon.start_thread("console", 0, [&s, &env] { keyboardListenerThread(s, env.consoleFd); })) {
    return failStart("PTP: Can't create user Keyboard listener thread, abort");
  }
  // Runs with the threads already up. A failure sets the stop and wakes the timer, so the join
  // below returns and the ordinary shutdown follows.
  if (s.startup.PostParam() < 0) {
    svc::logErrorLine("PTP: Can't initialize post parameters, abort");
    s.ctx.stop = 1;
    s.api.timerWakeup.wake();
  }
  (void)daemon.stop_on_signal(SIGTERM, [&s](int) {
    s.stopRequest.onSignal();
    s.api.timerWakeup.wake();
  });
  // The main thread spends the daemon's working life here; SIGTERM, "q" and a role change all end
  // the timer loop first.
  timer.join();

  if constexpr (BuildTraits::kPerSecondSamples) {
    // Done after the join, so no per-second report from the timer thread can come after the alarm
    // is cleared.
    env.system->clearAlarm(kTimeErrorAlarm, s.ctx.alarmInstance);
  }
  // The stop is set before the wakes, so a woken thread finds it set instead of going back to its
  // wait.
  s.ctx.stop = 1;
  server.wake();
  management.join();
  (void)Semaphore_post(&s.dispatcherWakeup);
  daemon.join_threads();
  // Comes last: by now the dispatcher has left its loop and stopped the engine API.
  env.system->packetEngineStop();
  return 0;
}

}  // namespace probe
