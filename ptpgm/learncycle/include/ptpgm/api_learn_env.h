// Client address learning's environment over the running daemon: the engine's control interface
// (set by the learning thread or the dispatcher's snapshot), the daemon's view of the interface
// table (set once the start-up has it) and the environment's outside dependencies; the echo
// request is the build's. Every build's learning joins the daemon through it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ptpgm/api.h"
#include "ptpgm/client_mac_cycle.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/env.h"
#include "ptpgm/learn_env.h"
#include "ptpgm/learn_rows.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

class ApiLearnEnv : public LearnEnv {
 public:
  // The echo request of the build's family (scoped to the interface; 0 or -1).
  using Echo = std::function<int(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug)>;
  ApiLearnEnv(GmEnv& deps, Echo echo) : deps_(deps), echo_(std::move(echo)) {}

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
    AddressValue own{};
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
  // Posts a copy of a received frame to the dispatcher as the port's receive thread does (the
  // same event type and interface index), dropped as that thread's would be when the queue is
  // full.
  void postFrame(std::uint32_t eventType, std::uint32_t ifIndex, std::span<const std::uint8_t> bytes,
                 const PortAddress& source) {
    PTP2_ApiState* api = api_.load();
    if (api == nullptr || bytes.empty()) {
      return;
    }
    auto* copy = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (copy == nullptr) {
      return;
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    PTP2_EnvEvent_T event;
    PTP2_EnvEvent_T_init(&event, eventType);
    event.message.length = static_cast<std::uint32_t>(bytes.size());
    event.message.dataLength = event.message.length;
    event.message.buffer = copy;
    event.message.data = copy;
    event.message.address = source;
    event.id = ifIndex;
    if (PTP2_Api_postEvent(api, &event, 1) == 0) {
      std::free(copy);
      return;
    }
    wakeDispatcher(api->shell);
  }
  int sendEchoRequest(const char* ifName, const std::uint8_t* address) override {
    return echo_ ? echo_(ifName, address, sequence_.fetch_add(1), debug()) : -1;
  }
  plat::CommandRunner& runner() override { return deps_.runner; }
  plat::Clock& clock() override { return deps_.clock; }

 private:
  GmEnv& deps_;
  Echo echo_;
  std::atomic<DaemonFacts*> facts_{nullptr};
  std::atomic<PTP2_ApiState*> api_{nullptr};
  std::atomic<std::uint16_t> sequence_{0};
};

// The unicast port's nodes as the client-MAC snapshot takes them: identity, MAC, address (as the
// build's records carry it: its bytes, or on IPv4 its dotted text), interface row and flags. A
// node whose address does not read is left out.
std::vector<ClientMacRecord> clientMacNodes(PTP2_Env_T* env);

}  // namespace ptpgm
