// The NTP daemon of one packet port: the main of every NTP build (ntpsrv6 over IPv6, ntpsrv4 over
// IPv4), which differ here only in the probe path they join.
//
//   ntpsrv6 [-d] [-f]      ntpsrv4 [-d] [-f]
//
// Instance 0 serves eth2 (or bond0); instance 1 runs under the second name (ntpsrv61, ntpsrv41)
// and serves eth3, or idles while the ports are bonded. -d runs in the foreground with traces on
// standard output, -f in the foreground; otherwise the daemon detaches.
#include <memory>

#include "ntp/daemon.h"
#include "ntp/env.h"
#include "ntp/mgmt_server.h"
#include "ntp/probe_join.h"
#include "ntp_build_traits.h"
#include "ntpengine/engine.h"
#include "platform/daemon.h"
#include "platform/daemonize.h"
#include "ptpengine/driver.h"

int main(int argc, char** argv) {
  return plat::run_daemon(ntp::daemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    ntp::NtpServiceState state;
    // The program's packet-engine driver, bound to the driver's request names for its life.
    ptpengine::PacketEngineDriver driver;
    ptpengine::DriverBinding binding(driver);
    // The build's packet engine: its control and the own client's programming.
    ntpengine::NtpPacketEngine engine(state, static_cast<ntpengine::IpVersion>(ntp::BuildTraits::kIpVersion));
    // The probe's network path of the build (it opens nothing in server mode).
    const std::unique_ptr<ntp::ProbePath> probe = ntp::joinProbePath(state);
    ntp::RealNtpEnv real(&engine, &engine, probe.get());
    engine.setProbePath(&real.env().probe);
    ntp::NtpDaemonEnv env;
    env.deps = &real.env();
    env.management = [](ntp::NtpServiceState& s, ntp::NtpEnv& deps) { ntp::managementThread(s, deps); };
    env.wakeManagement = [](ntp::NtpServiceState& s) { return ntp::wakeManagementServer(s); };
    env.daemonize = [] { return plat::daemonize(); };
    return ntp::runNtpDaemon(daemon, env, state);
  });
}
