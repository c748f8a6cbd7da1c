#include "ptpgm/neighbour_table.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "svc/neighbour_table.h"

namespace ptpgm {

namespace {

constexpr std::int64_t kAttemptWaitNs = 20'000'000;

}  // namespace

bool isPtpMulticastAddress(const std::uint8_t* address) {
  static constexpr std::uint8_t kGroup[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
  return std::memcmp(address, kGroup, sizeof(kGroup)) == 0;
}

bool isValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') {
    return false;
  }
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// Holds the busy flag for one caller; the caller that finds it taken fails at once.
class NeighbourTable::Hold {
 public:
  explicit Hold(NeighbourTable& table) : table_(table), held_(!table.busy_.test_and_set()) {}
  ~Hold() {
    if (held_) {
      table_.busy_.clear();
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool held() const { return held_; }

 private:
  NeighbourTable& table_;
  bool held_;
};

int NeighbourTable::lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
                           std::uint8_t refresh) {
  if (isPtpMulticastAddress(address)) {
    std::memcpy(mac, kPtpMulticastMac, sizeof(kPtpMulticastMac));
    return 0;
  }
  Hold hold(*this);
  if (!hold.held()) {
    if (env_.debug()) {
      std::printf("PTP: ARP access is locked\n");
    }
    return -1;
  }
  const bool rewrite = refresh != 0 || retries >= 1;
  if (rewrite) {
    // The interface name comes from the interface table; only a plain name reaches "ip".
    if (!isValidIfaceName(name)) {
      return -1;
    }
    haveReading_ = false;
    reading_.clear();
  }
  for (std::uint32_t k = 1; k <= retries + 1; ++k) {
    const std::int64_t wait = static_cast<std::int64_t>(k) * kAttemptWaitNs;
    if (rewrite) {
      plat::CommandSpec cmd;
      cmd.argv = {"ip", "-6", "neigh", "show", "dev", name};
      plat::CommandResult res = env_.runner().run(cmd);
      if (!res.ok()) {
        if (retries != 0) {
          env_.clock().sleep_ns(wait);
        }
        continue;
      }
      reading_ = std::move(res.output);
      haveReading_ = true;
    }
    if (!haveReading_) {
      if (env_.debug()) {
        std::printf("PTP: Error opening ND file.\n");
      }
      return -1;
    }
    if (svc::scanNeighbourTable(reading_, std::span<const std::uint8_t, 16>(address, 16),
                                std::span<std::uint8_t, 6>(mac, 6), nullptr) == svc::NeighbourScan::kFound) {
      return 0;
    }
    if (retries != 0) {
      env_.clock().sleep_ns(wait);
    }
  }
  return -1;
}

int NeighbourTable::refreshAll() {
  Hold hold(*this);
  if (!hold.held()) {
    return -1;
  }
  haveReading_ = false;
  reading_.clear();
  plat::CommandSpec cmd;
  cmd.argv = {"ip", "-6", "neigh", "show"};
  plat::CommandResult res = env_.runner().run(cmd);
  if (!res.ok()) {
    return -1;
  }
  reading_ = std::move(res.output);
  haveReading_ = true;
  return 0;
}

}  // namespace ptpgm
