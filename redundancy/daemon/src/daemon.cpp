/*
 * Starts the daemon in a fixed order: FPGA device, shared status block, then the threads that work
 * on both. The calling thread then waits for a stop. A step that fails ends the run with exit
 * status 1.
 */
#include "redundancy/daemon.h"

#include <cstdio>

#include "redundancy/startup.h"

namespace hsbd {

plat::DaemonSpec hsbd_daemon_spec() {
  plat::DaemonSpec dspec;
  dspec.name = "hsbd";
  dspec.debug_banner = "HSBD: Running redundancy daemon in debug mode... \n";
  dspec.foreground_banner = "HSBD: Running redundancy daemon in foreground mode... \n";
  dspec.daemonize_failure = {.log = "HSBD: Unable to initialize daemon mode", .err = "", .status = 0};
  return dspec;
}

int run_hsbd(plat::Daemon& d, RealEnv& real) {
  if (!real.fpga.open()) {
    std::perror("HSBD: fpga");
    return 1;
  }
  const char* what = "shmget";
  std::uint8_t* block = create_block(&what);
  if (block == nullptr) {
    std::perror(what[2] == 'g' ? "HSBD: shmget" : "HSBD: shmat");
    return 1;
  }
  HsbdEnv env = real.env();
  Hsbd h(env, block, d.debug());
  if (!start_hsbd(d, h)) {
    // Some threads may already run on h, so they are told to stop and joined before h goes out of
    // scope.
    h.stopping.store(true);
    d.join_threads();
    return 1;
  }
  // The daemon has no stop of its own; a test's stop ends the threads' loops.
  d.wait_for_stop();
  h.stopping.store(true);
  d.join_threads();
  return 0;
}

}  // namespace hsbd
