// Test doubles of the NTP daemon's environment: a parameter table with failure injection, and
// recorders of the alarms, the engine's control, the own client, the probe path, the FPGA
// requests and the interfaces. FakeNtpEnv gathers them; env() is the NtpEnv over them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ntp/env.h"
#include "platform/fpga.h"
#include "svc/testing/fake_tick_source.h"
#include "svc/testing/recording_alarm_sink.h"

namespace ntp::testing {

// Parameter source answering from a table keyed by id and three indices. Each access takes the
// mutex, so a test can change values or failures while daemon threads read.
class TableParams : public ParamSource {
 public:
  using Key = std::tuple<int, int, int, int>;
  // A value for (id, ind1, ind2, ind3).
  void set(int id, int ind1, int ind2, int ind3, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{id, ind1, ind2, ind3}] = std::move(value);
  }
  // Every read of this id fails from now on.
  void fail(int id) {
    // Nothing here takes an id out of this set again; use failTimes for a failure that ends.
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(id);
  }
  // The next `times` reads of this id fail, then it answers again.
  void failTimes(int id, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier count, so 0 cancels it.
    failCounts_[id] = times;
  }
  // Checks permanent failure first, then the counted one, then the table. After failTimes(7, 2)
  // two reads of id 7 give -1 and the third reaches the table. The priority flag is ignored.
  int get(int id, int ind1, int ind2, int ind3, std::string& out, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before any failure is decided, so failed reads count in reads and readsOf too.
    reads_.push_back({id, ind1, ind2, ind3});
    if (failing_.count(id) != 0) {
      return -1;
    }
    // A permanently failing id has returned already and uses up none of its count.
    if (auto it = failCounts_.find(id); it != failCounts_.end() && it->second > 0) {
      --it->second;
      return -1;
    }
    auto it = values_.find({id, ind1, ind2, ind3});
    // A key that was never set fails like an injected failure, with out untouched.
    if (it == values_.end()) {
      return -1;
    }
    out = it->second;
    return 0;
  }
  std::vector<Key> reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  int readsOf(int id) const {
    int n = 0;
    // Goes through reads(), which locks and returns a copy. Holding the mutex here as well would
    // deadlock, as std::mutex is not recursive.
    for (const Key& k : reads()) {
      n += std::get<0>(k) == id ? 1 : 0;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::string> values_;
  std::set<int> failing_;
  std::map<int, int> failCounts_;
  std::vector<Key> reads_;
};

using AlarmEvent = svc::testing::AlarmEvent;
using RecordingAlarms = svc::testing::RecordingAlarmSink;

// Records each operation as a text ("start 1 0 1 0", "updateTemplate 0", ...); results can be set
// per operation name.
class RecordingEngine : public PacketEngine {
 public:
  std::int32_t init(std::uint16_t engine, std::uint8_t extended) override {
    // to_string promotes the 8-bit arguments to int, so they appear as numbers, not characters.
    return note("init " + std::to_string(engine) + " " + std::to_string(extended));
  }
  std::int32_t start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                     std::uint8_t extAddress) override {
    return note("start " + std::to_string(transmit) + " " + std::to_string(vlan) + " " + std::to_string(ntpTimebase) +
                " " + std::to_string(extAddress));
  }
  std::int32_t stop() override { return note("stop"); }
  std::int32_t pause() override { return note("pause"); }
  std::int32_t releasePause() override { return note("releasePause"); }
  std::int32_t setActiveEngine(std::uint16_t engine) override {
    return note("setActiveEngine " + std::to_string(engine));
  }
  std::int32_t setResponseLimit(std::uint32_t limit) override {
    return note("setResponseLimit " + std::to_string(limit));
  }
  std::int32_t getResponseCount(std::uint32_t* count) override {
    const std::int32_t rc = note("getResponseCount");
    // A failure set with setResult leaves the caller's count unwritten.
    if (rc == 0) {
      *count = responseCount.load();
    }
    return rc;
  }
  std::int32_t updateTemplate(std::int32_t kind) override { return note("updateTemplate " + std::to_string(kind)); }
  std::int32_t dumpMemory() override { return note("dumpMemory"); }

  // The result of every later call of this operation (its first word).
  void setResult(const std::string& op, std::int32_t rc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the bare operation name: "start" matches any start call, while "start 1 0 1 0"
    // would never match.
    results_[op] = rc;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the log and empties it under one lock, so a call from another thread lands either in
    // this result or in the next.
    return std::exchange(calls_, {});
  }
  std::atomic<std::uint32_t> responseCount{0};

 private:
  std::int32_t note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded whatever the result, so a call set to fail still shows in the log.
    calls_.push_back(call);
    // For a call without arguments find gives npos, and substr then keeps the whole text: "stop"
    // looks up "stop", "init 0 1" looks up "init".
    auto it = results_.find(call.substr(0, call.find(' ')));
    return it == results_.end() ? 0 : it->second;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::int32_t> results_;
};

class RecordingClient : public NtpClientOps {
 public:
  std::int32_t enableOwnClient(std::uint8_t enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("enableOwnClient " + std::to_string(enable));
    return 0;
  }
  void resetOwnClient() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("resetOwnClient");
  }
  // Set by the test alone: enableOwnClient and resetOwnClient do not change it, and this query is
  // not logged.
  bool ownClientProgrammed() override { return programmed.load(); }
  void ownClientMac(std::span<std::uint8_t, 6> out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(mac.begin(), mac.end(), out.begin());
  }
  std::int32_t updateOwnClientMac(std::span<const std::uint8_t, 6> m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept, so a later ownClientMac returns the new address.
    std::copy(m.begin(), m.end(), mac.begin());
    calls_.push_back("updateOwnClientMac");
    return 0;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::atomic<bool> programmed{false};
  std::array<std::uint8_t, 6> mac{};

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingProbe : public ProbePath {
 public:
  int portItfInit() override { return record("portItfInit", initResult); }
  void portItfClose() override { (void)record("portItfClose", 0); }
  int getNextHopMac(std::span<const std::uint8_t, 16>, std::span<std::uint8_t, 6> out) override {
    // The call is logged on a miss too; out is written only when nextHopResult is 0.
    if (record("getNextHopMac", nextHopResult) == 0) {
      std::copy(nextHop.begin(), nextHop.end(), out.begin());
      return 0;
    }
    return -1;
  }
  int resolveServerMac(std::span<const std::uint8_t, 16>) override { return record("resolveServerMac", resolveResult); }
  int pingAddress(std::span<const std::uint8_t, 16>) override { return record("pingAddress", 0); }
  int sendReportLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Report lines go to their own list, so take() neither returns nor clears them.
    lines.emplace_back(line);
    return 0;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  int initResult = 0;
  // Both lookups miss by default; a test sets 0 here, and an address in nextHop, to get a hit.
  int nextHopResult = -1;
  int resolveResult = -1;
  std::array<std::uint8_t, 6> nextHop{};
  std::vector<std::string> lines;

 private:
  int record(const char* call, int rc) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return rc;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Request 18 answers timeStatus (or fails); every other request is counted and answers 0.
class FakeFpga : public FpgaDevice {
 public:
  int request(unsigned req, void* arg) override {
    // Counts every request, including request 18 and those that then fail or find the device
    // unavailable.
    requests.fetch_add(1);
    if (unavailable) {
      return kFpgaUnavailable;
    }
    // arg must point to a 32-bit word for this request. On failure, and for other requests, it is
    // left alone.
    if (req == plat::fpga::kTimeStatus) {
      if (failTimeStatus) {
        return -1;
      }
      *static_cast<std::uint32_t*>(arg) = timeStatus;
    }
    return 0;
  }
  std::uint32_t timeStatus = 0;
  bool failTimeStatus = false;
  bool unavailable = false;
  std::atomic<int> requests{0};
};

// Interfaces by name; the socket is a real one that nothing uses (or none, when refused).
class FakeInterfaces : public NetInterfaces {
 public:
  // A duplicate of descriptor 0 gives UniqueFd one of its own to close, leaving standard input
  // open.
  plat::UniqueFd openSocket() override { return plat::UniqueFd(refuseSocket ? -1 : ::dup(0)); }
  int getIfaceMac(int, const char* name, std::span<std::uint8_t, 6> mac) override {
    auto it = macs.find(name);
    // An interface exists only once the test has put its name in macs; otherwise mac stays
    // untouched.
    if (it == macs.end()) {
      return -1;
    }
    std::copy(it->second.begin(), it->second.end(), mac.begin());
    return 0;
  }
  std::map<std::string, std::array<std::uint8_t, 6>> macs;
  bool refuseSocket = false;
};

using FakeTicks = svc::testing::FakeTicks;

class FakeWall : public WallClock {
 public:
  std::int64_t unixSeconds() override { return seconds.load(); }
  // Stands still until the test moves it; -1 plays an unreadable clock.
  std::atomic<std::int64_t> seconds{1700000000};
};

struct FakeNtpEnv {
  TableParams params;
  RecordingAlarms alarms;
  RecordingEngine engine;
  RecordingClient client;
  RecordingProbe probe;
  FakeFpga fpga;
  FakeInterfaces net;
  FakeTicks ticks;
  FakeWall wall;
  // Binds references to the members above, so they are declared first and the order follows
  // NtpEnv's fields. The environment must not be used after this object is gone.
  NtpEnv env{params, alarms, engine, client, probe, fpga, net, ticks, wall};
};

}  // namespace ntp::testing
