#include "ptpgm/client_learning.h"

#include <atomic>
#include <cstring>

#include "ptpgm/api.h"
#include "ptpgm/api_learn_env.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/icmp_echo.h"
#include "ptpgm/learn_rows.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

ClientLearning::ClientLearning(GmEnv& deps)
    : env_(std::make_unique<ApiLearnEnv>(deps, sendEchoRequest)), learner_(std::make_unique<ClientMacLearner>(*env_)) {}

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
  learner_->fillSnapshot(clientMacNodes(env));
}

}  // namespace ptpgm
