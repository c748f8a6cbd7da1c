// Client address learning: the MAC the packet engine must send to for each client (the client's
// own on the interface's subnet, from the MAC cache; its gateway's otherwise, from the neighbour
// table), the reachability check of static and requested clients, and the client-MAC thread that
// watches the clients behind a gateway: it pauses a client whose gateway stays silent for five
// passes and resumes it, or moves it to the gateway's new MAC, once the gateway answers.
//
// This module is the IPv6 builds' learning: its resolver of the client-MAC cycle (client_mac_cycle.h)
// reads the neighbour table and sends ICMPv6 Echo Requests; a build of another address family
// brings its own resolver to the same cycle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "ptpgm/client_mac_cycle.h"
#include "ptpgm/learn_env.h"
#include "ptpgm/mac_cache.h"
#include "ptpgm/neighbour_table.h"
#include "ptpgm_build_traits.h"

namespace ptpgm {

// 1 same subnet (or a special address), 0 another subnet, -1 invalid.
int isSameSubnet(const std::uint8_t* ifaceAddress, const std::uint8_t* netmask, const std::uint8_t* address);

class ClientMacLearner {
 public:
  static constexpr std::size_t kSnapshotRows = ClientMacCycle::kSnapshotRows;
  static constexpr std::uint16_t kSettled = ClientMacCycle::kSettled;
  static constexpr std::uint16_t kPauseAfterMisses = ClientMacCycle::kPauseAfterMisses;

  explicit ClientMacLearner(LearnEnv& env) : env_(env), neighbours_(env), resolver_(*this), cycle_(env, resolver_) {}

  PakmacCache& cache() { return cache_; }
  NeighbourTable& neighbours() { return neighbours_; }

  // The MAC of a client as the engine must use it and whether it is local: 0 or -1.
  int getClientMac(std::uint16_t ifIndex, const std::uint8_t* address, std::uint8_t* mac, std::uint8_t* local);

  // ---- First contacts resolved on the resolver thread -----------------------------------------
  // Called on the resolver thread once the MAC of a handed-over client is known, in the order the
  // clients of one target were handed over. A client whose target stays silent is never called.
  using Known = std::function<void()>;
  // getClientMac without its echo and waits on the caller's thread: 0 with the MAC when it is
  // known now; 1 when the resolver took the lookup (the echo, the waits and the looks again of
  // getClientMac run there; `known` follows once the MAC is in); -1 when the client cannot be
  // resolved (no such row, an invalid address). A target the resolver works on takes every
  // further client behind it, so their order is kept. While the resolver does not run this is
  // getClientMac.
  int getClientMacOrDefer(std::uint16_t ifIndex, const std::uint8_t* address, std::uint8_t* mac, std::uint8_t* local,
                          Known known);
  // The resolver thread's routine; returns once stopResolver() was called, dropping what it held.
  void resolverThread();
  void stopResolver();
  // Whether first contacts are handed over now (the resolver thread runs), and the number of
  // targets it works on.
  bool resolverRunning();
  std::size_t resolving();

  // 0 when the neighbour table holds the MAC of the client (same subnet) or of its gateway.
  int checkClientReachable(std::uint16_t ifIndex, const std::uint8_t* address, std::uint32_t retries);
  // Sends an Echo Request unless the address is special.
  int pingNeighbour(const char* ifName, const std::uint8_t* address);
  bool isSpecialAddress(const std::uint8_t* address);

  // ---- Client-MAC snapshot: written by the dispatcher, read by the client-MAC thread ----------
  void beginSnapshot() { cycle_.beginSnapshot(); }
  void endSnapshot() { cycle_.endSnapshot(); }
  bool isSnapshotPending() const { return cycle_.isSnapshotPending(); }
  void fillSnapshot(const std::vector<ClientMacRecord>& nodes) { cycle_.fillSnapshot(nodes); }
  const std::vector<ClientMacRecord>& snapshot() const { return cycle_.snapshot(); }

  // One pass over the snapshot: 0 when the cycle may end, -1 to check again next second.
  int checkRemoteClientMacs() { return cycle_.pass(); }
  // One second of the client-MAC thread (pass and ageing counters).
  void clientMacSecond() { cycle_.second(); }
  // The thread routines; each returns when the stop flag is set.
  void clientMacThread() { cycle_.run(); }
  void pakMacThread();
  // A frame the raw MAC-learning thread received, classified: counted, and added to the cache
  // unless the build learns only the PTP interface's VLAN in VLAN mode and the frame's VLAN id
  // (0 untagged) is not row 1's.
  void learnFrame(const LearnedFrame& frame, bool vlanMode, bool debug);

  std::uint32_t loops() const { return cycle_.loops(); }
  void clearLoops() { cycle_.clearLoops(); }

 private:
  // The cycle's resolver: the neighbour table (read once a pass) and Echo Requests; ages the MAC
  // cache every kAgeingSeconds seconds of the cycle.
  class NeighbourResolver : public MacResolver {
   public:
    explicit NeighbourResolver(ClientMacLearner& learner) : learner_(learner) {}
    void start() override { (void)learner_.neighbours_.refreshAll(); }
    bool beginPass() override { return learner_.neighbours_.refreshAll() == 0; }
    int cachedMac(const char* ifName, ConstAddressSpan target, std::uint8_t* mac) override {
      return learner_.neighbours_.lookup(ifName, target.data(), mac, 0, 0);
    }
    void ping(const char* ifName, ConstAddressSpan target) override {
      (void)learner_.pingNeighbour(ifName, target.data());
    }
    void second() override;

   private:
    ClientMacLearner& learner_;
    std::uint32_t ageing_ = 0;
  };

  // One target the resolver works on: a local client (its address and VLAN) or a gateway (its
  // address and interface name), with the clients waiting for it.
  struct Target {
    bool local = true;
    std::array<char, 16> ifName{};
    AddressValue address{};
    std::uint16_t vlanId = 0;
    int echoes = 0;        // echo requests sent so far
    std::int64_t due = 0;  // when the current wait ends
    bool settled = false;  // told or given up: removed at the end of the look
    std::vector<Known> waiting;
  };
  Target* findTarget(bool local, const char* ifName, const std::uint8_t* address, std::uint16_t vlanId);
  // Adds `known` to the target's clients (a new target when none): true when the resolver runs.
  bool handOver(bool local, const char* ifName, const std::uint8_t* address, std::uint16_t vlanId, Known& known);
  // One look over the targets at `now`: the echoes to send, the waits that ended. The card time
  // of the next look, or -1 with nothing left to do.
  std::int64_t resolveStep(std::int64_t now);

  LearnEnv& env_;
  PakmacCache cache_;
  NeighbourTable neighbours_;
  NeighbourResolver resolver_;
  ClientMacCycle cycle_;
  std::atomic<std::uint16_t> sequence_{0};

  std::mutex targetsLock_;
  std::list<Target> targets_;  // only the resolver thread removes
  bool resolverRunning_ = false;
  bool resolverStop_ = false;
  plat::Wakeup resolverWake_;
};

}  // namespace ptpgm
