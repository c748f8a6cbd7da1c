// ucgm6: the PTP grandmaster daemon of one packet port (IPv6, unicast).
//
//   ucgm6 [-d] [-f]
//
// Instance 0 serves eth2 (or bond0); instance 1 runs under the name ucgm61 and serves eth3, or
// idles while the ports are bonded or in extended mode. -d runs in the foreground with traces on
// standard output and a console on standard input, -f in the foreground; otherwise the daemon
// detaches.
#include <unistd.h>

#include <algorithm>

#include "platform/daemon.h"
#include "platform/daemonize.h"
#include "ptpgm/daemon.h"
#include "ptpgm/env.h"
#include "ptpgm/mac_learning.h"
#include "ptpgm/mgmt_modules.h"
#include "ptpnet/port_itf.h"

int main(int argc, char** argv) {
  return plat::run_daemon(ptpgm::ucgm6DaemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    ptpgm::RealEnv real;
    ptpgm::MgmtModules modules;
    ptpgm::GmDaemonEnv env;
    ptpgm::PakmacCache macs;
    ptpgm::DaemonFacts* facts = nullptr;
    env.deps = &real.env();
    env.params = &ptpgm::istateParamSource();
    env.modules = &modules;
    env.links = &modules;
    env.threads.management = modules.managementThread();
    env.threads.wakeManagement = modules.wakeManagement();
    env.attachParts = [&modules](ptpgm::DaemonParts& parts) { modules.attach(parts); };
    modules.macCounters = [&macs](std::uint32_t out[5]) {
      const ptpgm::PakmacStats s = macs.stats();
      const std::uint32_t counters[5] = {s.echoReplies, s.signaling, s.hits, s.misses, s.full};
      std::copy_n(counters, 5, out);
    };
    env.daemonize = [] { return plat::daemonize(); };
    env.consoleFd = STDIN_FILENO;
    env.attachFacts = [&modules, &facts](ptpgm::DaemonFacts& f) {
      facts = &f;
      modules.interfaceRateTlv = [&f] { return f.interfaceRateTlv(); };
      modules.linkSpeedCode = [&f] { return f.linkSpeedCode(); };
    };
    // Address learning: the MAC cache of the PTP interface's received frames, and the clients'
    // MACs resolved from it. Both start after the start-up's facts exist.
    env.threads.pakMac = [&macs, &facts](PTP2_ApiState& api) {
      ptpgm::pakMacThread(api, macs, facts != nullptr ? facts->ptpIfaceName() : "", PTP2_PortItf_T_isVlanMode() != 0);
    };
    modules.clientMac = [&macs, &facts](std::uint16_t ifIndex, const std::uint8_t* ipv6, std::uint8_t* mac,
                                        std::uint8_t* local) {
      if (facts == nullptr) {
        return -1;
      }
      ptpgm::Ipv6Address address{};
      std::copy_n(ipv6, address.size(), address.begin());
      ptpgm::MacAddress found{};
      const int rc = ptpgm::resolveClientMac(macs, *facts, ifIndex, address, found, local);
      if (rc == 0) {
        std::copy_n(found.begin(), found.size(), mac);
      }
      return rc;
    };
    return ptpgm::runDaemon(daemon, env);
  });
}
