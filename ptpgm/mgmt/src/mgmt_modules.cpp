/*
 * Builds the client list and the management server from the daemon's parts and passes the daemon's
 * calls on to them. attach() comes first: before it the client list calls do nothing, the address
 * lookup answers false and an injected command line gives -1. The thread routines capture this
 * object and look at server_ only when they run, so they may be made before attach(), but the
 * object must outlive their threads.
 */
#include "ptpgm/mgmt_modules.h"

#include "platform/clock.h"
#include "ptpgm/api.h"
#include "ptpgm/startup_module.h"
#include "ptpnet/port_itf.h"

namespace ptpgm {

MgmtModules::~MgmtModules() = default;

void MgmtModules::attach(DaemonParts& parts) {
  api_ = &parts.api;
  startup_ = &parts.startup;
  clients_ = std::make_unique<ClientList>(parts.api);
  clients_->attachHousekeeping(&parts.housekeeping);
  MgmtLinks links;
  links.startup = &parts.startup;
  links.params = &parts.params;
  links.links = &parts.links;
  links.macCounters = macCounters;
  links.clientMacLoops = clientMacLoops;
  // The port receive thread's frame count, kept by the port interface of the environment.
  StackServices& stack = parts.api.deps.stack;
  // Both functions keep a reference to the stack services, so parts.api must outlive server_. The
  // server calls the second one to zero the count when its run starts.
  links.receiveLoops = {[&stack] { return stack.portItf().record().receivedFrames.load(); },
                        [&stack] { stack.portItf().record().receivedFrames.store(0); }};
  server_ = std::make_unique<MgmtServer>(parts.api, *clients_, links);
}

DaemonThreads::Routine MgmtModules::managementThread() {
  return [this](PTP2_ApiState& api) {
    if (server_ != nullptr) {
      server_->run();
    }
    // Without a server (its socket refused) the thread still lives until the stop flag.
    while (api.shell.stop.load() == 0) {
      plat::sleep_ms(10);
    }
  };
}

DaemonThreads::Routine MgmtModules::wakeManagement() {
  return [this](PTP2_ApiState&) {
    if (server_ != nullptr) {
      (void)server_->wake();
    }
  };
}

void MgmtModules::buildClientListSnapshot(PTP2_Env_T* env, std::uint32_t request) {
  if (clients_ != nullptr) {
    clients_->build(env, request);
  }
}

void MgmtModules::clientAlarmSummary() {
  if (clients_ != nullptr) {
    clients_->raiseAlarm(nullptr, 0);
  }
}

void MgmtModules::raiseClientAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind) {
  if (clients_ != nullptr) {
    clients_->raiseAlarm(clockIdentity, kind);
  }
}

bool MgmtModules::isAddressInClientList(ConstAddressSpan address) {
  return clients_ != nullptr && clients_->contains(address);
}

int MgmtModules::checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries) {
  // With no probe installed the answer is -1, not a claim that the client was reached.
  return clientReachable ? clientReachable(ifIndex, address, retries) : -1;
}

int MgmtModules::injectCommandLine(std::string_view line) {
  // The null test guards both the queue call and the api_->shell below. The dispatcher is woken
  // only after the line is queued, so it finds the line when it looks.
  if (api_ == nullptr || queueCommandLine(api_, line) == 0) {
    return -1;
  }
  wakeDispatcher(api_->shell);
  return 0;
}

void MgmtModules::refreshClientList(int flag) {
  if (clients_ != nullptr) {
    clients_->refresh(static_cast<std::uint8_t>(flag),
                      startup_ != nullptr && startup_->state().refreshPending.load() != 0);
  }
}

}  // namespace ptpgm
