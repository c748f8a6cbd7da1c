// The client-MAC cycle that keeps the packet engine's unicast clients sendable: 25 s after the
// previous cycle the client-MAC thread asks the dispatcher for a snapshot of the clients (engine
// event 27), then makes one pass a second over it. A pass looks each client's target up (its own
// address on the interface's subnet, else its gateway) in the build's MAC cache; a miss sends one
// echo request (to a local client each pass, to a gateway once per interface row and pass) and
// counts, the fifth miss in a cycle pauses the client ("u <identity> a p"); a hit resumes a paused
// client ("a r") and moves it to a changed MAC ("a m <mac>") once. The cycle ends with a pass
// that reports no further work, or 50 s after it began.
//
// Every build has the same cycle; what the address family changes is the resolver (the IPv6
// builds read the neighbour table, the IPv4 builds the ARP cache) and the build's traits (whether
// clients on the interface's subnet are watched too).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "ptpgm/address.h"
#include "ptpgm/learn_env.h"
#include "ptpgm_build_traits.h"

namespace ptpgm {

// One row of the client-MAC snapshot: the engine's record of a client and its interface row.
struct ClientMacRecord {
  std::array<std::uint8_t, 8> clockIdentity{};
  std::array<std::uint8_t, 6> mac{};
  std::array<char, 16> ifName{};
  AddressValue address{};
  AddressValue gateway{};
  std::uint16_t ifIndex = 0;
  std::uint16_t misses = 0;  // 65535 once settled for this cycle
  std::uint8_t isStatic = 0;
  std::uint8_t local = 0;
  std::uint8_t paused = 0;
  std::uint8_t multicast = 0;
  std::uint8_t hybrid = 0;
};

// How the cycle finds a MAC and makes a silent neighbour answer, in the build's address family.
class MacResolver {
 public:
  virtual ~MacResolver() = default;
  // When the client-MAC thread starts.
  virtual void start() {}
  // Before each pass: false ends the pass as not done (it is tried again next second).
  virtual bool beginPass() { return true; }
  // The MAC of target on the interface as the kernel knows it now, without retry or wait: 0 or -1.
  virtual int cachedMac(const char* ifName, ConstAddressSpan target, std::uint8_t* mac) = 0;
  // One echo request to target (the resolver skips the multicast and own addresses).
  virtual void ping(const char* ifName, ConstAddressSpan target) = 0;
  // Each second the cycle runs (serving, Unicast addressing).
  virtual void second() {}
};

class ClientMacCycle {
 public:
  static constexpr std::size_t kSnapshotRows = BuildTraits::kClientBound;
  static constexpr std::uint16_t kSettled = 65535;
  static constexpr std::uint16_t kPauseAfterMisses = 5;
  static constexpr std::uint32_t kSnapshotSecond = 25;
  static constexpr std::uint32_t kLastSecond = 50;

  ClientMacCycle(LearnEnv& env, MacResolver& resolver) : env_(env), resolver_(resolver) {}

  // ---- Snapshot: written by the dispatcher, read by the client-MAC thread ----------------------
  void beginSnapshot();
  void endSnapshot() { pending_.store(0); }
  bool isSnapshotPending() const { return pending_.load() != 0; }
  // Fills the snapshot from the nodes' records (identity, MAC, address, interface row, flags) in
  // order; the interface name and gateway come from the interface table, and a node whose row
  // cannot be read is left out. At most kSnapshotRows rows. Ends the snapshot; does nothing unless
  // the thread asked for it.
  void fillSnapshot(const std::vector<ClientMacRecord>& nodes);
  const std::vector<ClientMacRecord>& snapshot() const { return snapshot_; }

  // One pass: 0 when the cycle may end, -1 to pass again next second (also while the snapshot is
  // pending).
  int pass();
  // One second of the thread.
  void second();
  // The thread's routine: the resolver's start, then a second at a time until the stop flag is set
  // (in a build without the cycle, the seconds do nothing).
  void run();

  // The thread's activity counter (seconds in Unicast addressing).
  std::uint32_t loops() const { return loops_.load(); }
  void clearLoops() { loops_.store(0); }

 private:
  void send(const char* action, const ClientMacRecord& r, const std::uint8_t* mac = nullptr);

  LearnEnv& env_;
  MacResolver& resolver_;
  std::atomic<std::uint8_t> pending_{1};
  std::vector<ClientMacRecord> snapshot_;
  std::uint32_t seconds_ = 0;
  std::atomic<std::uint32_t> loops_{0};
};

}  // namespace ptpgm
