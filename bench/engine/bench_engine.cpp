// The packet-engine driver on the FPGA device model. The engine is reached one 32-bit word per
// request, so the driver's cost on the card is its number of requests: each benchmark reports
// requests per operation beside its time. "x_floor" is the time per request over one bare
// system call (what a request costs on the card's driver), measured in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "fpga_floor.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpengine/client.h"
#include "ptpengine/control.h"
#include "ptpengine/driver.h"
#include "ptpengine/fpga_access.h"

namespace {

using ptpengine::PacketEngineClient;

constexpr int kClients = 1000;

// The run's card root, with the FPGA model attached, and the run's driver.
struct BenchRoot {
  fpga_floor::RunRoot run{"bencheng"};
  plat::fpga::Model* model = [] {
    plat::make_dirs(plat::card_path("/tmp"));
    return plat::fpga::Model::attach();
  }();
  ptpengine::PacketEngineDriver driver;
  ptpengine::DriverBinding binding{driver};
};

BenchRoot& root() {
  static BenchRoot r;
  return r;
}

std::uint64_t requests() {
  return std::uint64_t{root().model->request_count(ptpengine::kFpgaReadRequest)} +
         root().model->request_count(ptpengine::kFpgaWriteRequest);
}

// Client n of the run: its own IPv6 address and MAC.
PacketEngineClient makeClient(int n) {
  PacketEngineClient c;
  const std::string address = "2001:db8:1::" + std::to_string(n + 1);
  inet_pton(AF_INET6, address.c_str(), c.address.data());
  c.macAddress = {0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  c.logAnnounceInterval = 1;
  c.logSyncInterval = -4;
  c.logDelayRespInterval = -4;
  return c;
}

// Init and start in extended mode (730 records in the client RAM, the rest in the extended one).
bool startEngine() {
  root().model->reset();
  return ptpengine::packetEngineInit(0, 1, 0) == 0 && ptpengine::packetEngineStart(1, 0, 0, 1) == 0;
}

void report(benchmark::State& state, double ns, std::uint64_t reqs, double ops) {
  if (ops > 0 && reqs > 0) {
    state.counters["requests_per_op"] = static_cast<double>(reqs) / ops;
    state.counters["x_floor"] = ns / static_cast<double>(reqs) / fpga_floor::floor_ns();
  }
}

void BM_SyscallFloor(benchmark::State& state) {
  for (auto _ : state) {
    fpga_floor::bare_syscall();
  }
}
BENCHMARK(BM_SyscallFloor);

// Init and start of an engine from power-on: every area zeroed, tables and templates loaded.
void BM_InitAndStart(benchmark::State& state) {
  double ns = 0;
  std::uint64_t reqs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root().model->reset();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (ptpengine::packetEngineInit(0, 1, 0) != 0 || ptpengine::packetEngineStart(1, 0, 0, 1) != 0) {
      state.SkipWithError("engine start failed");
      return;
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    reqs += requests();
  }
  report(state, ns, reqs, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_InitAndStart)->Unit(benchmark::kMillisecond);

// Programming 1000 clients with Sync, Announce and Delay_Resp; also the requests of each
// message type per client.
void BM_Program1000Clients(benchmark::State& state) {
  double ns = 0;
  std::uint64_t reqs = 0;
  std::uint64_t perType[3] = {};
  const std::int32_t types[3] = {ptpengine::kMsgSync, ptpengine::kMsgAnnounce, ptpengine::kMsgDelayResp};
  for (auto _ : state) {
    state.PauseTiming();
    if (!startEngine()) {
      state.SkipWithError("engine start failed");
      return;
    }
    std::vector<PacketEngineClient> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(makeClient(i));
    }
    root().model->reset_counts();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (PacketEngineClient& c : clients) {
      for (int t = 0; t < 3; ++t) {
        const std::uint64_t before = requests();
        if (ptpengine::packetEngineClientProgram(c, types[t], 0) != 0) {
          state.SkipWithError("client programming failed");
          return;
        }
        perType[t] += requests() - before;
      }
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    reqs += requests();
  }
  const double clientsDone = static_cast<double>(state.iterations()) * kClients;
  report(state, ns, reqs, static_cast<double>(state.iterations()));
  state.counters["requests_per_client"] = static_cast<double>(reqs) / clientsDone;
  state.counters["sync_requests"] = static_cast<double>(perType[0]) / clientsDone;
  state.counters["announce_requests"] = static_cast<double>(perType[1]) / clientsDone;
  state.counters["delay_resp_requests"] = static_cast<double>(perType[2]) / clientsDone;
}
BENCHMARK(BM_Program1000Clients)->Unit(benchmark::kMillisecond);

// Re-timing and then removing 1000 programmed clients.
void BM_RetimeAndRemove1000Clients(benchmark::State& state) {
  double ns = 0;
  std::uint64_t retime = 0;
  std::uint64_t removal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!startEngine()) {
      state.SkipWithError("engine start failed");
      return;
    }
    std::vector<PacketEngineClient> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(makeClient(i));
      for (std::int32_t t : {ptpengine::kMsgSync, ptpengine::kMsgAnnounce, ptpengine::kMsgDelayResp}) {
        ptpengine::packetEngineClientProgram(clients.back(), t, 0);
      }
    }
    root().model->reset_counts();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (PacketEngineClient& c : clients) {
      c.logSyncInterval = -5;
      ptpengine::packetEngineClientProgram(c, ptpengine::kMsgSync, 0);
    }
    retime += requests();
    for (PacketEngineClient& c : clients) {
      ptpengine::packetEngineClientRemove(c);
    }
    removal += requests();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  const double clientsDone = static_cast<double>(state.iterations()) * kClients;
  report(state, ns, removal, static_cast<double>(state.iterations()));
  state.counters["retime_requests"] = static_cast<double>(retime) / clientsDone;
  state.counters["remove_requests"] = static_cast<double>(removal - retime) / clientsDone;
}
BENCHMARK(BM_RetimeAndRemove1000Clients)->Unit(benchmark::kMillisecond);

// One operation repeated on an engine started once; its requests are counted from the first.
template <class Op>
void repeatOnStartedEngine(benchmark::State& state, Op op) {
  if (!startEngine()) {
    state.SkipWithError("engine start failed");
    return;
  }
  root().model->reset_counts();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    op();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  report(state, ns, requests(), static_cast<double>(state.iterations()));
}

// A template update: four templates into the inactive page and the page switch.
void BM_UpdateTemplate(benchmark::State& state) {
  repeatOnStartedEngine(state, [] { ptpengine::packetEngineUpdateTemplate(0); });
}
BENCHMARK(BM_UpdateTemplate);

// The memory dump: one read per word of every area.
void BM_DumpMemory(benchmark::State& state) {
  repeatOnStartedEngine(state, [] { ptpengine::packetEngineDumpMemory(); });
}
BENCHMARK(BM_DumpMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
