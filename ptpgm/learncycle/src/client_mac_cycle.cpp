#include "ptpgm/client_mac_cycle.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ptpgm {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::size_t kIfaceRows = BuildTraits::kIfaceSlots;
// Clients on the interface's subnet are watched by the cycle too in the builds whose MAC cache is
// the kernel's own (IPv4); the IPv6 builds learn them from their own raw frames instead.
constexpr bool kWatchLocal = BuildTraits::kLearnWatchesLocalClients;
// A build without the cycle (the IPv6 reflector, whose clients the engine answers from their own
// requests) reads the table once when the thread starts and then only waits for the stop.
constexpr bool kCycle = BuildTraits::kClientMacCycle;

std::string identityText(const std::array<std::uint8_t, 8>& id) {
  char text[48];
  std::snprintf(text, sizeof(text), "%x:%x:%x:%x:%x:%x:%x:%x", id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
  return text;
}

std::string addressText(const AddressValue& address) {
  Address::Text text{};
  return Address::toText(address, text);
}

}  // namespace

void ClientMacCycle::beginSnapshot() {
  pending_.store(1);
  snapshot_.clear();
}

void ClientMacCycle::fillSnapshot(const std::vector<ClientMacRecord>& nodes) {
  // Only a snapshot the client-MAC thread asked for is filled: it reads the rows meanwhile.
  if (!isSnapshotPending()) {
    return;
  }
  snapshot_.clear();
  for (const ClientMacRecord& node : nodes) {
    LearnIfaceRow row;
    if (env_.ifaceRow(node.ifIndex, row) != 0) {
      if (env_.debug()) {
        std::printf("PTP MAC: Error getting client info with Iface index: %d  and name: %s \n", node.ifIndex,
                    row.name.data());
      }
      continue;
    }
    ClientMacRecord r = node;
    r.ifName = row.name;
    r.gateway = row.gateway;
    r.misses = 0;
    snapshot_.push_back(r);
    if (snapshot_.size() >= kSnapshotRows) {
      break;
    }
  }
  endSnapshot();
}

void ClientMacCycle::send(const char* action, const ClientMacRecord& r, const std::uint8_t* mac) {
  std::string line = "u " + identityText(r.clockIdentity) + " a " + action;
  if (mac != nullptr) {
    char text[32];
    std::snprintf(text, sizeof(text), " %x:%x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    line += text;
  }
  env_.injectCommandLine(line);
}

int ClientMacCycle::pass() {
  if (isSnapshotPending()) {
    return -1;
  }
  std::array<bool, kIfaceRows> pinged{};
  if (!resolver_.beginPass()) {
    return -1;
  }
  const bool debug = env_.debug();
  int result = 0;
  for (ClientMacRecord& r : snapshot_) {
    if (env_.stopping()) {
      return 0;
    }
    if (r.misses == kSettled) {
      continue;
    }
    if (r.multicast != 0 || r.hybrid != 0 || (r.local != 0 && !kWatchLocal)) {
      r.misses = kSettled;
      continue;
    }
    const bool local = r.local != 0;
    const char* where = local ? "Local" : "Remote";
    const AddressValue& target = local ? r.address : r.gateway;
    std::uint8_t mac[6];
    if (resolver_.cachedMac(r.ifName.data(), target, mac) != 0) {
      // A local client is asked each pass; a gateway once per interface row and pass.
      const bool ask = local || (r.ifIndex < pinged.size() && !pinged[r.ifIndex]);
      if (ask) {
        if (!local) {
          pinged[r.ifIndex] = true;
        }
        if (debug) {
          std::printf("Pinging %s : ", addressText(target).c_str());
        }
        resolver_.ping(r.ifName.data(), target);
      }
      ++r.misses;
      result = -1;
    } else {
      if (r.paused != 0) {
        if (debug) {
          std::printf("Resumed %s Client: %s - Done!\n", local ? "Local" : "remote", addressText(r.address).c_str());
        }
        send("r", r);
      }
      if (std::memcmp(mac, r.mac.data(), sizeof(mac)) != 0) {
        if (debug) {
          std::printf(
              "%s MAC update: %s \nCurrent: %02x:%02X:%02x:%02X:%02x:%02X New: %02x:%02X:%02x:%02X:%02x:%02X \n", where,
              addressText(r.address).c_str(), r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4], r.mac[5], mac[0],
              mac[1], mac[2], mac[3], mac[4], mac[5]);
        }
        send("m", r, mac);
      }
      r.misses = kSettled;
    }
    if (r.misses >= kPauseAfterMisses && r.misses < kSettled) {
      if (r.paused == 0) {
        if (debug) {
          std::printf("Pausing PTP Client: %s ... - Done!\n", addressText(r.address).c_str());
        }
        send("p", r);
      }
      result = 0;
    }
  }
  return result;
}

void ClientMacCycle::second() {
  if (env_.addressingMode() != 0) {
    return;
  }
  if (env_.serving()) {
    ++seconds_;
    if (seconds_ > kLastSecond) {
      seconds_ = 0;
    } else if (seconds_ == kSnapshotSecond) {
      beginSnapshot();
      env_.requestClientMacSnapshot();
    } else if (seconds_ > kSnapshotSecond && pass() == 0) {
      seconds_ = 0;
    }
    resolver_.second();
  }
  loops_.fetch_add(1);
}

void ClientMacCycle::run() {
  resolver_.start();
  while (!env_.stopping()) {
    env_.clock().sleep_ns(kSecondNs);
    if (env_.stopping()) {
      break;
    }
    if constexpr (kCycle) {
      second();
    }
  }
  if (env_.debug()) {
    std::printf("Debug: Client MAC thread finished\n");
  }
}

}  // namespace ptpgm
