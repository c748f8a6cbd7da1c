/*
 * Finds the MAC address that frames for a client must carry. A client on the interface's subnet is
 * looked up in the learnt cache by address and VLAN; for one beyond it, the gateway's entry in the
 * neighbour table is used. An unknown target is sent an echo and looked up again, either while the
 * caller waits or on the resolver thread, which calls back the clients queued on that target.
 * targetsLock_ guards the target list and the resolver's running and stop flags.
 */
#include "ptpgm/client_mac.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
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

// Returns 1 for on-link, 0 otherwise. With fd00:1::5 and a 64-bit mask, fd00:1::99 matches in the
// first 8 bytes and gives 1, while fd00:2::99 differs in the fourth byte and gives 0. The
// multicast group counts as on-link whatever the mask.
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

// Callers ignore the result: a failed send looks like a silent target and ends with the same wait.
int ClientMacLearner::pingNeighbour(const char* ifName, const std::uint8_t* address) {
  if (isSpecialAddress(address)) {
    return 0;
  }
  return env_.sendEchoRequest(ifName, address);
}

// Blocks the caller for an unknown target: up to 10 ms for a local client, or two waits of 2.5 ms
// plus the table readings for a gateway. mac is meaningful only when 0 is returned, but local may
// already be written when the result is -1.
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
    // The VLAN is part of the key, so the same address on another VLAN is a different client.
    if (cache_.find(address, vlanId, mac) == 0) {
      return 0;
    }
    (void)pingNeighbour(row.name.data(), address);
    plat::Clock& clock = env_.clock();
    const std::int64_t deadline = clock.now_ns() + kLocalWaitNs;
    // The time left is recomputed from the clock, so oversleeping does not add up, and the last
    // step is cut to fit: with 40 us left it sleeps 40 us, not 100.
    for (std::int64_t left = kLocalWaitNs; left > 0; left = deadline - clock.now_ns()) {
      clock.sleep_ns(std::min(left, kLocalWaitStepNs));
      if (cache_.contains(address, vlanId)) {
        break;
      }
    }
    // Copies the MAC out after a hit, and gives the reply a last chance after the deadline.
    return cache_.find(address, vlanId, mac);
  }
  // Refresh 0 accepts the last reading of the table, so further clients behind a known gateway
  // cost no command. After an echo, refresh 1 asks for a new reading.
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

// The caller must hold targetsLock_. A local target is told apart by VLAN and a gateway by
// interface name, so equal gateway addresses on two interfaces remain two targets.
ClientMacLearner::Target* ClientMacLearner::findTarget(bool local, const char* ifName, const std::uint8_t* address,
                                                       std::uint16_t vlanId) {
  for (Target& t : targets_) {
    if (t.local == local && std::memcmp(t.address.data(), address, t.address.size()) == 0 &&
        (local ? t.vlanId == vlanId : std::strncmp(t.ifName.data(), ifName, t.ifName.size()) == 0)) {
      return &t;
    }
  }
  return nullptr;
}

// Returns false, with the callback not taken, if the resolver has ended since the caller checked.
// The target is searched for again because another caller may have added it in the meantime.
bool ClientMacLearner::handOver(bool local, const char* ifName, const std::uint8_t* address, std::uint16_t vlanId,
                                Known& known) {
  {
    std::lock_guard<std::mutex> hold(targetsLock_);
    if (!resolverRunning_) {
      return false;
    }
    Target* t = findTarget(local, ifName, address, vlanId);
    if (t == nullptr) {
      Target& added = targets_.emplace_back();
      added.local = local;
      std::snprintf(added.ifName.data(), added.ifName.size(), "%s", ifName);
      std::memcpy(added.address.data(), address, added.address.size());
      added.vlanId = vlanId;
      t = &added;
    }
    t->waiting.push_back(std::move(known));
  }
  resolverWake_.wake();
  return true;
}

// Returns 0 with the MAC filled in, -1 on failure, or 1 when the callback was queued. A queued
// callback runs only if the MAC is found; for a silent target it is dropped without a call.
int ClientMacLearner::getClientMacOrDefer(std::uint16_t ifIndex, const std::uint8_t* address, std::uint8_t* mac,
                                          std::uint8_t* local, Known known) {
  if (isSpecialAddress(address)) {
    return getClientMac(ifIndex, address, mac, local);
  }
  LearnIfaceRow row;
  if (env_.ifaceRow(ifIndex, row) != 0) {
    return -1;
  }
  const int same = isSameSubnet(row.address.data(), row.netmask.data(), address);
  if (same < 0) {
    return -1;
  }
  const bool isLocal = same == 1;
  std::uint16_t vlanId = 0;
  if (isLocal && env_.ifaceVlan(ifIndex, &vlanId) != 0) {
    return -1;
  }
  const std::uint8_t* target = isLocal ? address : row.gateway.data();
  bool running = false;
  {
    // A client behind a target the resolver works on waits behind the clients before it.
    std::lock_guard<std::mutex> hold(targetsLock_);
    // This comes before the cache lookup on purpose: the MAC may already be cached while earlier
    // requests are still queued, and a direct answer would let this one overtake them.
    running = resolverRunning_;
    if (Target* t = running ? findTarget(isLocal, row.name.data(), target, vlanId) : nullptr; t != nullptr) {
      t->waiting.push_back(std::move(known));
      return 1;
    }
  }
  if (!running) {
    return getClientMac(ifIndex, address, mac, local);
  }
  *local = isLocal ? 1 : 0;
  const int found =
      isLocal ? cache_.find(address, vlanId, mac) : neighbours_.lookup(row.name.data(), row.gateway.data(), mac, 0, 0);
  if (found == 0) {
    return 0;
  }
  if (handOver(isLocal, row.name.data(), target, vlanId, known)) {
    return 1;
  }
  return getClientMac(ifIndex, address, mac, local);
}

// Makes one pass over the targets and returns the time the next pass is due, or -1 when none are
// left. Echoes and table readings happen outside the lock, so callers handing over clients are not
// held up by them.
std::int64_t ClientMacLearner::resolveStep(std::int64_t now) {
  struct Echo {
    std::array<char, 16> ifName;
    AddressValue address;
  };
  std::vector<Echo> echoes;
  std::vector<Target*> gateways;
  std::vector<Target*> locals;
  {
    // Only this thread removes targets or touches their echoes and waits: the pointers and those
    // fields stay valid outside the lock, which the callers need only to hand clients over.
    std::lock_guard<std::mutex> hold(targetsLock_);
    for (Target& t : targets_) {
      // Zero echoes marks a target this thread has not begun. A new gateway's due time lies ahead,
      // so it is first read in a later pass; a new local client is checked in this one, as its
      // reply may already be in.
      if (t.echoes == 0) {
        t.echoes = 1;
        t.due = now + (t.local ? kLocalWaitNs : kGatewayWaitNs);
        echoes.push_back({t.ifName, t.address});
      }
      if (t.local) {
        locals.push_back(&t);
      } else if (now >= t.due) {
        gateways.push_back(&t);
      }
    }
  }
  for (const Echo& e : echoes) {
    (void)pingNeighbour(e.ifName.data(), e.address.data());
  }
  std::vector<std::pair<Target*, bool>> outcomes;
  // A gateway's wait ended: the neighbour table is read again; a miss after the first echo sends
  // the second one.
  for (Target* t : gateways) {
    std::uint8_t mac[6];
    if (neighbours_.lookup(t->ifName.data(), t->address.data(), mac, 0, 1) == 0) {
      outcomes.emplace_back(t, true);
    } else if (t->echoes == 1) {
      (void)pingNeighbour(t->ifName.data(), t->address.data());
      t->echoes = 2;
      // The second wait starts from a fresh clock reading, since the table reading and the echo
      // took time. A gateway silent from 0 ms is thus given up at 5 ms at the earliest.
      t->due = env_.clock().now_ns() + kGatewayWaitNs;
    } else {
      outcomes.emplace_back(t, false);
    }
  }
  // A local client is looked for in the cache until its wait ends, and once more then.
  now = env_.clock().now_ns();
  for (Target* t : locals) {
    std::uint8_t mac[6];
    if (cache_.contains(t->address.data(), t->vlanId)) {
      outcomes.emplace_back(t, true);
    } else if (now >= t->due) {
      // The polls above use contains, which leaves the miss statistics alone; this closing find
      // counts one miss for a silent client.
      outcomes.emplace_back(t, cache_.find(t->address.data(), t->vlanId, mac) == 0);
    }
  }
  // The waiting clients are told under the lock, so that a client handed over later cannot
  // overtake them.
  std::lock_guard<std::mutex> hold(targetsLock_);
  for (const auto& [t, known] : outcomes) {
    if (known) {
      for (Known& k : t->waiting) {
        // Runs with targetsLock_ held, so a callback must not call back into a learner method that
        // takes this lock: it would deadlock.
        k();
      }
    }
    t->settled = true;
  }
  // Removal also destroys the callbacks of silent targets. It shares the lock hold with the calls
  // above, so no client can join a target that is already settled.
  targets_.remove_if([](const Target& t) { return t.settled; });
  std::int64_t next = -1;
  for (const Target& t : targets_) {
    // A target added during this pass has no echo yet and is due at once. A local one is polled
    // every 100 us, or sooner if its wait ends first; a gateway is left until its wait ends.
    const std::int64_t at = t.echoes == 0 ? now : t.local ? std::min(t.due, now + kLocalWaitStepNs) : t.due;
    next = next < 0 ? at : std::min(next, at);
  }
  return next;
}

void ClientMacLearner::resolverThread() {
  {
    std::lock_guard<std::mutex> hold(targetsLock_);
    // A stop requested before the thread got this far ends it before it accepts any client.
    if (resolverStop_) {
      return;
    }
    resolverRunning_ = true;
  }
  plat::Clock& clock = env_.clock();
  for (;;) {
    // Armed before the stop flag and the targets are read, so that a wake arriving between those
    // reads and the wait is not lost.
    resolverWake_.arm();
    {
      std::lock_guard<std::mutex> hold(targetsLock_);
      if (resolverStop_) {
        break;
      }
    }
    const std::int64_t now = clock.now_ns();
    const std::int64_t next = resolveStep(now);
    if (next < 0) {
      (void)resolverWake_.wait_real(std::chrono::seconds(1));
    } else if (next > now) {
      clock.wait_ns(next - now, resolverWake_);
    } else {
      resolverWake_.disarm();
    }
  }
  resolverWake_.disarm();
  std::lock_guard<std::mutex> hold(targetsLock_);
  // Cleared together with the list under one lock hold: a caller either queued before this and is
  // dropped, or sees no resolver and looks the MAC up itself.
  resolverRunning_ = false;
  targets_.clear();
}

// Only signals the thread; the owner must still join it.
void ClientMacLearner::stopResolver() {
  {
    std::lock_guard<std::mutex> hold(targetsLock_);
    resolverStop_ = true;
  }
  resolverWake_.wake();
}

bool ClientMacLearner::resolverRunning() {
  std::lock_guard<std::mutex> hold(targetsLock_);
  return resolverRunning_;
}

// Counts targets, not clients: two clients waiting for one gateway give 1.
std::size_t ClientMacLearner::resolving() {
  std::lock_guard<std::mutex> hold(targetsLock_);
  return targets_.size();
}

// Asks the neighbour table, not the learnt cache, even for a local client. One fresh reading comes
// first, and only a miss costs an echo and the retries, which block the caller.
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
  // The cache ages on every 1020th call: counts 1 to 1019 pass, and 1020 resets the counter.
  if (++ageing_ > kAgeingPasses) {
    ageing_ = 0;
    learner_.cache_.age();
  }
}

}  // namespace ptpgm
