// ucgm6: the PTP grandmaster daemon of one packet port (IPv6, unicast).
//
//   ucgm6 [-d] [-f]
//
// Instance 0 serves eth2 (or bond0); instance 1 runs under the name ucgm61 and serves eth3, or
// idles while the ports are bonded or in extended mode. -d runs in the foreground with traces on
// standard output and a console on standard input, -f in the foreground; otherwise the daemon
// detaches.
#include <unistd.h>

#include <cstdio>

#include "platform/daemonize.h"
#include "ptpgm/daemon.h"
#include "ptpgm/env.h"
#include "ptpgm/unicast_modules.h"

int main(int argc, char** argv) {
  // Whoever watches the foreground daemon sees each line as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ptpgm::RealEnv real;
  ptpgm::GmDaemonEnv env;
  env.deps = &real.env();
  env.params = &ptpgm::istateParamSource();
  ptpgm::UnicastModules modules;
  env.modules = &modules;
  env.isRoot = [] { return ::getuid() == 0; };
  env.daemonize = [] { return plat::daemonize(); };
  env.consoleFd = STDIN_FILENO;
  return ptpgm::runDaemon(argc, argv, env);
}
