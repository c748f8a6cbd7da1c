// Client address learning joined to the daemon: the unicast port's MAC lookup, the dispatcher's
// client-MAC snapshot, the reachability check of static and requested clients, and the two
// learning threads (raw frames into the MAC cache; the clients behind a gateway), over the
// daemon's control interface and interface table.
//
// main creates it beside the engine's modules, hooks its operations into them and hands its
// threads to the daemon.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "ptpgm/address.h"
#include "ptpgm/client_mac.h"
#include "ptpgm/env.h"
#include "ptpgm/unicast_modules.h"

struct PTP2_ApiState;
struct PTP2_Env_T;

namespace ptpgm {

class ApiLearnEnv;
class DaemonFacts;

class ClientLearning {
 public:
  explicit ClientLearning(GmEnv& deps);
  // With another echo request than the family's ICMPv6 one (a test's; 0 or -1).
  using EchoRequest =
      std::function<int(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug)>;
  ClientLearning(GmEnv& deps, EchoRequest echo);
  ~ClientLearning();
  ClientLearning(const ClientLearning&) = delete;
  ClientLearning& operator=(const ClientLearning&) = delete;

  // The interface table and start-up facts, once the start-up has them.
  void attachFacts(DaemonFacts& facts);
  // The thread routines (DaemonThreads::clientMac and pakMac). The client-MAC thread runs the
  // resolver of first contacts beside it for as long as it runs.
  void clientMacThread(PTP2_ApiState& api);
  void pakMacThread(PTP2_ApiState& api);

  // The dispatcher's operations (UnicastModules::clientMac and clientMacSnapshot).
  int getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local);
  // The dispatcher's lookup for a node its received Signaling frame creates
  // (UnicastModules::clientMacForFrame): 0 with the MAC when it is known now. Otherwise -1; the
  // echo and its wait then run on the client-MAC thread's resolver, which keeps a copy of the
  // frame and posts it to the dispatcher again once the MAC is in (a silent client's frame is
  // dropped, as its request would have been).
  int getClientMacForFrame(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local,
                           ReceivedFrame& frame);
  void fillClientMacSnapshot(PTP2_Env_T* env);
  // Static clients and management request 15 (DaemonLinks::checkClientReachable).
  int checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries);

  ClientMacLearner& learner() { return *learner_; }

 private:
  std::unique_ptr<ApiLearnEnv> env_;
  std::unique_ptr<ClientMacLearner> learner_;
};

}  // namespace ptpgm
