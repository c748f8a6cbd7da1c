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

#include "korv_hsbd.h"
#include "platform/daemon.h"
#include "platform/daemonize.h"
#include "ptpgm/client_learning.h"
#include "ptpgm/daemon.h"
#include "ptpgm/env.h"
#include "ptpgm/mgmt_messages.h"
#include "ptpgm/mgmt_modules.h"
#include "ptpgm/state_transfer.h"

int main(int argc, char** argv) {
  return plat::run_daemon(ptpgm::daemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    ptpgm::RealEnv real;
    ptpgm::MgmtModules modules;
    ptpgm::GmDaemonEnv env;
    // Client address learning: the MAC cache of the PTP interface's received frames, the
    // neighbour table, and the client-MAC thread.
    ptpgm::ClientLearning learning(real.env());
    env.deps = &real.env();
    env.params = &ptpgm::istateParamSource();
    env.modules = &modules;
    env.links = &modules;
    env.threads.management = modules.managementThread();
    env.threads.wakeManagement = modules.wakeManagement();
    env.attachParts = [&modules](ptpgm::DaemonParts& parts) { modules.attach(parts); };
    modules.macCounters = [&learning](std::uint32_t out[5]) {
      const ptpgm::PakmacStats s = learning.learner().cache().stats();
      const std::uint32_t counters[5] = {s.echoReplies, s.signaling, s.hits, s.misses, s.full};
      std::copy_n(counters, 5, out);
    };
    modules.clientMacLoops = {[&learning] { return static_cast<std::uint16_t>(learning.learner().loops()); },
                              [&learning] { learning.learner().clearLoops(); }};
    env.daemonize = [] { return plat::daemonize(); };
    env.consoleFd = STDIN_FILENO;
    env.attachFacts = [&modules, &learning](ptpgm::DaemonFacts& f) {
      modules.interfaceRateTlv = [&f] { return f.interfaceRateTlv(); };
      modules.linkSpeedCode = [&f] { return f.linkSpeedCode(); };
      learning.attachFacts(f);
    };
    modules.clientMac = [&learning](std::uint16_t ifIndex, ptpgm::ConstAddressSpan address, std::uint8_t* mac,
                                    std::uint8_t* local) {
      return learning.getClientMac(ifIndex, address, mac, local);
    };
    modules.clientMacSnapshot = [&learning](PTP2_Env_T* e) { learning.fillClientMacSnapshot(e); };
    // Static clients at start-up and request 15 add only a client whose (or whose gateway's)
    // neighbour entry is found.
    modules.clientReachable = [&learning](std::uint16_t ifIndex, ptpgm::ConstAddressSpan address, int retries) {
      return learning.checkClientReachable(ifIndex, address, retries);
    };
    env.threads.clientMac = [&learning](PTP2_ApiState& api) { learning.clientMacThread(api); };
    env.threads.pakMac = [&learning](PTP2_ApiState& api) { learning.pakMacThread(api); };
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
