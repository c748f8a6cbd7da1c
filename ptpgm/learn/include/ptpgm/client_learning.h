// Client address learning joined to the daemon: the unicast port's MAC lookup, the dispatcher's
// client-MAC snapshot, the reachability check of static and requested clients, and the two
// learning threads (raw frames into the MAC cache; the clients behind a gateway), over the
// daemon's control interface and interface table.
//
// main creates it beside the engine's modules, hooks its operations into them and hands its
// threads to the daemon.
#pragma once

#include <memory>
#include <span>

#include "ptpgm/address.h"
#include "ptpgm/client_mac.h"
#include "ptpgm/env.h"

struct PTP2_ApiState;
struct PTP2_Env_T;

namespace ptpgm {

class ApiLearnEnv;
class DaemonFacts;

class ClientLearning {
 public:
  explicit ClientLearning(GmEnv& deps);
  ~ClientLearning();
  ClientLearning(const ClientLearning&) = delete;
  ClientLearning& operator=(const ClientLearning&) = delete;

  // The interface table and start-up facts, once the start-up has them.
  void attachFacts(DaemonFacts& facts);
  // The thread routines (DaemonThreads::clientMac and pakMac).
  void clientMacThread(PTP2_ApiState& api);
  void pakMacThread(PTP2_ApiState& api);

  // The dispatcher's operations (UnicastModules::clientMac and clientMacSnapshot).
  int getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local);
  void fillClientMacSnapshot(PTP2_Env_T* env);
  // Static clients and management request 15 (DaemonLinks::checkClientReachable).
  int checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries);

  ClientMacLearner& learner() { return *learner_; }

 private:
  std::unique_ptr<ApiLearnEnv> env_;
  std::unique_ptr<ClientMacLearner> learner_;
};

}  // namespace ptpgm
