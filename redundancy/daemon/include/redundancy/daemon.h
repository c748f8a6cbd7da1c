// The program hsbd: its daemon description and its body.
#pragma once

#include "platform/daemon.h"
#include "redundancy/real_env.h"

namespace hsbd {

plat::DaemonSpec hsbd_daemon_spec();
// The whole start after the options: the FPGA device, the status block, the threads; runs until
// the process is killed (or, in tests, the daemon is stopped). The exit status.
int run_hsbd(plat::Daemon& d, RealEnv& real);

}  // namespace hsbd
