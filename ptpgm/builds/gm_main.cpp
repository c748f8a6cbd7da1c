// The PTP grandmaster daemon of one packet port: the main of every grandmaster build (ucgm6 over
// IPv6, ucgm4 over IPv4, the reflectors refl6 and refl4), which differ here only in the parts they
// link (the start-up module, the address learning, the reflector nodes).
//
//   ucgm6 [-d] [-f]      ucgm4 [-d] [-f]      refl6 [-d] [-f]      refl4 [-d] [-f]
//
// Instance 0 serves eth2 (or bond0); instance 1 runs under the second name (ucgm61, ucgm41, refl61,
// refl41) and serves eth3, or idles while the ports are bonded or in extended mode. -d runs in the
// foreground with traces on standard output and a console on standard input, -f in the foreground;
// otherwise the daemon detaches.
#include <unistd.h>

#include "korv_hsbd.h"
#include "platform/daemon.h"
#include "platform/daemonize.h"
#include "ptpgm/address_learning.h"
#include "ptpgm/daemon.h"
#include "ptpgm/env.h"
#include "ptpgm/mgmt_messages.h"
#include "ptpgm/mgmt_modules.h"
#include "ptpgm/node_rules.h"
#include "ptpgm/state_transfer.h"

int main(int argc, char** argv) {
  return plat::run_daemon(ptpgm::daemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    ptpgm::RealEnv real;
    ptpgm::MgmtModules modules;
    // The rules of the build's unicast nodes: a reflector build's converts its clients.
    if constexpr (ptpgm::BuildTraits::kReflector) {
      modules.nodeRules = &ptpgm::reflectorNodeRules();
    }
    ptpgm::GmDaemonEnv env;
    env.deps = &real.env();
    env.params = &ptpgm::istateParamSource();
    env.modules = &modules;
    env.links = &modules;
    env.threads.management = modules.managementThread();
    env.threads.wakeManagement = modules.wakeManagement();
    env.attachParts = [&modules](ptpgm::DaemonParts& parts) { modules.attach(parts); };
    // Client address learning: the build's.
    const std::unique_ptr<ptpgm::AddressLearning> learning = ptpgm::joinAddressLearning(real, modules, env);
    env.daemonize = [] { return plat::daemonize(); };
    env.consoleFd = STDIN_FILENO;
    env.attachFacts = [&modules, &learning](ptpgm::DaemonFacts& f) {
      modules.interfaceRateTlv = [&f] { return f.interfaceRateTlv(); };
      modules.linkSpeedCode = [&f] { return f.linkSpeedCode(); };
      learning->attachFacts(f);
    };
    // The state-transfer file of a card pair; the redundancy daemon hears through its status
    // block when a file is written.
    ptpgm::StateTransfer transfer([](int engine) { return hsbd_ptp_state_data_ready(engine); });
    modules.readStateFile = [&transfer](PTP2_Env_T* e, const char* file) { transfer.readRedundancyFile(e, file); };
    modules.writeStateFile = [&transfer](PTP2_Env_T* e, std::uint16_t engine, const char* file) {
      transfer.writeRedundancyFile(e, engine, file);
    };
    // Management messages with the clients; the private commands only with the card's payload key.
    ptpgm::MgmtMessages messages(ptpgm::loadPayloadTables());
    modules.mgmtMessages = &messages;
    return ptpgm::runDaemon(daemon, env);
  });
}
