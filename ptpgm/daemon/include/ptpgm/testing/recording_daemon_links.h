// Daemon links for tests: every call recorded as a line of text, answers a test picks, and a
// table of the system's interfaces (eth2 with MAC 02:11:22:33:44:55 unless a test changes it).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ptpgm/address.h"
#include "ptpgm/daemon_links.h"

namespace ptpgm::testing {

class RecordingDaemonLinks : public DaemonLinks {
 public:
  RecordingDaemonLinks() { interfaces["eth2"] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}; }

  int reachableResult = 0;
  std::vector<std::string> clientsInList;  // addresses (text) already in the client list
  std::map<std::string, std::array<std::uint8_t, 6>> interfaces;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The recorded lines that start with prefix, in order.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c.rfind(prefix, 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }

  bool isAddressInClientList(ConstAddressSpan address) override {
    const std::string text = addressText(address);
    return std::find(clientsInList.begin(), clientsInList.end(), text) != clientsInList.end();
  }
  int checkClientReachable(std::uint16_t ifIndex, ConstAddressSpan address, int retries) override {
    record("reachable " + std::to_string(ifIndex) + " " + addressText(address) + " " + std::to_string(retries));
    return reachableResult;
  }
  int injectCommandLine(std::string_view line) override {
    record("inject " + std::string(line));
    return 0;
  }
  void refreshClientList(int flag) override { record("refreshClientList " + std::to_string(flag)); }
  int interfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) override {
    record(std::string("interfaceMac ") + name);
    auto it = interfaces.find(name);
    if (it == interfaces.end()) {
      return -1;
    }
    mac = it->second;
    return 0;
  }

  static std::string addressText(ConstAddressSpan a) {
    Address::Text text{};
    return Address::toText(a, text);
  }

 private:
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace ptpgm::testing
