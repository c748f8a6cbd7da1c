// A switchover brings every client of the other card to this one at once: 500 new clients whose
// first REQUESTs the dispatcher takes one after another, learning each client's MAC before it
// programs the packet engine. Every event queued behind the burst (a Sync timer, a management
// request's snapshot) waits for the whole of it, so the dispatcher's longest stall is the burst's
// total; the longest single first contact is reported beside it.
//
// Cases, each a burst of 500 first contacts through the learner on the real clock:
//   cached        the client's REQUEST went through the raw-frame thread first, so its MAC is in
//                 the cache (the usual case: the thread sees the same frame as the UDP socket);
//                 the floor of the other cases
//   echo_reply    a local client not yet in the cache that answers the Echo Request after 100 us
//   silent_local  a local client that never answers (the 10 ms look-again wait each)
//   remote_known  a client behind a gateway already in the neighbour table's last reading
//   remote_silent a client behind a gateway missing from the table: two pings, two 2.5 ms waits
//                 and two runs of the real "ip -6 neigh" command each
//
// The same switchover as the daemon meets it (BM_SwitchoverDispatcher): the dispatcher takes the
// burst's first contacts (none, silent local ones, or ones behind a gateway missing from the
// neighbour table) and then another client's template update, queued behind them. A first
// contact either waits for its echo on the dispatcher (blocking) or is handed to the learner's
// resolver thread, which sends the echo, waits and hands the request back once the MAC is in
// (handed_over). Counters: the dispatcher's longest busy stretch (busy_ms: from the first contact
// to the queue drained), the longest single first contact, the template update's wait behind the
// burst (template_delay_ms), and when the resolver had settled every contact (settled_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/thread.h"
#include "ptpgm/client_mac.h"
#include "ptpgm/learn_env.h"
#include "smoke.h"

namespace {

// A smoke run takes a burst of ten.
const int kClients = card_bench::pick(500, 10);
constexpr std::int64_t kReplyDelayNs = 100'000;

std::array<std::uint8_t, 16> address(std::uint8_t prefix, int n) {
  std::array<std::uint8_t, 16> a{0xfd, prefix};
  a[14] = static_cast<std::uint8_t>(n >> 8);
  a[15] = static_cast<std::uint8_t>(n);
  return a;
}

// The learner's surroundings: one interface row fd01::/64 on "lo" (a real name for the real
// "ip" command) with gateway fd01::ffff; Echo Replies come back from a responder thread after
// kReplyDelayNs, into the learner's cache as the raw-frame thread would put them.
class BurstEnv : public ptpgm::LearnEnv {
 public:
  BurstEnv() : responder_([this] { respond(); }) {}
  ~BurstEnv() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    responder_.join();
  }

  void attach(ptpgm::ClientMacLearner* learner) { learner_ = learner; }
  bool answer = true;
  // Answers "ip" from a text instead of running it.
  plat::RecordingRunner* canned = nullptr;

  int ifaceRow(std::uint16_t /*row*/, ptpgm::LearnIfaceRow& out) override {
    std::snprintf(out.name.data(), out.name.size(), "lo");
    out.address = address(1, 1);
    out.gateway = address(1, 0xffff);
    out.netmask = {};
    std::fill_n(out.netmask.begin(), 8, 0xff);
    return 0;
  }
  int ifaceVlan(std::uint16_t /*row*/, std::uint16_t* vlanId) override {
    *vlanId = 0;
    return 0;
  }
  int isOwnIpAddress(const std::uint8_t* /*address*/) override { return 0; }
  std::uint8_t addressingMode() override { return 0; }
  bool vlanMode() override { return false; }
  std::string ptpIfaceName() override { return "lo"; }
  bool serving() override { return true; }
  bool stopping() override { return false; }
  bool debug() override { return false; }
  void injectCommandLine(const std::string& /*line*/) override {}
  void requestClientMacSnapshot() override {}
  int sendEchoRequest(const char* /*ifName*/, const std::uint8_t* target) override {
    if (answer) {
      std::array<std::uint8_t, 16> a;
      std::memcpy(a.data(), target, a.size());
      {
        std::lock_guard<std::mutex> hold(lock_);
        pending_.push_back({clock_.now_ns() + kReplyDelayNs, a});
      }
      wake_.notify_all();
    }
    return 0;
  }
  plat::CommandRunner& runner() override {
    return canned != nullptr ? *canned : static_cast<plat::CommandRunner&>(runner_);
  }
  plat::Clock& clock() override { return clock_; }

 private:
  struct Reply {
    std::int64_t due;
    std::array<std::uint8_t, 16> address;
  };

  void respond() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return done_ || !pending_.empty(); });
      if (done_) {
        return;
      }
      const Reply r = pending_.front();
      pending_.pop_front();
      hold.unlock();
      const std::int64_t wait = r.due - clock_.now_ns();
      if (wait > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      }
      const std::uint8_t mac[6] = {0x02, 0, 0, 0, r.address[14], r.address[15]};
      (void)learner_->cache().add(r.address.data(), mac, 0);
      hold.lock();
    }
  }

  plat::RealClock clock_{1.0};
  plat::SystemRunner runner_;
  ptpgm::ClientMacLearner* learner_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Reply> pending_;
  bool done_ = false;
  std::thread responder_;
};

enum class Case { kCached, kEchoReply, kSilentLocal, kRemoteKnown, kRemoteSilent };

void BM_FirstContactBurst(benchmark::State& state) {
  const auto which = static_cast<Case>(state.range(0));
  double longest_ms = 0;
  double total_ms = 0;
  int failed = 0;
  std::uint8_t prefix = 2;
  for (auto _ : state) {
    state.PauseTiming();
    BurstEnv env;
    ptpgm::ClientMacLearner learner(env);
    env.attach(&learner);
    env.answer = which == Case::kEchoReply;
    // Local clients live in fd01::/64; remote ones in another prefix, new each round.
    const bool remote = which == Case::kRemoteKnown || which == Case::kRemoteSilent;
    ++prefix;
    if (which == Case::kCached) {
      for (int n = 0; n < kClients; ++n) {
        const auto a = address(1, n + 2);
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, a[14], a[15]};
        (void)learner.cache().add(a.data(), mac, 0);
      }
    }
    if (which == Case::kRemoteKnown) {
      // The gateway's entry as "ip -6 neigh show" printed it at the table's last reading (the
      // client-MAC thread reads the whole table at its start and every pass).
      plat::RecordingRunner table;
      table.on({"ip"}, 0, "fd01::ffff dev lo lladdr 02:00:00:00:ff:ff REACHABLE\n");
      env.canned = &table;
      (void)learner.neighbours().refreshAll();
      env.canned = nullptr;
    }
    state.ResumeTiming();
    double burst_ms = 0;
    for (int n = 0; n < kClients; ++n) {
      const auto a = remote ? address(prefix, n + 2) : address(1, n + 2);
      std::uint8_t mac[6];
      std::uint8_t local = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (learner.getClientMac(0, a.data(), mac, &local) != 0) {
        ++failed;
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      longest_ms = std::max(longest_ms, ms);
      burst_ms += ms;
    }
    total_ms = std::max(total_ms, burst_ms);
  }
  state.counters["burst_ms"] = total_ms;
  state.counters["longest_ms"] = longest_ms;
  state.counters["unlearned"] = failed / static_cast<double>(state.iterations());
}

enum class Path { kBlocking, kHandedOver };

void BM_SwitchoverDispatcher(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  // 0 none, 1 silent local clients, 2 clients behind a gateway missing from the neighbour table.
  const int kind = static_cast<int>(state.range(1));
  const int silent = kind != 0 ? kClients : 0;
  double busy_ms = 0;
  double longest_ms = 0;
  double template_ms = 0;
  double settled_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BurstEnv env;
    ptpgm::ClientMacLearner learner(env);
    env.attach(&learner);
    env.answer = false;
    plat::JoinableThread resolver;
    if (path == Path::kHandedOver) {
      resolver.start("resolver", [&learner] { learner.resolverThread(); });
      while (!learner.resolverRunning()) {
        std::this_thread::yield();
      }
    }
    std::atomic<int> handedBack{0};
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < silent; ++n) {
      const auto a = kind == 2 ? address(9, n + 2) : address(1, n + 2);
      std::uint8_t mac[6];
      std::uint8_t local = 0;
      const auto c0 = std::chrono::steady_clock::now();
      if (path == Path::kHandedOver) {
        (void)learner.getClientMacOrDefer(0, a.data(), mac, &local, [&handedBack] { handedBack.fetch_add(1); });
      } else {
        (void)learner.getClientMac(0, a.data(), mac, &local);
      }
      longest_ms = std::max(longest_ms,
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count());
    }
    // The other client's template update, queued behind the burst.
    const auto update = std::chrono::steady_clock::now();
    template_ms = std::max(template_ms, std::chrono::duration<double, std::milli>(update - t0).count());
    busy_ms = std::max(busy_ms, std::chrono::duration<double, std::milli>(update - t0).count());
    while (path == Path::kHandedOver && learner.resolving() != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    settled_ms =
        std::max(settled_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    learner.stopResolver();
    resolver.join();
    state.ResumeTiming();
  }
  state.counters["busy_ms"] = busy_ms;
  state.counters["longest_ms"] = longest_ms;
  state.counters["template_delay_ms"] = template_ms;
  state.counters["settled_ms"] = settled_ms;
}

}  // namespace

BENCHMARK(BM_SwitchoverDispatcher)
    ->ArgNames({"handed_over", "silent"})
    ->ArgsProduct({{static_cast<int>(Path::kBlocking), static_cast<int>(Path::kHandedOver)}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_FirstContactBurst)
    ->ArgName("case")
    ->Arg(static_cast<int>(Case::kCached))
    ->Arg(static_cast<int>(Case::kEchoReply))
    ->Arg(static_cast<int>(Case::kSilentLocal))
    ->Arg(static_cast<int>(Case::kRemoteKnown))
    ->Arg(static_cast<int>(Case::kRemoteSilent))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
