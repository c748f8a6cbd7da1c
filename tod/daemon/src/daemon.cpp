/*
 * Describes the daemon to the platform code and starts it. The option callback records console
 * mode in the caller's options, which must outlive the description because they are captured by
 * reference.
 */
#include "tod/daemon.h"

#include "platform/thread.h"
#include "tod/main_loop.h"

namespace tod {

plat::DaemonSpec todd_daemon_spec(TodOptions& options) {
  plat::DaemonSpec dspec;
  dspec.name = "todd";
  dspec.options = "dcf";
  dspec.on_option = [&options](int letter, const char*) {
    if (letter == 'c') {
      options.console = true;
    }
  };
  dspec.debug_banner = "Running in debug mode ... \n";
  dspec.foreground_banner = "Running in foreground ... \n";
  dspec.daemonize_failure = {.log = "Unable to start daemon", .err = "", .status = 0};
  return dspec;
}

int run_todd_program(plat::Daemon& d, RealEnv& real, const TodOptions& options) {
  (void)plat::set_current_priority(80, "todd");
  // Without the device no Todd is built, and the program ends with status 0.
  if (!real.fpga.open()) {
    log_line("Cannot open FPGA device");
    return 0;
  }
  TodEnv env = real.env();
  TodOptions mode = options;
  // Debug mode comes from the platform daemon, not from the option callback.
  mode.debug = d.debug();
  Todd t(env, mode);
  return run_todd(d, t);
}

}  // namespace tod
