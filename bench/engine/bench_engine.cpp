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
#include "ptpengine/build.h"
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

// Client adds in each grandmaster build, at two client counts: the requests of each message type
// per client beside its floor, the words the add must access in that build's layout (the record
// written, or read and written back when it exists; the scheduler entry or the hash record, its
// table entry read and written; the valid bit read and written), and the time per request against
// a bare system call; and the time to program them over that of as many bare model requests.
// What the driver adds to the floor is the read that confirms each free slot
// and, with many clients, the walk of a shared hash chain. The IPv4 build keeps every record in
// its 1022-slot client RAM and every client takes one of the 1022 hash records, so 1000 is the
// larger count.
struct BuildCase {
  const char* name;
  const ptpengine::EngineBuild& build;
  std::uint8_t extended;
  bool ipv4;
  // Floor words of Sync (new record), Announce and Delay_Resp (record already there).
  double floor[3];
};

const BuildCase& buildCase(std::int64_t index) {
  // ucgm6: 14 record words written, 14 read and 12 written back for Announce, the record left
  // alone for Delay_Resp; ucgm4: 10, then 10 read and 8 written back for Announce and Delay_Resp.
  static const BuildCase cases[2] = {
      {"ucgm6", ptpengine::ipv6GmBuild(), 1, false, {14 + 4, 26 + 4, 12}},
      {"ucgm4", ptpengine::ipv4GmBuild(), 0, true, {10 + 4, 18 + 4, 18 + 12}},
  };
  return cases[index == 1 ? 1 : 0];
}

PacketEngineClient makeBuildClient(const BuildCase& b, int n) {
  PacketEngineClient c = makeClient(n);
  if (b.ipv4) {
    c.address = {};
    c.address[0] = 10;
    c.address[1] = 1;
    c.address[2] = static_cast<std::uint8_t>(n >> 8);
    c.address[3] = static_cast<std::uint8_t>(n + 1);
  }
  return c;
}

void BM_ClientAddByBuild(benchmark::State& state) {
  const BuildCase& b = buildCase(state.range(0));
  const int count = static_cast<int>(state.range(1));
  state.SetLabel(b.name);
  double ns = 0;
  double bareNs = 0;
  std::uint64_t reqs = 0;
  std::uint64_t perType[3] = {};
  const std::int32_t types[3] = {ptpengine::kMsgSync, ptpengine::kMsgAnnounce, ptpengine::kMsgDelayResp};
  for (auto _ : state) {
    state.PauseTiming();
    root().model->reset();
    if (ptpengine::packetEngineInit(0, b.extended, b.build) != 0 ||
        ptpengine::packetEngineStart(1, 0, 0, b.extended) != 0) {
      state.SkipWithError("engine start failed");
      return;
    }
    std::vector<PacketEngineClient> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(makeBuildClient(b, i));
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
    const std::uint64_t made = requests();
    reqs += made;
    // The same number of bare model requests (one word read each), for the time ratio.
    state.PauseTiming();
    const auto bareStart = std::chrono::steady_clock::now();
    std::uint32_t word = 0;
    for (std::uint64_t i = 0; i < made; ++i) {
      (void)ptpengine::readReg(0, &word);
      benchmark::DoNotOptimize(word);
    }
    bareNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - bareStart).count();
    state.ResumeTiming();
  }
  const double clientsDone = static_cast<double>(state.iterations()) * count;
  report(state, ns, reqs, static_cast<double>(state.iterations()));
  // Programming time over the time of as many bare requests on the model: what the driver costs
  // beyond the requests it makes.
  if (bareNs > 0) {
    state.counters["x_bare_model_requests"] = ns / bareNs;
  }
  const char* names[3] = {"sync", "announce", "delay_resp"};
  for (int t = 0; t < 3; ++t) {
    const double perClient = static_cast<double>(perType[t]) / clientsDone;
    state.counters[std::string(names[t]) + "_requests"] = perClient;
    state.counters[std::string(names[t]) + "_x_floor_words"] = perClient / b.floor[t];
  }
}
BENCHMARK(BM_ClientAddByBuild)->ArgsProduct({{0, 1}, {100, 1000}})->Unit(benchmark::kMillisecond);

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
