// The standby card's restore of its peer's clients from the state-transfer files: a whole copy
// (the chunks of 500 from the end of the array, then the announce file that rebuilds the node
// list) read into a standby grandmaster whose packet engine runs on the FPGA device model. The
// program is built once per grandmaster build (its record size, file bound and engine layout);
// the copy is as large as the build's files go: 1504 clients for ucgm4, 1005 for ucgm6.
//
// Each client is granted Announce and Sync. The clients the engine can hold are served (the first
// 1000), the rest are paused, as a table larger than the engine's client memory keeps them.
// Figures: the time of the whole restore per client, the FPGA requests per client (and per served
// client, since a paused one takes none of the engine's memory) beside "x_floor", the time per
// request over one bare system call (what a request costs on the card's driver). The reader's
// 1 ms pauses (one per 50 records and one per rebuild) run on the virtual clock here: a card adds
// them to the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fpga_floor.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpengine/control.h"
#include "ptpengine/driver.h"
#include "ptpengine/fpga_access.h"
#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/env.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/state_transfer.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/unicast_modules.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "smoke.h"

namespace {

using ptpgm::BuildTraits;

// A smoke run restores a copy of 50 clients once.
const unsigned kClients = card_bench::pick(static_cast<unsigned>(ptpgm::kStateFileMaxClients), 50u);
constexpr unsigned kServed = 1000;

// The standby's one interface row (1, eth2, VLAN 0) at the build's own address.
class OneRow : public ptpgm::DaemonFacts {
 public:
  static constexpr const char* kOwnAddress = BuildTraits::kIpVersion == 4 ? "10.0.0.111" : "fd00::111";
  int getIfaceCount(std::uint16_t* count) override {
    *count = 2;
    return 0;
  }
  int getIfaceName(std::uint16_t index, std::span<char> name) override {
    std::snprintf(name.data(), name.size(), "eth2");
    return index <= 1 ? 0 : -1;
  }
  int getIfaceIpAddr(std::uint16_t index, ptpgm::AddressSpan addr) override {
    (void)ptpgm::Address::fromText(kOwnAddress, addr);
    return index <= 1 ? 0 : -1;
  }
  int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text) override {
    if (BuildTraits::kIpVersion != 4 || index > 1) {
      return -1;
    }
    std::snprintf(text.data(), text.size(), "%s", kOwnAddress);
    return 0;
  }
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    *vlanId = 0;
    *priority = 0;
    return index <= 1 ? 0 : -1;
  }
};

// The run's card root with the FPGA model and the packet-engine driver on it.
struct Card {
  fpga_floor::RunRoot run{"benchrst"};
  plat::fpga::Model* model = [] {
    plat::make_dirs(plat::card_path("/tmp"));
    return plat::fpga::Model::attach();
  }();
  ptpengine::PacketEngineDriver driver;
  ptpengine::DriverBinding binding{driver};
};

Card& card() {
  static Card c;
  return c;
}

std::uint64_t requests() {
  return std::uint64_t{card().model->request_count(ptpengine::kFpgaReadRequest)} +
         card().model->request_count(ptpengine::kFpgaWriteRequest);
}

// A standby grandmaster's engine environment, started, over the driver's packet engine; the rest
// of its outside (alarms, stack services, clock) are the in-process doubles.
struct Standby {
  Standby() {
    shell.standby = 1;
    api = std::make_unique<PTP2_ApiState>(env, shell, modules);
    hooks = std::make_unique<ptpgm::StackHooks>(*api, facts);
    bound = std::make_unique<ptp2::StackBinding>(ptp2::StackObjects{.api = hooks.get()});
    PTP2_Api_start(api.get(), 1);
    (void)PTP2_Api_setMaxClients(api.get(), BuildTraits::kClientBound);
    (void)PTP2_Api_setMaxPackets(api.get(), 1000000);
    PTP2_Api_enablePort(api.get(), 1);
    (void)PTP2_Api_processEvents(api.get());
  }
  ~Standby() {
    PTP2_Api_stop(api.get());
    bound.reset();
  }
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  ptp2::ClockItf clockItf{ptpgm::kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  ptpgm::testing::FakeEnv fake;
  ptpgm::GmEnv env{fake.alarms, ptpgm::driverPacketEngine(),
                   fake.stack,  fake.fpga,
                   fake.ticks,  fake.clock,
                   fake.runner, fake.identities};
  ptpgm::GmShellState shell;
  ptpgm::UnicastModules modules;
  OneRow facts;
  std::unique_ptr<PTP2_ApiState> api;
  std::unique_ptr<ptpgm::StackHooks> hooks;
  std::unique_ptr<ptp2::StackBinding> bound;
};

// Client n as the active card saved it: its own identity and address on row 1, Announce and Sync
// granted, paused past the served ones.
PTP2_ClientRecord_T clientRecord(unsigned n) {
  PTP2_ClientRecord_T r{};
  r.clockIdentity[0] = 0x02;
  r.clockIdentity[6] = static_cast<std::uint8_t>(n >> 8);
  r.clockIdentity[7] = static_cast<std::uint8_t>(n);
  char text[48];
  ptpgm::AddressValue value{};
  if constexpr (BuildTraits::kIpVersion == 4) {
    std::snprintf(text, sizeof text, "10.2.%u.%u", n / 250, n % 250 + 1);
  } else {
    std::snprintf(text, sizeof text, "fd00::2:%x", n + 1);
  }
  (void)ptpgm::Address::fromText(text, value);
  r.portAddress = ptpgm::makePortAddress(value);
  r.ifIndex = 1;
  r.local = 1;
  r.mac[0] = 0x02;
  r.mac[4] = static_cast<std::uint8_t>(n >> 8);
  r.mac[5] = static_cast<std::uint8_t>(n);
  r.paused = n < kServed ? 0 : 1;
  r.enabled[0] = 1;
  r.enabled[1] = 1;
  r.logInterval[0] = 1;
  r.logInterval[1] = -4;
  r.duration[0] = 300;
  r.duration[1] = 300;
  r.announceSeqId = static_cast<std::uint16_t>(100 + n);
  r.syncSeqId = static_cast<std::uint16_t>(200 + n);
  return r;
}

// The copy's files in the order the standby reads them: the chunks, then the announce file.
std::vector<std::string> writeCopy() {
  std::vector<std::string> files;
  const auto write = [&](const ptpgm::StateFileHeader& h, unsigned first) {
    const std::string path = plat::card_path("/tmp/copy" + std::to_string(files.size()));
    std::ofstream out(path, std::ios::binary);
    std::uint8_t header[ptpgm::kStateFileHeaderBytes];
    (void)ptpgm::encodeStateFileHeader(h, header);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    for (unsigned n = first; h.mode == 1 && n < first + h.count; ++n) {
      const PTP2_ClientRecord_T r = clientRecord(n);
      std::uint8_t bytes[ptpgm::kStateRecordBytes];
      (void)PTP2_ClientRecord_T_encode(&r, bytes);
      out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    files.push_back(path);
  };
  auto remaining = static_cast<std::uint16_t>(kClients);
  while (remaining != 0) {
    const ptpgm::StateChunk c = ptpgm::stateChunkFor(remaining);
    ptpgm::StateFileHeader h;
    h.mode = 1;
    h.count = c.count;
    h.start = c.start;
    write(h, c.start);
    remaining = remaining <= ptpgm::kStateChunkRecords ? 0 : static_cast<std::uint16_t>(remaining - c.count);
  }
  ptpgm::StateFileHeader announce;
  announce.count = static_cast<std::uint16_t>(kClients);
  write(announce, 0);
  return files;
}

void BM_SyscallFloor(benchmark::State& state) {
  for (auto _ : state) {
    fpga_floor::bare_syscall();
  }
}
BENCHMARK(BM_SyscallFloor);

// The whole copy restored into a standby whose engine runs with no clients.
void BM_StandbyRestore(benchmark::State& state) {
  PTP2_Debug_setMask(0);
  const std::vector<std::string> files = writeCopy();
  // The copy is the benchmark's own: its files go when it ends, however it ends.
  struct Remove {
    const std::vector<std::string>& files;
    ~Remove() {
      for (const std::string& f : files) {
        (void)std::remove(f.c_str());
      }
    }
  } remove{files};
  double ns = 0;
  std::uint64_t reqs = 0;
  std::size_t restored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    card().model->reset();
    if (ptpengine::packetEngineInit(0, BuildTraits::kClientRecordExtended ? 1 : 0, ptpgm::engineBuild(0)) != 0 ||
        ptpengine::packetEngineStart(1, 0, 0, BuildTraits::kClientRecordExtended ? 1 : 0) != 0) {
      state.SkipWithError("engine start failed");
      return;
    }
    auto standby = std::make_unique<Standby>();
    ptpgm::StateTransfer reader(nullptr);
    card().model->reset_counts();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& f : files) {
      reader.readRedundancyFile(&standby->api->env, f.c_str());
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    reqs += requests();
    state.PauseTiming();
    restored = static_cast<std::size_t>(PTP2_UnicastPort_T_nodeCount(standby->api->env.unicastPort));
    standby.reset();
    state.ResumeTiming();
  }
  if (restored != kClients) {
    state.SkipWithError("the standby did not restore every client");
    return;
  }
  const double clients = static_cast<double>(state.iterations()) * kClients;
  state.counters["clients"] = kClients;
  state.counters["us_per_client"] = ns / 1000.0 / clients;
  state.counters["requests_per_client"] = static_cast<double>(reqs) / clients;
  state.counters["requests_per_served_client"] =
      static_cast<double>(reqs) / (static_cast<double>(state.iterations()) * std::min(kClients, kServed));
  if (reqs > 0) {
    state.counters["x_floor"] = ns / static_cast<double>(reqs) / fpga_floor::floor_ns();
  }
}
BENCHMARK(BM_StandbyRestore)->Iterations(card_bench::reps(5))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
