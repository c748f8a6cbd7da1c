#include "ptpgm/client_mac.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ptpgm/icmp_echo.h"

namespace ptpgm {

namespace {

constexpr std::int64_t kMs = 1'000'000;
// After an Echo Request to a local client the cache is looked at again 10 ms later at the latest;
// the wait ends as soon as the reply is in (looked for every 100 us), so a burst of new clients
// costs the dispatcher only what their replies take.
constexpr std::int64_t kLocalWaitNs = 10 * kMs;
constexpr std::int64_t kLocalWaitStepNs = 100'000;
constexpr std::int64_t kGatewayWaitNs = 2'500'000;
constexpr std::uint32_t kSnapshotPass = 25;
constexpr std::uint32_t kLastCheckPass = 50;
constexpr std::uint32_t kAgeingPasses = 1019;
constexpr std::size_t kIfaceRows = BuildTraits::kIfaceSlots;

std::string identityText(const std::array<std::uint8_t, 8>& id) {
  char text[48];
  std::snprintf(text, sizeof(text), "%x:%x:%x:%x:%x:%x:%x:%x", id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
  return text;
}

std::string addressText(const std::uint8_t* address) {
  char text[INET6_ADDRSTRLEN] = {};
  (void)inet_ntop(AF_INET6, address, text, sizeof(text));
  return text;
}

}  // namespace

int isSameSubnet(const std::uint8_t* ifaceAddress, const std::uint8_t* netmask, const std::uint8_t* address) {
  if (isPtpMulticastAddress(address)) {
    return 1;
  }
  for (int i = 0; i < 16; ++i) {
    if ((ifaceAddress[i] & netmask[i]) != (address[i] & netmask[i])) {
      return 0;
    }
  }
  return 1;
}

bool ClientMacLearner::isSpecialAddress(const std::uint8_t* address) {
  return isPtpMulticastAddress(address) || env_.isOwnIpAddress(address) != 0;
}

int ClientMacLearner::pingNeighbour(const char* ifName, const std::uint8_t* address) {
  if (isSpecialAddress(address)) {
    return 0;
  }
  return env_.sendEchoRequest(ifName, address);
}

int ClientMacLearner::getClientMac(std::uint16_t ifIndex, const std::uint8_t* address, std::uint8_t* mac,
                                   std::uint8_t* local) {
  if (isSpecialAddress(address)) {
    *local = 1;
    std::memcpy(mac, kPtpMulticastMac, sizeof(kPtpMulticastMac));
    return 0;
  }
  LearnIfaceRow row;
  if (env_.ifaceRow(ifIndex, row) != 0) {
    return -1;
  }
  const int same = isSameSubnet(row.address.data(), row.netmask.data(), address);
  if (same < 0) {
    return -1;
  }
  *local = same == 1 ? 1 : 0;
  if (*local != 0) {
    std::uint16_t vlanId = 0;
    if (env_.ifaceVlan(ifIndex, &vlanId) != 0) {
      return -1;
    }
    if (cache_.find(address, vlanId, mac) == 0) {
      return 0;
    }
    (void)pingNeighbour(row.name.data(), address);
    plat::Clock& clock = env_.clock();
    const std::int64_t deadline = clock.now_ns() + kLocalWaitNs;
    for (std::int64_t left = kLocalWaitNs; left > 0; left = deadline - clock.now_ns()) {
      clock.sleep_ns(std::min(left, kLocalWaitStepNs));
      if (cache_.contains(address, vlanId)) {
        break;
      }
    }
    return cache_.find(address, vlanId, mac);
  }
  if (neighbours_.lookup(row.name.data(), row.gateway.data(), mac, 0, 0) == 0) {
    return 0;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    (void)pingNeighbour(row.name.data(), row.gateway.data());
    env_.clock().sleep_ns(kGatewayWaitNs);
    if (neighbours_.lookup(row.name.data(), row.gateway.data(), mac, 0, 1) == 0) {
      return 0;
    }
  }
  return -1;
}

int ClientMacLearner::checkClientReachable(std::uint16_t ifIndex, const std::uint8_t* address, std::uint32_t retries) {
  if (isSpecialAddress(address)) {
    return 0;
  }
  LearnIfaceRow row;
  if (env_.ifaceRow(ifIndex, row) != 0) {
    return -1;
  }
  const int same = isSameSubnet(row.address.data(), row.netmask.data(), address);
  if (same < 0) {
    return -1;
  }
  const std::uint8_t* target = same == 1 ? address : row.gateway.data();
  std::uint8_t mac[6];
  if (neighbours_.lookup(row.name.data(), target, mac, 0, 1) == 0) {
    return 0;
  }
  (void)pingNeighbour(row.name.data(), target);
  return neighbours_.lookup(row.name.data(), target, mac, retries, 1) == 0 ? 0 : -1;
}

void ClientMacLearner::beginSnapshot() {
  pending_.store(1);
  snapshot_.clear();
}

void ClientMacLearner::fillSnapshot(const std::vector<ClientMacRecord>& nodes) {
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

void ClientMacLearner::send(const char* action, const ClientMacRecord& r, const std::uint8_t* mac) {
  std::string line = "u " + identityText(r.clockIdentity) + " a " + action;
  if (mac != nullptr) {
    char text[32];
    std::snprintf(text, sizeof(text), " %x:%x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    line += text;
  }
  env_.injectCommandLine(line);
}

int ClientMacLearner::checkRemoteClientMacs() {
  if (isSnapshotPending()) {
    return -1;
  }
  std::array<bool, kIfaceRows> pinged{};
  if (neighbours_.refreshAll() != 0) {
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
    if (r.local != 0 || r.multicast != 0 || r.hybrid != 0) {
      r.misses = kSettled;
      continue;
    }
    std::uint8_t mac[6];
    if (neighbours_.lookup(r.ifName.data(), r.gateway.data(), mac, 0, 0) != 0) {
      if (r.ifIndex < pinged.size() && !pinged[r.ifIndex]) {
        pinged[r.ifIndex] = true;
        if (debug) {
          std::printf("Pinging %s : ", addressText(r.gateway.data()).c_str());
        }
        (void)pingNeighbour(r.ifName.data(), r.gateway.data());
      }
      ++r.misses;
      result = -1;
    } else {
      if (r.paused != 0) {
        if (debug) {
          std::printf("Resumed remote Client: %s - Done!\n", addressText(r.address.data()).c_str());
        }
        send("r", r);
      }
      if (std::memcmp(mac, r.mac.data(), sizeof(mac)) != 0) {
        if (debug) {
          std::printf(
              "Remote MAC update: %s \nCurrent: %02x:%02X:%02x:%02X:%02x:%02X New: %02x:%02X:%02x:%02X:%02x:%02X \n",
              addressText(r.address.data()).c_str(), r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4], r.mac[5], mac[0],
              mac[1], mac[2], mac[3], mac[4], mac[5]);
        }
        send("m", r, mac);
      }
      r.misses = kSettled;
    }
    if (r.misses >= kPauseAfterMisses && r.misses < kSettled) {
      if (r.paused == 0) {
        if (debug) {
          std::printf("Pausing PTP Client: %s ... - Done!\n", addressText(r.address.data()).c_str());
        }
        send("p", r);
      }
      result = 0;
    }
  }
  return result;
}

void ClientMacLearner::clientMacSecond() {
  if (env_.addressingMode() != 0) {
    return;
  }
  if (env_.serving()) {
    ++passes_;
    ++ageing_;
    if (passes_ > kLastCheckPass) {
      passes_ = 0;
    } else if (passes_ == kSnapshotPass) {
      beginSnapshot();
      env_.requestClientMacSnapshot();
    } else if (passes_ > kSnapshotPass && checkRemoteClientMacs() == 0) {
      passes_ = 0;
    }
    if (ageing_ > kAgeingPasses) {
      ageing_ = 0;
      cache_.age();
    }
  }
  loops_.fetch_add(1);
}

void ClientMacLearner::clientMacThread() {
  (void)neighbours_.refreshAll();
  while (!env_.stopping()) {
    env_.clock().sleep_ns(1000 * kMs);
    if (env_.stopping()) {
      break;
    }
    clientMacSecond();
  }
  if (env_.debug()) {
    std::printf("Debug: Client MAC thread finished\n");
  }
}

}  // namespace ptpgm
