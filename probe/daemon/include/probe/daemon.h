// The probe as a program: the instance from the program name, the bonding mode, the quiet second
// instance of bonded ports, and the daemon's threads over the shared context: the dispatcher that
// runs the PTP engine, the timer with the 1 ms tick and the per-second work, and with -d the
// console. main builds the outside dependencies (ProbeDaemonEnv); tests replace them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

#include "platform/daemon.h"
#include "probe/api.h"
#include "probe/env.h"
#include "probe/gm_address.h"
#include "probe/gm_address6.h"
#include "probe/iface_select.h"
#include "probe/measurement.h"
#include "probe/param_source.h"
#include "probe/startup.h"
#include "probe/timer_work.h"
#include "probe_build_traits.h"
#include "ptpstack/counting_semaphore.h"

namespace probe {

plat::DaemonSpec daemonSpec();

// 1 when the program name holds the second instance's name anywhere, else 0.
std::uint16_t instanceFromProgramName(std::string_view program);

// Parameter 1047 (up to five reads, 500 ms apart): 1 when the ports are bonded (255), 0 for any
// other value, -1 when every read failed.
int getBondingMode(ParamSource& params, const std::function<void(int ms)>& sleepMs);

// Console lines longer than this are split: the rest is read as the next line.
inline constexpr std::size_t kConsoleLineMax = 49;

struct ProbeDaemonState;

// The daemon's own measurement: the per-second one over the report lines and alarms where the
// build has it, else only the switches of the per-packet lines.
using OwnMeasurement = std::conditional_t<BuildTraits::kPerSecondSamples, ProbeMeasurement, RecordSwitches>;

// The grandmaster's address resolution of the build: the IPv6 neighbour table or the IPv4 ARP
// cache (with the layer-2 probe's fixed group MACs).
using BuildNet = std::conditional_t<BuildTraits::kIpv6Interfaces, ProbeNet6, ProbeNet>;

// The daemon's outside dependencies.
struct ProbeDaemonEnv {
  ParamSource* params = nullptr;
  StartupSystem* system = nullptr;
  svc::Ipv4NetSystem* net = nullptr;
  PacketEngine* engine = nullptr;
  // nullptr: the daemon's own measurement (OwnMeasurement).
  Measurement* measurement = nullptr;
  ReportSink* report = nullptr;
  StackLinks* stack = nullptr;
  PortMessaging* messaging = nullptr;
  // Called once the shared state exists, before PreParam, so that the real parts can reach it.
  std::function<void(ProbeDaemonState&)> attach;
  // Detaching again in quiet mode (nullptr: stays attached).
  std::function<int()> daemonize;
  int consoleFd = STDIN_FILENO;
};

// What the daemon's engine reads of the shared context.
class ContextFlags : public DaemonFlags {
 public:
  explicit ContextFlags(ProbeDaemonState& s) : s_(s) {}
  bool standby() override;
  bool recordsConfigured() override;
  bool debugMode() override;
  void wakeDispatcher() override;
  bool forwardStarted() override;
  bool monitorStarted() override;
  void requestUnicastFromMaster(int tries) override;

 private:
  ProbeDaemonState& s_;
};

// The process-wide state the threads share, built once by runProbeDaemon.
struct ProbeDaemonState {
  explicit ProbeDaemonState(ProbeDaemonEnv& env);
  ~ProbeDaemonState();
  ProbeDaemonState(const ProbeDaemonState&) = delete;
  ProbeDaemonState& operator=(const ProbeDaemonState&) = delete;

  ProbeDaemonContext ctx;
  ProbeClockItf clock;
  OwnMeasurement ownMeasurement;
  BuildIfaceTable table;
  BuildNet net;
  ContextFlags flags;
  ProbeEnv deps;
  ProbeApi api;
  ProbeStartup startup;
  StopRequest stopRequest;
  // Each post lets the dispatcher run the engine once more.
  Semaphore dispatcherWakeup{};
};

// The dispatcher: SCHED_FIFO 30 (set by the daemon's thread start), runs the engine once per
// wake-up until stop, then destroys the engine environment.
void dispatcherThread(ProbeDaemonState& s);
// The timer: a tick event every 1 ms while the engine runs; once a second the record switches,
// the grandmaster address check and the role check; the stop SIGTERM asked for.
void timerThread(ProbeDaemonState& s, ParamSource& params);
// The console (-d): "q" stops the daemon, any other line goes to the command interpreter.
void keyboardListenerThread(ProbeDaemonState& s, int fd);

// The program's body after the skeleton's start: its exit status.
int runProbeDaemon(plat::Daemon& daemon, ProbeDaemonEnv& env);

}  // namespace probe
