// The NTP daemon's shell: instance, bonding, the idle instance, the start-up order (start-up
// parameters, timer and management threads, engine start), SIGTERM and the shutdown order.
//
//   <program> [-d] [-f]      (the second packet port's instance runs under the build's second name)
//
// main runs runNtpDaemon as the body of the card's daemon skeleton (daemonSpec: options,
// banners, root check, detaching) with the real environment; tests build a skeleton Daemon and an
// environment of doubles and run the same order in-process.
#pragma once

#include <functional>
#include <string_view>

#include "ntp/env.h"
#include "ntp/service_state.h"
#include "platform/daemon.h"

namespace ntp {

// Everything the shell reaches outside itself.
struct NtpDaemonEnv {
  NtpEnv* deps = nullptr;
  // The management thread (runs until the stop flag is set) and its wake-up; empty: none.
  std::function<void(NtpServiceState&, NtpEnv&)> management;
  std::function<int(NtpServiceState&)> wakeManagement;
  // Detaches the process (0 / -1): the idle instance detaches once more unless -f was given.
  std::function<int()> daemonize;
  // Called once the state exists, before the bonding read (tests keep it to stop the daemon).
  std::function<void(NtpServiceState&)> started;
};

// The skeleton's description of the build's program: options "fd", the -d and -f lines, root only, and the
// start-up failures' messages.
plat::DaemonSpec daemonSpec();

// 1 when the program name holds the build's second-instance name (the second packet engine), else 0.
std::uint16_t instanceFromProgramName(std::string_view program);

// IState 1047 "PTP Port", up to five tries 500 ms apart: 1 bonded (255), 0 not, -1 unreadable.
int getBondingMode(NtpEnv& env);

// The start-up parameters and the probe's port interface: 0, or -1.
int PreParam(NtpServiceState& s, NtpEnv& env);
// The packet engine's start, active engine, standby pause and the service: 0, or -1 (the engine
// stopped again when its start failed).
int PostParam(NtpServiceState& s, NtpEnv& env);

// The timer thread: the one-second task while started, until the stop flag is set.
void timerThread(NtpServiceState& s, NtpEnv& env);

// The shell's run after the skeleton's start: from the bonding read to the end of the shutdown,
// over the run's state (created by main beside the modules that hold it). The process's exit
// status.
int runNtpDaemon(plat::Daemon& daemon, NtpDaemonEnv& env, NtpServiceState& s);

}  // namespace ntp
