// The SyncE daemon ssmd as a whole: its description for the daemon skeleton and the body that
// main runs over the environment it built (tests run it over theirs).
#pragma once

#include "platform/daemon.h"
#include "synce/env.h"

namespace synce {

// Options -d and -f, the root check and the detach failure with the daemon's own texts.
plat::DaemonSpec ssmdDaemonSpec();

// Start-up (parameters, port interface), the timer and management threads, the SIGTERM stop,
// and the orderly end once the timer thread has ended. The exit status.
int runSsmd(plat::Daemon& daemon, SsmdEnv& env);

}  // namespace synce
