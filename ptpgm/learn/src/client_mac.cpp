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
constexpr std::uint32_t kAgeingPasses = 1019;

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

void ClientMacLearner::NeighbourResolver::second() {
  if (++ageing_ > kAgeingPasses) {
    ageing_ = 0;
    learner_.cache_.age();
  }
}

}  // namespace ptpgm
