#include <cstdint>
#include <memory>

#include "ptpgm/address_learning.h"
#include "ptpgm/api_learn_env.h"
#include "ptpgm/client_mac_cycle.h"
#include "ptpgm/ipv4_client_macs.h"
#include "svc/ipv4_reach.h"

namespace ptpgm {

namespace {

class Ipv4Learning : public AddressLearning {
 public:
  explicit Ipv4Learning(GmEnv& deps) : env(deps, nullptr), macs(env, svc::realIpv4NetSystem()), cycle(env, macs) {}
  void attachFacts(DaemonFacts& facts) override { env.setFacts(&facts); }

  // The echo requests are the resolver's (at most one per target and second), not the
  // environment's.
  ApiLearnEnv env;
  Ipv4ClientMacs macs;
  ClientMacCycle cycle;
};

}  // namespace

std::unique_ptr<AddressLearning> joinAddressLearning(RealEnv& real, MgmtModules& modules, GmDaemonEnv& env) {
  auto joined = std::make_unique<Ipv4Learning>(real.env());
  Ipv4Learning& l = *joined;
  real.setClientReachability(&l.macs);
  modules.clientMacLoops = {[&l] { return static_cast<std::uint16_t>(l.cycle.loops()); },
                            [&l] { l.cycle.clearLoops(); }};
  modules.clientMac = [&l](std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local) {
    Address::Text text{};
    return l.macs.getClientMac(ifIndex, Address::toText(address, text), mac, local);
  };
  modules.clientMacSnapshot = [&l](PTP2_Env_T* e) {
    l.env.setApi(e->api);
    l.cycle.fillSnapshot(clientMacNodes(e));
  };
  // Static clients at start-up and request 15 add only a client whose (or whose gateway's) ARP
  // entry is found.
  modules.clientReachable = [&l](std::uint16_t ifIndex, ConstAddressSpan address, int retries) {
    Address::Text text{};
    return l.macs.checkClientReachable(ifIndex, Address::toText(address, text), retries);
  };
  // The reflector's client-MAC thread returns at once: a client keeps the MAC found when its node
  // was created, and no client is paused for want of one.
  env.threads.clientMac = [&l](PTP2_ApiState& api) {
    if constexpr (BuildTraits::kClientMacCycle) {
      l.env.setApi(&api);
      l.cycle.run();
    } else {
      (void)l;
      (void)api;
    }
  };
  // No raw MAC-learning thread: the ARP cache is the only MAC cache.
  env.threads.pakMac = nullptr;
  return joined;
}

}  // namespace ptpgm
