// The IPv6 builds' learning joined to the daemon: the MAC cache of the PTP interface's received
// frames (the raw MAC-learning thread), the neighbour table and the client-MAC thread.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "ptpgm/address_learning.h"
#include "ptpgm/client_learning.h"

namespace ptpgm {

namespace {

class Ipv6Learning : public AddressLearning {
 public:
  explicit Ipv6Learning(GmEnv& deps) : learning(deps) {}
  void attachFacts(DaemonFacts& facts) override { learning.attachFacts(facts); }
  ClientLearning learning;
};

}  // namespace

std::unique_ptr<AddressLearning> joinAddressLearning(RealEnv& real, MgmtModules& modules, GmDaemonEnv& env) {
  auto joined = std::make_unique<Ipv6Learning>(real.env());
  ClientLearning& learning = joined->learning;
  modules.macCounters = [&learning](std::uint32_t out[5]) {
    const PakmacStats s = learning.learner().cache().stats();
    const std::uint32_t counters[5] = {s.echoReplies, s.signaling, s.hits, s.misses, s.full};
    std::copy_n(counters, 5, out);
  };
  modules.clientMacLoops = {[&learning] { return static_cast<std::uint16_t>(learning.learner().loops()); },
                            [&learning] { learning.learner().clearLoops(); }};
  modules.clientMac = [&learning](std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                  std::uint8_t* local) { return learning.getClientMac(ifIndex, address, mac, local); };
  // A REQUEST of a client whose MAC is not known yet does not hold the dispatcher: learning
  // resolves it on its own thread and hands the REQUEST back once the MAC is in.
  modules.clientMacForFrame = [&learning](std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                          std::uint8_t* local, ReceivedFrame& frame) {
    return learning.getClientMacForFrame(ifIndex, address, mac, local, frame);
  };
  modules.clientMacSnapshot = [&learning](PTP2_Env_T* e) { learning.fillClientMacSnapshot(e); };
  // Static clients at start-up and request 15 add only a client whose (or whose gateway's)
  // neighbour entry is found.
  modules.clientReachable = [&learning](std::uint16_t ifIndex, ConstAddressSpan address, int retries) {
    return learning.checkClientReachable(ifIndex, address, retries);
  };
  env.threads.clientMac = [&learning](PTP2_ApiState& api) { learning.clientMacThread(api); };
  env.threads.pakMac = [&learning](PTP2_ApiState& api) { learning.pakMacThread(api); };
  return joined;
}

}  // namespace ptpgm
