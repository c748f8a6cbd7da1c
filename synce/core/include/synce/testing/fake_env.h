// Test doubles of the SyncE daemon's environment: parameters from a table, the process-times
// clock over the card clock at 100 ticks a second, and packet ports that record what is sent
// and hand out the frames a test queues.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "synce/env.h"

namespace synce::testing {

// The ports' MAC addresses the tests give the fake link (eth2, eth3).
inline constexpr std::array<std::uint8_t, 6> kMac2 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
inline constexpr std::array<std::uint8_t, 6> kMac3 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x03};

class FakeParams : public ParamSource {
 public:
  // The value of (id, second index); a row without a value fails the read.
  void set(int id, int second, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{id, second}] = std::move(value);
  }
  void remove(int id, int second) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase({id, second});
  }
  int get(int id, int ind1, int ind2, int ind3, std::string& out, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({id, ind1, ind2, ind3});
    auto it = values_.find({id, ind2});
    if (it == values_.end()) {
      return -1;
    }
    out = it->second;
    return 0;
  }
  std::vector<std::tuple<int, int, int, int>> reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int, int>, std::string> values_;
  std::vector<std::tuple<int, int, int, int>> reads_;
};

class FakeLink : public EsmcLink {
 public:
  struct Sent {
    int port;
    std::int64_t atMs;  // card time of the send
    std::vector<std::uint8_t> frame;
  };

  void setMac(const std::string& ifaceName, std::array<std::uint8_t, 6> mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    macs_[ifaceName] = mac;
  }
  void failOpen(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    failOpen_.insert(port);
  }
  // A frame the port's socket will read.
  void queue(int port, std::vector<std::uint8_t> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[port].push_back(std::move(frame));
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

  bool macAddress(const std::string& ifaceName, std::array<std::uint8_t, 6>& mac) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = macs_.find(ifaceName);
    if (it == macs_.end()) {
      return false;
    }
    mac = it->second;
    return true;
  }
  int open(int port, const std::string& ifaceName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failOpen_.count(port) != 0) {
      return -1;
    }
    opened_.push_back(ifaceName);
    return 0;
  }
  void close(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
  }
  ssize_t send(int port, std::span<const std::uint8_t> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Sent{port, plat::mono_ms(), std::vector<std::uint8_t>(frame.begin(), frame.end())});
    return static_cast<ssize_t>(frame.size());
  }
  // Never blocks: the receiver thread pauses 5 ms on the card clock between its waits.
  int wait(const std::array<bool, 2>& watch, int, std::array<bool, 2>& readable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int port = 0; port < 2; ++port) {
      readable[port] = watch[port] && !queued_[port].empty();
      n += readable[port] ? 1 : 0;
    }
    return n;
  }
  ssize_t receive(int port, std::span<std::uint8_t> out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_[port].empty()) {
      return -1;
    }
    std::vector<std::uint8_t> f = std::move(queued_[port].front());
    queued_[port].pop_front();
    const std::size_t n = std::min(f.size(), out.size());
    std::copy_n(f.begin(), n, out.begin());
    return static_cast<ssize_t>(n);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::array<std::uint8_t, 6>> macs_;
  std::set<int> failOpen_;
  std::map<int, std::deque<std::vector<std::uint8_t>>> queued_;
  std::vector<Sent> sent_;
  std::vector<std::string> opened_;
  int closes_ = 0;
};

// A whole environment of doubles at 100 ticks a second.
struct FakeEnv {
  FakeParams params;
  CardTickSource ticks{100};
  FakeLink link;
  SsmdEnv env{params, ticks, link};
};

}  // namespace synce::testing
