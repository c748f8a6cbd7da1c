// A learning environment for tests in the build's address family: interface rows the test sets
// from texts, the addressing mode, a virtual clock, and the command lines and snapshot requests
// the learning sent. The own address is row 0's in Hybrid addressing, as the daemon has it.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "ptpgm/address.h"
#include "ptpgm/learn_env.h"

namespace ptpgm::testing {

inline AddressValue addr(const char* text) {
  AddressValue a{};
  (void)Address::fromText(text, a);
  return a;
}

class LearnEnvDouble : public LearnEnv {
 public:
  LearnEnvDouble() : clock_(true) {}

  void setRow(std::uint16_t i, const char* name, const char* address, const char* netmask, const char* gateway) {
    LearnIfaceRow r;
    std::snprintf(r.name.data(), r.name.size(), "%s", name);
    r.address = addr(address);
    r.netmask = addr(netmask);
    r.gateway = addr(gateway);
    rows[i] = r;
  }

  int ifaceRow(std::uint16_t row, LearnIfaceRow& out) override {
    const auto it = rows.find(row);
    if (it == rows.end()) {
      return -1;
    }
    out = it->second;
    return 0;
  }
  int ifaceVlan(std::uint16_t, std::uint16_t* vlanId) override {
    *vlanId = 0;
    return 0;
  }
  int isOwnIpAddress(const std::uint8_t* address) override {
    const auto it = rows.find(0);
    return mode == 2 && it != rows.end() &&
                   Address::equal(it->second.address, ConstAddressSpan(address, Address::kBytes))
               ? 1
               : 0;
  }
  std::uint8_t addressingMode() override { return mode; }
  bool vlanMode() override { return false; }
  std::string ptpIfaceName() override { return "eth2"; }
  bool serving() override { return true; }
  bool stopping() override { return stopAtNs >= 0 && clock_.now_ns() >= stopAtNs; }
  bool debug() override { return false; }
  void injectCommandLine(const std::string& line) override {
    std::lock_guard<std::mutex> hold(lock);
    commands.push_back(line);
  }
  void requestClientMacSnapshot() override {
    ++snapshotRequests;
    if (onSnapshot) {
      onSnapshot();
    }
  }
  int sendEchoRequest(const char*, const std::uint8_t*) override { return -1; }
  plat::CommandRunner& runner() override { return runner_; }
  plat::Clock& clock() override { return clock_; }

  std::map<std::uint16_t, LearnIfaceRow> rows;
  std::uint8_t mode = 0;
  std::int64_t stopAtNs = -1;
  std::mutex lock;
  std::vector<std::string> commands;
  int snapshotRequests = 0;
  std::function<void()> onSnapshot;
  plat::RecordingRunner runner_;
  plat::VirtualClock clock_;
};

}  // namespace ptpgm::testing
