// The learning environment double of the client-MAC cycle, with what the IPv6 learner's tests
// also need: rows given a prefix length and a VLAN, Echo Requests recorded (and answered by the
// test's function), and a command runner the test may put in place of the recording one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ptpgm/testing/learn_env_double.h"

namespace ptpgm::test {

using ptpgm::testing::addr;

class FakeLearnEnv : public ptpgm::testing::LearnEnvDouble {
 public:
  // Row i named name with address/prefix and gateway, on VLAN vlan (0: untagged).
  void setRow(std::uint16_t i, const char* name, const char* address, unsigned prefix, const char* gateway,
              std::uint16_t vlan = 0) {
    LearnEnvDouble::setRow(i, name, address, "::", gateway);
    for (unsigned b = 0; b < prefix && b < Address::kBytes * 8; ++b) {
      rows[i].netmask[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
    }
    vlans[i] = vlan;
  }

  int ifaceVlan(std::uint16_t row, std::uint16_t* vlanId) override {
    const auto it = vlans.find(row);
    if (it == vlans.end()) {
      return -1;
    }
    *vlanId = it->second;
    return 0;
  }
  int sendEchoRequest(const char* ifName, const std::uint8_t* address) override {
    std::lock_guard<std::mutex> hold(lock);
    Address::Text text{};
    pings.push_back(std::string(ifName) + " " + Address::toText(ConstAddressSpan(address, Address::kBytes), text));
    if (onPing) {
      onPing(address);
    }
    return 0;
  }
  plat::CommandRunner& runner() override { return runnerOverride != nullptr ? *runnerOverride : runner_; }

  std::map<std::uint16_t, std::uint16_t> vlans;
  std::vector<std::string> pings;
  std::function<void(const std::uint8_t*)> onPing;
  plat::CommandRunner* runnerOverride = nullptr;
};

}  // namespace ptpgm::test
