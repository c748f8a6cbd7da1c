// A learning environment for tests: an interface table of rows the test sets, a recording
// command runner, a virtual clock, and the command lines, snapshot requests and Echo Requests the
// learner sent.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ptpgm/learn_env.h"

namespace ptpgm::test {

inline std::array<std::uint8_t, 16> ip6(const char* text) {
  std::array<std::uint8_t, 16> a{};
  (void)inet_pton(AF_INET6, text, a.data());
  return a;
}

class FakeLearnEnv : public LearnEnv {
 public:
  FakeLearnEnv() : clock_(true) {}

  // Row i named name with address/prefix and gateway (IPv6 texts).
  void setRow(std::uint16_t i, const char* name, const char* address, unsigned prefix, const char* gateway,
              std::uint16_t vlan = 0) {
    LearnIfaceRow r;
    std::snprintf(r.name.data(), r.name.size(), "%s", name);
    r.address = ip6(address);
    r.gateway = ip6(gateway);
    for (unsigned b = 0; b < prefix && b < 128; ++b) {
      r.netmask[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
    }
    rows[i] = r;
    vlans[i] = vlan;
  }

  int ifaceRow(std::uint16_t row, LearnIfaceRow& out) override {
    auto it = rows.find(row);
    if (it == rows.end()) {
      return -1;
    }
    out = it->second;
    return 0;
  }
  int ifaceVlan(std::uint16_t row, std::uint16_t* vlanId) override {
    auto it = vlans.find(row);
    if (it == vlans.end()) {
      return -1;
    }
    *vlanId = it->second;
    return 0;
  }
  int isOwnIpAddress(const std::uint8_t* address) override {
    return hybridOwn && rows.count(0) != 0 && std::memcmp(rows[0].address.data(), address, 16) == 0 ? 1 : 0;
  }
  std::uint8_t addressingMode() override { return mode; }
  bool vlanMode() override { return vlan; }
  std::string ptpIfaceName() override { return ptpIface; }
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
  int sendEchoRequest(const char* ifName, const std::uint8_t* address) override {
    std::lock_guard<std::mutex> hold(lock);
    char text[64] = {};
    (void)inet_ntop(AF_INET6, address, text, sizeof(text));
    pings.push_back(std::string(ifName) + " " + text);
    if (onPing) {
      onPing(address);
    }
    return 0;
  }
  plat::CommandRunner& runner() override { return runnerOverride != nullptr ? *runnerOverride : runner_; }
  plat::Clock& clock() override { return clock_; }

  std::map<std::uint16_t, LearnIfaceRow> rows;
  std::map<std::uint16_t, std::uint16_t> vlans;
  std::uint8_t mode = 0;
  bool vlan = false;
  bool hybridOwn = false;
  std::string ptpIface = "eth2";
  std::int64_t stopAtNs = -1;
  std::mutex lock;
  std::vector<std::string> commands;
  std::vector<std::string> pings;
  int snapshotRequests = 0;
  std::function<void()> onSnapshot;
  std::function<void(const std::uint8_t*)> onPing;
  plat::CommandRunner* runnerOverride = nullptr;
  plat::RecordingRunner runner_;
  plat::VirtualClock clock_;
};

}  // namespace ptpgm::test
