// tsmon4's CPU per received PTP frame, from the UDP receive with its kernel time to the record
// line handed to the card-communication daemon, in one run beside two floors of the same frames
// (probe_rig.h, udp_probe_rig.h): a bare receive on a raw UDP/IPv4 socket, and ptp4l (UDPv4) as
// a unicast slave of the same grandmaster, its CPU per Sync.
// The grandmaster's gm0 (10.0.0.1) reaches the probe's eth2 (10.0.0.5) through the packet-engine
// emulator; its gm1 (10.0.1.1) reaches the ptp4l slave on s1 (10.0.1.2).
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include "probe_rig.h"
#include "smoke.h"
#include "udp_probe_rig.h"

namespace {

void BM_Tsmon4PerFrame(benchmark::State& state) {
  probe_bench::UdpProbeRig rig;
  probe_bench::UdpRigPlan plan;
  plan.family = AF_INET;
  plan.transport = "UDPv4";
  plan.program = "tsmon4";
  plan.netnsPrefix = "b4gm";
  plan.probe = "10.0.0.5";
  plan.grandmaster = "10.0.0.1";
  plan.slaveMaster = "10.0.1.1";
  plan.slave = "10.0.1.2";
  plan.prefixLength = "24";
  // The probe on eth2 with 10.0.0.1 as its grandmaster.
  plan.configuration = probe_bench::udpProbeConfiguration({{1068, "10.0.0.1"}});
  if (!rig.start(plan)) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  probe_bench::measureWindows(state, rig, rig.floor);
}
BENCHMARK(BM_Tsmon4PerFrame)->Unit(benchmark::kMillisecond)->Iterations(card_bench::reps(2))->UseRealTime();

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
