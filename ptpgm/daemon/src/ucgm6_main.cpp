// ucgm6: the PTP grandmaster daemon of one packet port (IPv6, unicast).
//
//   ucgm6 [-d] [-f]
//
// Instance 0 serves eth2 (or bond0); instance 1 runs under the name ucgm61 and serves eth3, or
// idles while the ports are bonded or in extended mode. -d runs in the foreground with traces on
// standard output and a console on standard input, -f in the foreground; otherwise the daemon
// detaches.
#include <unistd.h>

#include "platform/daemon.h"
#include "platform/daemonize.h"
#include "ptpgm/daemon.h"
#include "ptpgm/env.h"
#include "ptpgm/unicast_modules.h"

int main(int argc, char** argv) {
  return plat::run_daemon(ptpgm::ucgm6DaemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    ptpgm::RealEnv real;
    ptpgm::UnicastModules modules;
    ptpgm::GmDaemonEnv env;
    env.deps = &real.env();
    env.params = &ptpgm::istateParamSource();
    env.modules = &modules;
    env.daemonize = [] { return plat::daemonize(); };
    env.consoleFd = STDIN_FILENO;
    env.attachFacts = [&modules](ptpgm::DaemonFacts& facts) {
      modules.interfaceRateTlv = [&facts] { return facts.interfaceRateTlv(); };
      modules.linkSpeedCode = [&facts] { return facts.linkSpeedCode(); };
    };
    return ptpgm::runDaemon(daemon, env);
  });
}
