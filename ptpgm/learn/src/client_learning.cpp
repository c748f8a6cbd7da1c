/*
 * Connects the engine to ClientMacLearner: calls that carry engine types are turned into the
 * learner's plain arguments, and its results into what the engine expects. The environment is
 * built before the learner, which keeps working through it. The two thread entry points and the
 * snapshot call hand over the control interface before they enter the learner. The resolver thread
 * lives inside clientMacThread, so deferred lookups are possible only while that runs.
 */
#include "ptpgm/client_learning.h"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/thread.h"
#include "ptpgm/api.h"
#include "ptpgm/api_learn_env.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/icmp_echo.h"
#include "ptpgm/learn_rows.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/message.h"

namespace ptpgm {

ClientLearning::ClientLearning(GmEnv& deps) : ClientLearning(deps, sendEchoRequest) {}

ClientLearning::ClientLearning(GmEnv& deps, EchoRequest echo)
    : env_(std::make_unique<ApiLearnEnv>(deps, std::move(echo))), learner_(std::make_unique<ClientMacLearner>(*env_)) {}

ClientLearning::~ClientLearning() = default;

void ClientLearning::attachFacts(DaemonFacts& facts) { env_->setFacts(&facts); }

void ClientLearning::clientMacThread(PTP2_ApiState& api) {
  env_->setApi(&api);
  plat::JoinableThread resolver;
  // A failed start is not fatal: the learner sees no running resolver, and first contacts are then
  // resolved on the caller's own thread.
  if (!resolver.start("clientMacLookup", [this] { learner_->resolverThread(); })) {
    plat::log_msg(LOG_ERR, "%s", "PTP: Can't create client MAC resolver thread");
  }
  learner_->clientMacThread();
  // The resolver posts to the dispatcher: it ends before the daemon tears the control interface down.
  learner_->stopResolver();
  resolver.join();
}

void ClientLearning::pakMacThread(PTP2_ApiState& api) {
  env_->setApi(&api);
  learner_->pakMacThread();
}

int ClientLearning::getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                 std::uint8_t* local) {
  return learner_->getClientMac(ifIndex, address.data(), mac, local);
}

int ClientLearning::getClientMacForFrame(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                         std::uint8_t* local, ReceivedFrame& frame) {
  const PTP2_Message* msg = frame.message;
  // Only a Signaling frame is handled again later: its requests ask for nothing timed. Its type
  // is the low nibble of the first octet.
  if (msg == nullptr || msg->data == nullptr || msg->dataLength == 0 || (msg->data[0] & 0x0F) != PTP2_MSG_SIGNALING) {
    return getClientMac(ifIndex, address, mac, local);
  }
  // The callback runs later on the resolver thread, so it owns a copy of the bytes and does not
  // depend on the frame's buffer.
  std::vector<std::uint8_t> bytes(msg->data, msg->data + msg->dataLength);
  ClientMacLearner::Known known = [env = env_.get(), type = frame.eventType, id = frame.ifIndex,
                                   bytes = std::move(bytes),
                                   source = msg->address] { env->postFrame(type, id, bytes, source); };
  const int result = learner_->getClientMacOrDefer(ifIndex, address.data(), mac, local, std::move(known));
  if (result == 1) {
    // The learner's 1 means the callback was queued. The caller still gets -1, as there is no MAC
    // yet, and kept tells it that this is a postponement and not a failure.
    frame.kept = true;
    return -1;
  }
  return result;
}

int ClientLearning::checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries) {
  // A negative count becomes 0; cast directly, -1 would turn into 4294967295 retries.
  return learner_->checkClientReachable(ifIndex, address.data(), retries > 0 ? static_cast<std::uint32_t>(retries) : 0);
}

void ClientLearning::fillClientMacSnapshot(PTP2_Env_T* env) {
  env_->setApi(env->api);
  learner_->fillSnapshot(clientMacNodes(env));
}

}  // namespace ptpgm
