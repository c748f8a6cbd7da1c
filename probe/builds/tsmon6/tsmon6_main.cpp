// tsmon6: the IPv6 PTP probe daemon of one packet port.
//
//   tsmon6 [-d] [-f]
//
// Instance 0 serves eth2 (or bond0); instance 1 runs under the name tsmon61 and serves eth3, or
// runs quietly while the ports are bonded. -d runs in the foreground with traces and a console on
// standard input, -f in the foreground; otherwise the daemon detaches.
#include <unistd.h>

#include "platform/daemon.h"
#include "platform/daemonize.h"
#include "probe/daemon.h"
#include "probe/frame_analyser.h"
#include "probe/real_env.h"
#include "probe/udp6_port.h"
#include "ptpengine/driver.h"

int main(int argc, char** argv) {
  return plat::run_daemon(probe::daemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    // The program's packet-engine driver, bound to the driver's request names for its life.
    ptpengine::PacketEngineDriver driver;
    ptpengine::DriverBinding binding(driver);
    probe::RealProbeParts parts(probe::makeIpv6ProbeBuild);
    probe::ProbeMessaging messaging;
    probe::ProbeDaemonEnv env;
    env.params = &probe::istateParamSource();
    env.system = &parts;
    env.engine = &parts.engine();
    env.report = &parts;
    env.stack = &parts;
    env.messaging = &messaging;
    env.attach = [&parts](probe::ProbeDaemonState& s) { parts.attach(s); };
    env.daemonize = [] { return plat::daemonize(); };
    env.consoleFd = STDIN_FILENO;
    return probe::runProbeDaemon(daemon, env);
  });
}
