// Client address learning: the MAC the packet engine must send to for each client (the client's
// own on the interface's subnet, from the MAC cache; its gateway's otherwise, from the neighbour
// table), the reachability check of static and requested clients, and the client-MAC thread that
// watches the clients behind a gateway: it pauses a client whose gateway stays silent for five
// passes and resumes it, or moves it to the gateway's new MAC, once the gateway answers.
//
// This module is the IPv6 build's learning; a build of another address family brings its own
// with the same operations.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ptpgm/learn_env.h"
#include "ptpgm/mac_cache.h"
#include "ptpgm/neighbour_table.h"
#include "ptpgm_build_traits.h"

namespace ptpgm {

struct ClientMacRecord {
  std::array<std::uint8_t, 8> clockIdentity{};
  std::array<std::uint8_t, 6> mac{};
  std::array<char, 16> ifName{};
  std::array<std::uint8_t, 16> address{};
  std::array<std::uint8_t, 16> gateway{};
  std::uint16_t ifIndex = 0;
  std::uint16_t misses = 0;  // 65535 once settled for this cycle
  std::uint8_t isStatic = 0;
  std::uint8_t local = 0;
  std::uint8_t paused = 0;
  std::uint8_t multicast = 0;
  std::uint8_t hybrid = 0;
};

// 1 same subnet (or a special address), 0 another subnet, -1 invalid.
int isSameSubnet(const std::uint8_t* ifaceAddress, const std::uint8_t* netmask, const std::uint8_t* address);

class ClientMacLearner {
 public:
  static constexpr std::size_t kSnapshotRows = BuildTraits::kClientBound;
  static constexpr std::uint16_t kSettled = 65535;
  static constexpr std::uint16_t kPauseAfterMisses = 5;

  explicit ClientMacLearner(LearnEnv& env) : env_(env), neighbours_(env) {}

  PakmacCache& cache() { return cache_; }
  NeighbourTable& neighbours() { return neighbours_; }

  // The MAC of a client as the engine must use it and whether it is local: 0 or -1.
  int getClientMac(std::uint16_t ifIndex, const std::uint8_t* address, std::uint8_t* mac, std::uint8_t* local);
  // 0 when the neighbour table holds the MAC of the client (same subnet) or of its gateway.
  int checkClientReachable(std::uint16_t ifIndex, const std::uint8_t* address, std::uint32_t retries);
  // Sends an Echo Request unless the address is special.
  int pingNeighbour(const char* ifName, const std::uint8_t* address);
  bool isSpecialAddress(const std::uint8_t* address);

  // ---- Client-MAC snapshot: written by the dispatcher, read by the client-MAC thread ----------
  void beginSnapshot();
  void endSnapshot() { pending_.store(0); }
  bool isSnapshotPending() const { return pending_.load() != 0; }
  // Fills the snapshot from the nodes' records (identity, MAC, address, interface index, flags);
  // the interface name and gateway come from the interface table. Ends the snapshot.
  void fillSnapshot(const std::vector<ClientMacRecord>& nodes);
  const std::vector<ClientMacRecord>& snapshot() const { return snapshot_; }

  // One pass over the snapshot: 0 when the cycle may end, -1 to check again next second.
  int checkRemoteClientMacs();
  // One second of the client-MAC thread (pass and ageing counters).
  void clientMacSecond();
  // The thread routines; each returns when the stop flag is set.
  void clientMacThread();
  void pakMacThread();

  std::uint32_t loops() const { return loops_.load(); }
  void clearLoops() { loops_.store(0); }

 private:
  void send(const char* format, const ClientMacRecord& r, const std::uint8_t* mac = nullptr);

  LearnEnv& env_;
  PakmacCache cache_;
  NeighbourTable neighbours_;
  std::atomic<std::uint8_t> pending_{1};
  std::vector<ClientMacRecord> snapshot_;
  std::uint32_t passes_ = 0;
  std::uint32_t ageing_ = 0;
  std::atomic<std::uint32_t> loops_{0};
  std::atomic<std::uint16_t> sequence_{0};
};

}  // namespace ptpgm
