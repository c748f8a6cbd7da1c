// One tick's output cycle of dtisrv on the FPGA model: both ports' set-all blocks built and
// written and their get-all blocks read and judged, also with the debug dump files on. Each
// figure is given as "x_floor", its time over the four bare requests of the cycle (two set-all
// and two get-all requests with blocks built once), measured in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "dtisrv/cfg.h"
#include "dtisrv/daemon.h"
#include "dtisrv/env.h"
#include "kit/card_root.h"
#include "platform/fpga.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Card {
  Card() : srv(cfg, env) {
    env = dtisrv::default_env();
    dtisrv::dti_set_default(cfg, false);
    (void)srv.open_devices();
    cfg.istate_cur = {1, 0, 1, 3, 4, 0, 1, 0, 0};
    dtisrv::dti_istate2dti(cfg);
  }
  ~Card() { srv.close_devices(); }
  kit::ScopedCardRoot root;
  dtisrv::DtisrvEnv env;
  dtisrv::DtisrvCfg cfg;
  dtisrv::Dtisrv srv;
};

// The four bare requests of one cycle, with blocks built once.
struct Floor {
  explicit Floor(Card& card) : srv(card.srv) {
    for (std::uint32_t p = 0; p < 2; ++p) {
      dtisrv::OutputPort port;
      port.port = p;
      srv.dti_output_prepare_path(port);
      dtisrv::encode_output_setall(srv.build_output_setall(port), set[p]);
      dtisrv::OutputGetAll g;
      g.port = p;
      g.size = dtisrv::kOutputGetAllSize;
      dtisrv::encode_output_getall(g, get[p]);
    }
  }
  void run() {
    for (std::uint32_t p = 0; p < 2; ++p) {
      benchmark::DoNotOptimize(srv.fpga(109, set[p].data()));
      benchmark::DoNotOptimize(srv.fpga(108, get[p].data()));
    }
  }
  dtisrv::Dtisrv& srv;
  std::array<std::array<std::uint8_t, dtisrv::kOutputSetAllSize>, 2> set{};
  std::array<std::array<std::uint8_t, dtisrv::kOutputGetAllSize>, 2> get{};
};

// Each iteration runs the floor and the cycle back to back, so both see the same machine.
void run_cycles(benchmark::State& state, std::uint32_t debug) {
  Card card;
  Floor floor(card);
  card.cfg.debug = debug;
  double cycle_ns = 0;
  double floor_ns = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    floor.run();
    auto mid = Clock::now();
    benchmark::DoNotOptimize(card.srv.dti_output_processing());
    auto end = Clock::now();
    floor_ns += std::chrono::duration<double, std::nano>(mid - start).count();
    cycle_ns += std::chrono::duration<double, std::nano>(end - mid).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["floor_ns"] = floor_ns / n;
  state.counters["cycle_ns"] = cycle_ns / n;
  state.counters["x_floor"] = cycle_ns / floor_ns;
  state.counters["setall_per_cycle"] =
      static_cast<double>(card.cfg.stat_output_cnt[0] + card.cfg.stat_output_cnt[1]) / n;
}

void BM_TickCycle(benchmark::State& state) { run_cycles(state, 0); }
void BM_TickCycleWithDumpFiles(benchmark::State& state) { run_cycles(state, dtisrv::kDbgDumpOutput); }

BENCHMARK(BM_TickCycle);
BENCHMARK(BM_TickCycleWithDumpFiles);

}  // namespace

BENCHMARK_MAIN();
