// tsmon6's CPU per received PTP frame, from the UDP/IPv6 receive with its kernel time to the
// record line handed to the card-communication daemon, in one run beside two floors of the same
// frames (probe_rig.h, udp_probe_rig.h): a bare receive on a raw UDP/IPv6 socket, and ptp4l
// (UDPv6) as a unicast slave of the same grandmaster, its CPU per Sync.
// The grandmaster's gm0 (fd00:1::100) reaches the probe's eth2 (fd00:1::5) through the
// packet-engine emulator; its gm1 (fd00:2::1) reaches the ptp4l slave on s1 (fd00:2::2).
//
// The same run times the check the probe's dispatcher makes once a second while its grandmaster
// is unresolved, on eth2 for an address of its subnet that nobody answers: a neighbour-table
// reading, the echo and the retried reading.
//   gm_check_ms        the check's time beyond the waits between its attempts
//   gm_check_reads_ms  of that, the time of its neighbour-table readings (each runs ip)
//   gm_check_reads     the readings of a check
//   gm_check_waits_ms  the waits
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "probe/gm_address6.h"
#include "probe_rig.h"
#include "smoke.h"
#include "udp_probe_rig.h"

namespace {

constexpr int kChecks = 5;

// The process clock, with the sleeps it was asked for added up.
class SleepCountingClock : public plat::Clock {
 public:
  std::int64_t now_ns() override { return plat::clock().now_ns(); }
  void sleep_ns(std::int64_t ns) override {
    slept_ns += ns;
    plat::clock().sleep_ns(ns);
  }
  std::int64_t slept_ns = 0;
};

// The process runner, with the commands it ran and their time added up.
class TimingRunner : public plat::CommandRunner {
 public:
  plat::CommandResult run(const plat::CommandSpec& cspec) override {
    const auto start = std::chrono::steady_clock::now();
    plat::CommandResult result = plat::runner().run(cspec);
    ran_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    return result;
  }
  std::int64_t ran_ns = 0;
  std::int64_t runs = 0;
};

// The unresolved grandmaster's check on eth2 (fd00:1::5/64), timed over kChecks calls; false when
// the address was resolved after all.
bool timeUnresolvedCheck(benchmark::State& state) {
  probe::ProbeIfaceTable6 table;
  table.rows[0].state = 1;
  std::snprintf(table.rows[0].name, sizeof table.rows[0].name, "eth2");
  probe::Ipv6Bytes unanswered{};
  if (!probe::parseIpv6Text("fd00:1::5", table.rows[0].address) ||
      !probe::parseIpv6Text("ffff:ffff:ffff:ffff::", table.rows[0].netmask) ||
      !probe::parseIpv6Text("fd00:1::1", table.rows[0].gateway) || !probe::parseIpv6Text("fd00:1::9", unanswered)) {
    return false;
  }
  const bool debug = false;
  SleepCountingClock clock;
  TimingRunner runner;
  probe::ProbeNet6 net(table, debug, &runner, &clock);
  std::int64_t total_ns = 0;
  for (int i = 0; i < kChecks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int found = net.checkGrandmasterReachable(0, unanswered);
    total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (found == 0) {
      return false;
    }
  }
  state.counters["gm_check_ms"] = static_cast<double>(total_ns - clock.slept_ns) / 1e6 / kChecks;
  state.counters["gm_check_reads_ms"] = static_cast<double>(runner.ran_ns) / 1e6 / kChecks;
  state.counters["gm_check_reads"] = static_cast<double>(runner.runs) / kChecks;
  state.counters["gm_check_waits_ms"] = static_cast<double>(clock.slept_ns) / 1e6 / kChecks;
  return true;
}

void BM_Tsmon6PerFrame(benchmark::State& state) {
  probe_bench::UdpProbeRig rig;
  probe_bench::UdpRigPlan plan;
  plan.family = AF_INET6;
  plan.transport = "UDPv6";
  plan.program = "tsmon6";
  plan.netnsPrefix = "b6gm";
  plan.probe = "fd00:1::5";
  plan.grandmaster = "fd00:1::100";
  plan.slaveMaster = "fd00:2::1";
  plan.slave = "fd00:2::2";
  plan.prefixLength = "64";
  // The probe on eth2 at fd00:1::5/64 (gateway fd00:1::1) with fd00:1::100 as its grandmaster;
  // no IPv4 grandmaster.
  plan.configuration =
      probe_bench::udpProbeConfiguration({{1178,
                                           "fd000001000000000000000000000005,64,fd000001000000000000000000000001"},
                                          {1153, "fd000001000000000000000000000100"}},
                                         {1068, 1094});
  if (!rig.start(plan)) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  probe_bench::measureWindows(state, rig, rig.floor);
  if (!state.error_occurred() && !timeUnresolvedCheck(state)) {
    state.SkipWithError("an address nobody answers was resolved on eth2");
  }
}
BENCHMARK(BM_Tsmon6PerFrame)->Unit(benchmark::kMillisecond)->Iterations(card_bench::reps(2))->UseRealTime();

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
