// The program todd: its daemon description and its body.
#pragma once

#include "platform/daemon.h"
#include "tod/real_env.h"
#include "tod/todd.h"

namespace tod {

// `todd [-d] [-c] [-f]`; -c sets options.console.
plat::DaemonSpec todd_daemon_spec(TodOptions& options);
// The whole start after the options: the FPGA device, then the daemon (tod/main_loop.h). Runs
// until the process is killed (or, in tests, the daemon is stopped). The exit status.
int run_todd_program(plat::Daemon& d, RealEnv& real, const TodOptions& options);

}  // namespace tod
