// What the daemon's start-up and shell reach besides the engine core and the environment's
// outside dependencies: the client list and client address learning (static clients that are
// already served, or unreachable), the command injector, and the system's interface list.
//
// A program's main passes the modules that hold the client list and join address learning
// (ucgm6: MgmtModules); DefaultDaemonLinks stands in when none are given (no client listed, every
// static client treated as reachable); tests pass a recording double.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ptpgm/address.h"

struct PTP2_ApiState;

namespace ptpgm {

class DaemonLinks {
 public:
  virtual ~DaemonLinks() = default;
  virtual bool isAddressInClientList(ConstAddressSpan address) = 0;
  // 0 when the neighbour table holds the MAC of the client (on the subnet of interface row
  // ifIndex) or of the row's gateway, read again up to `retries` times after one echo request.
  virtual int checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries) = 0;
  // Queues a command line for the dispatcher and wakes it: 0, or -1 when refused.
  virtual int injectCommandLine(std::string_view line) = 0;
  // Rebuilds the client-list snapshot when start-up queued a static client.
  virtual void refreshClientList(int flag) = 0;
  // The MAC address of the system's interface of this name: 0 when found, -1 otherwise.
  virtual int interfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) = 0;
};

// The system's interface of this name (its index, SIOCGIFNAME to confirm the name, then
// SIOCGIFHWADDR).
int systemInterfaceMac(const char* name, std::array<std::uint8_t, 6>& mac);

class DefaultDaemonLinks : public DaemonLinks {
 public:
  explicit DefaultDaemonLinks(PTP2_ApiState& api) : api_(api) {}
  bool isAddressInClientList(ConstAddressSpan) override { return false; }
  int checkClientReachable(std::uint16_t, ConstAddressSpan, int) override { return 0; }
  int injectCommandLine(std::string_view line) override;
  void refreshClientList(int) override {}
  int interfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) override {
    return systemInterfaceMac(name, mac);
  }

 private:
  PTP2_ApiState& api_;
};

}  // namespace ptpgm
