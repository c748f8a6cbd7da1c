// Client address learning joined to the daemon: main creates the build's learning (joinAddressLearning,
// defined by the part the program links: learn/ for the IPv6 builds, learn4/ for the IPv4 builds),
// which hooks its operations into the engine's modules (the MAC of a new client, the client-MAC
// snapshot, the reachability of static and requested clients) and its threads into the daemon's,
// and hands the port's transport its check of unicast senders where the transport asks for one.
#pragma once

#include <memory>

#include "ptpgm/daemon.h"
#include "ptpgm/env.h"
#include "ptpgm/mgmt_modules.h"

namespace ptpgm {

class AddressLearning {
 public:
  virtual ~AddressLearning() = default;
  // The interface table and start-up facts, once the start-up has them.
  virtual void attachFacts(DaemonFacts& facts) = 0;
};

std::unique_ptr<AddressLearning> joinAddressLearning(RealEnv& real, MgmtModules& modules, GmDaemonEnv& env);

}  // namespace ptpgm
