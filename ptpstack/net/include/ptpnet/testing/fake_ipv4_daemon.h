// A test double of an IPv4 build's daemon side for the port interface: the event queue of
// FakeEventQueue and an interface table of dotted address texts (one row per slot, "" = not in
// use), and a stand-in of the address learning that records what it was asked and answers as set.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ptpnet/testing/fake_event_queue.h"
#include "ptpnet/udp4_transport.h"

namespace ptp2::testing {

struct FakeIpv4Row {
  std::string address;  // "" : row not in use
  std::string name;
  std::uint16_t vlanId = 0;
  std::uint16_t vlanPriority = 0;
};

class FakeIpv4Daemon : public FakeEventQueue {
 public:
  explicit FakeIpv4Daemon(std::uint16_t count) : rows(count) {}

  std::vector<FakeIpv4Row> rows;

  int getIfaceCount(std::uint16_t* count) override {
    // Two sockets per row in use, and the raw socket of row 0.
    std::uint16_t n = 0;
    for (const FakeIpv4Row& r : rows) {
      n = static_cast<std::uint16_t>(n + (r.address.empty() ? 0 : 2));
    }
    *count = static_cast<std::uint16_t>(n - (!rows.empty() && !rows[0].address.empty() ? 1 : 0));
    return 0;
  }
  int getIfaceName(std::uint16_t index, std::span<char> name) override {
    if (index >= rows.size() || rows[index].address.empty() || name.empty()) {
      return -1;
    }
    copy(rows[index].name, name);
    return 0;
  }
  int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text) override {
    if (index >= rows.size() || rows[index].address.empty() || text.empty()) {
      return -1;
    }
    copy(rows[index].address, text);
    return 0;
  }
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    if (index >= rows.size()) {
      return -1;
    }
    *vlanId = rows[index].vlanId;
    *priority = rows[index].vlanPriority;
    return 0;
  }

 private:
  static void copy(const std::string& from, std::span<char> to) {
    const std::size_t n = std::min(from.size(), to.size() - 1);
    std::memcpy(to.data(), from.data(), n);
    to[n] = '\0';
  }
};

// The learning's answer for every sender: reachable or not, each question recorded.
class FakeReachability : public net::ClientReachability {
 public:
  int answer = 0;

  int checkClientReachable(std::uint16_t slot, const char* address, int retries) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back({slot, std::string(address) + "/" + std::to_string(retries)});
    return answer;
  }
  std::vector<std::pair<std::uint16_t, std::string>> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::string>> asked_;
};

}  // namespace ptp2::testing
