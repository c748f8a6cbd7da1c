// A test double of the daemon's side of the stack: plain fields that a test sets, and a record
// of the events and refreshes the stack posted. Install it with ptp2::ScopedDaemonApi.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ptpstack/daemon_api.h"

namespace ptp2::testing {

// One row of the fake interface table. The name and address getters refuse a row until configured
// is set, so a test must set that flag as well as the values.
struct FakeIface {
  bool configured = false;
  std::string name;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t vlanId = 0;
  std::uint16_t vlanPriority = 0;
};

// Two return conventions meet here, as the stack's callers expect: posts and the priority and
// domain getters give 1 for success and 0 for refusal, while the interface getters give 0 for
// success and -1 for failure.
class FakeDaemonApi : public DaemonApi {
 public:
  // Rows of the interface table: the PTP interface, the base interface and 16 VLANs.
  static constexpr std::uint16_t kIfaceRows = 18;
  int running = 1;
  int tickEnabled = 1;
  int acceptEvents = 1;  // 0: every post is refused
  std::uint8_t priority1 = 128;
  std::uint8_t priority2 = 128;
  std::uint8_t domain = 0;
  std::int32_t syncCorrection = 0;
  std::int32_t delayCorrection = 0;
  std::array<FakeIface, kIfaceRows> ifaces{};
  std::string ptpIface = "eth2";
  int reflector = 0;
  int debug = 0;

  // What the stack posted (guarded: the stack posts from several threads).
  std::vector<PTP2_EnvEvent_T> events() const {
    // The vector is copied while the lock is held, so a test can walk the result while stack
    // threads go on posting.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::int16_t> refreshes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshes_;
  }
  void clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    refreshes_.clear();
  }

  int isRunning() override { return running; }
  int isTickEnabled() override { return tickEnabled; }
  // Refused events leave no record. The droppable flag is ignored, so no queue limit applies here;
  // a test gets a refusal by clearing acceptEvents or running.
  int postEvent(const PTP2_EnvEvent_T* event, std::uint8_t /*droppable*/) override {
    if (running == 0 || acceptEvents == 0) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(*event);
    return 1;
  }
  int refreshTimeProperties(std::int16_t flag) override {
    if (running == 0) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    refreshes_.push_back(flag);
    return 1;
  }
  int getPriority1(std::uint8_t* out) override { return give(out, priority1); }
  int getPriority2(std::uint8_t* out) override { return give(out, priority2); }
  int getDomain(std::uint8_t* out) override { return give(out, domain); }
  std::int32_t getSyncCorrectionValue() override { return syncCorrection; }
  std::int32_t getDelayCorrectionValue() override { return delayCorrection; }
  // Counts configured rows, wherever they lie: with only rows 0 and 5 configured the count is 2,
  // although the highest index in use is 5.
  int getIfaceCount(std::uint16_t* count) override {
    std::uint16_t n = 0;
    for (const FakeIface& f : ifaces) {
      n = static_cast<std::uint16_t>(n + (f.configured ? 1 : 0));
    }
    *count = n;
    return 0;
  }
  int getIfaceName(std::uint16_t index, std::span<char> name) override {
    // An empty span is refused first, since name.size() - 1 below would wrap around.
    if (index >= kIfaceRows || !ifaces[index].configured || name.empty()) {
      return -1;
    }
    // One place is kept for the terminator, so a longer name is cut: "eth2" into 3 characters
    // gives "et".
    std::size_t n = std::min(ifaces[index].name.size(), name.size() - 1);
    std::memcpy(name.data(), ifaces[index].name.data(), n);
    name[n] = '\0';
    return 0;
  }
  int getIfaceIpAddr(std::uint16_t index, std::span<std::uint8_t, 16> addr) override {
    if (index >= kIfaceRows || !ifaces[index].configured) {
      return -1;
    }
    std::memcpy(addr.data(), ifaces[index].ipv6.data(), 16);
    return 0;
  }
  // Unlike the name and address getters this one does not test configured; an untouched row
  // succeeds with VLAN 0 and priority 0.
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    if (index >= kIfaceRows) {
      return -1;
    }
    *vlanId = ifaces[index].vlanId;
    *priority = ifaces[index].vlanPriority;
    return 0;
  }
  const char* ptpIfaceName() override { return ptpIface.c_str(); }
  int reflectorMode() override { return reflector; }
  int debugMode() override { return debug; }

 private:
  // Shared by the priority and domain getters; on refusal the caller's octet keeps its old value.
  int give(std::uint8_t* out, std::uint8_t v) const {
    if (running == 0 || out == nullptr) {
      return 0;
    }
    *out = v;
    return 1;
  }

  // Mutable so that the const readers of the records can lock it.
  mutable std::mutex mutex_;
  std::vector<PTP2_EnvEvent_T> events_;
  std::vector<std::int16_t> refreshes_;
};

}  // namespace ptp2::testing
