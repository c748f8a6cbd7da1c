// The grandmaster's engine modules with the management server joined: the unicast port's
// modules, plus the client-list snapshot the dispatcher builds, the client alarms, and the
// daemon links the start-up uses (static clients already listed, the list refreshed). main
// passes it as the daemon's modules and links, hands it the run's parts (attach) and runs its
// threads (management server and its wake-up).
#pragma once

#include <memory>

#include "ptpgm/client_list.h"
#include "ptpgm/daemon.h"
#include "ptpgm/daemon_links.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/unicast_modules.h"

namespace ptpgm {

class MgmtModules : public UnicastModules, public DaemonLinks {
 public:
  MgmtModules() = default;
  ~MgmtModules() override;

  // The address-learning counters request 55 reports (see MgmtLinks::macCounters), and the
  // client MAC thread's pass counter of request 42 (the receive counter is the port interface's).
  std::function<void(std::uint32_t out[5])> macCounters;
  LoopCounter clientMacLoops;
  // Address learning: whether a static client or one added by request 15 answers on interface
  // row ifIndex (DaemonLinks::checkClientReachable's contract). Unset: no client can be checked,
  // so none is reachable.
  std::function<int(std::uint16_t ifIndex, ConstAddressSpan address, int retries)> clientReachable;

  // Creates the client list and the server over the run's parts.
  void attach(DaemonParts& parts);
  // The management thread and the shutdown wake-up.
  DaemonThreads::Routine managementThread();
  DaemonThreads::Routine wakeManagement();

  ClientList* clients() { return clients_.get(); }
  MgmtServer* server() { return server_.get(); }

  // EngineModules
  void buildClientListSnapshot(PTP2_Env_T* env, std::uint32_t request) override;
  void clientAlarmSummary() override;
  void raiseClientAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind) override;

  // DaemonLinks
  bool isAddressInClientList(ConstAddressSpan address) override;
  int checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries) override;
  int injectCommandLine(std::string_view line) override;
  void refreshClientList(int flag) override;
  int interfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) override {
    return systemInterfaceMac(name, mac);
  }

 private:
  PTP2_ApiState* api_ = nullptr;
  StartupModule* startup_ = nullptr;
  std::unique_ptr<ClientList> clients_;
  std::unique_ptr<MgmtServer> server_;
};

}  // namespace ptpgm
