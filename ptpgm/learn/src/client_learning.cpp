#include "ptpgm/client_learning.h"

#include <atomic>
#include <cstring>

#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/icmp_echo.h"
#include "ptpgm/learn_rows.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

class ClientLearning::ApiLearnEnv : public LearnEnv {
 public:
  explicit ApiLearnEnv(GmEnv& deps) : deps_(deps) {}

  void setFacts(DaemonFacts* facts) { facts_.store(facts); }
  void setApi(PTP2_ApiState* api) { api_.store(api); }

  int ifaceRow(std::uint16_t row, LearnIfaceRow& out) override {
    DaemonFacts* facts = facts_.load();
    return facts != nullptr ? readLearnIfaceRow(*facts, row, out) : -1;
  }
  int ifaceVlan(std::uint16_t row, std::uint16_t* vlanId) override {
    DaemonFacts* facts = facts_.load();
    std::uint16_t priority = 0;
    return facts != nullptr ? facts->getIfaceVlan(row, vlanId, &priority) : -1;
  }
  int isOwnIpAddress(const std::uint8_t* address) override {
    // Row 0 is the own-address pseudo-node's only in Hybrid addressing.
    DaemonFacts* facts = facts_.load();
    std::array<std::uint8_t, 16> own{};
    if (facts == nullptr || addressingMode() != 2 || facts->getIfaceIpAddr(0, own) != 0) {
      return 0;
    }
    return std::memcmp(own.data(), address, own.size()) == 0 ? 1 : 0;
  }
  std::uint8_t addressingMode() override { return PTP2_ClockItf_T_getAddressingMode(); }
  bool vlanMode() override { return deps_.stack.portVlanMode() != 0; }
  std::string ptpIfaceName() override {
    DaemonFacts* facts = facts_.load();
    return facts != nullptr ? facts->ptpIfaceName() : "";
  }
  bool serving() override {
    PTP2_ApiState* api = api_.load();
    return api != nullptr && api->shell.standby.load() == 0 && PTP2_Api_isRunning(api) != 0;
  }
  bool stopping() override {
    PTP2_ApiState* api = api_.load();
    return api != nullptr && api->shell.stop.load() != 0;
  }
  bool debug() override {
    PTP2_ApiState* api = api_.load();
    return api != nullptr && api->shell.debug != 0;
  }
  void injectCommandLine(const std::string& line) override {
    if (PTP2_ApiState* api = api_.load(); api != nullptr && queueCommandLine(api, line) != 0) {
      wakeDispatcher(api->shell);
    }
  }
  void requestClientMacSnapshot() override {
    PTP2_ApiState* api = api_.load();
    if (api == nullptr) {
      return;
    }
    PTP2_EnvEvent_T event{};
    event.eventType = PTP2_EV_CLIENT_MAC;
    (void)PTP2_Api_postEvent(api, &event, 0);
    wakeDispatcher(api->shell);
  }
  int sendEchoRequest(const char* ifName, const std::uint8_t* address) override {
    return ptpgm::sendEchoRequest(ifName, address, sequence_.fetch_add(1), debug());
  }
  plat::CommandRunner& runner() override { return deps_.runner; }
  plat::Clock& clock() override { return deps_.clock; }

 private:
  GmEnv& deps_;
  std::atomic<DaemonFacts*> facts_{nullptr};
  std::atomic<PTP2_ApiState*> api_{nullptr};
  std::atomic<std::uint16_t> sequence_{0};
};

ClientLearning::ClientLearning(GmEnv& deps)
    : env_(std::make_unique<ApiLearnEnv>(deps)), learner_(std::make_unique<ClientMacLearner>(*env_)) {}

ClientLearning::~ClientLearning() = default;

void ClientLearning::attachFacts(DaemonFacts& facts) { env_->setFacts(&facts); }

void ClientLearning::clientMacThread(PTP2_ApiState& api) {
  env_->setApi(&api);
  learner_->clientMacThread();
}

void ClientLearning::pakMacThread(PTP2_ApiState& api) {
  env_->setApi(&api);
  learner_->pakMacThread();
}

int ClientLearning::getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                 std::uint8_t* local) {
  return learner_->getClientMac(ifIndex, address.data(), mac, local);
}

int ClientLearning::checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries) {
  return learner_->checkClientReachable(ifIndex, address.data(), retries > 0 ? static_cast<std::uint32_t>(retries) : 0);
}

void ClientLearning::fillClientMacSnapshot(PTP2_Env_T* env) {
  env_->setApi(env->api);
  std::vector<ClientMacRecord> nodes;
  if (PTP2_UnicastPort_T* port = env->unicastPort; port != nullptr) {
    PTP2_ListNode_T* it = nullptr;
    PTP2_List_T_iterBegin(&port->nodes, &it);
    while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
      const auto* node = reinterpret_cast<const PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
      const PTP2_ClientRecord_T& rec = node->record;
      ClientMacRecord r;
      std::memcpy(r.clockIdentity.data(), rec.clockIdentity, r.clockIdentity.size());
      std::memcpy(r.mac.data(), rec.mac, r.mac.size());
      std::memcpy(r.address.data(), rec.portAddress.address, r.address.size());
      r.ifIndex = rec.ifIndex;
      r.isStatic = rec.isStatic;
      r.local = rec.local;
      r.paused = rec.paused;
      r.multicast = rec.multicast;
      r.hybrid = rec.hybrid;
      nodes.push_back(r);
      PTP2_List_T_iterNext(&port->nodes, &it);
    }
  }
  learner_->fillSnapshot(nodes);
}

}  // namespace ptpgm
