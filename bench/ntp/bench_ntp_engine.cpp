// The NTP daemon's programming of the packet engine on the FPGA device model. The engine is
// reached one 32-bit word per request, so each operation's cost on the card is its number of
// requests. Each benchmark reports its requests per operation beside the words the operation
// must write at the least ("floor_words": the content it puts into the engine, and one write
// per change of the command word), their ratio ("x_words"), and its time per request over one
// bare system call ("x_floor", what a request costs on the card's driver), measured in the same
// run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <functional>

#include "fpga_floor.h"
#include "ntp/service_state.h"
#include "ntpengine/engine.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpengine/driver.h"
#include "ptpengine/fpga_access.h"
#include "smoke.h"

namespace {

using ntpengine::NtpPacketEngine;

// Every operation needs a freshly initialised engine (tens of thousands of zeroing requests,
// untimed): a fixed number of iterations keeps the run short.
const benchmark::IterationCount kIterations = card_bench::reps(20);

struct BenchRoot {
  fpga_floor::RunRoot run{"benchntp"};
  plat::fpga::Model* model = [] {
    plat::make_dirs(plat::card_path("/tmp"));
    return plat::fpga::Model::attach();
  }();
};

BenchRoot& root() {
  static BenchRoot r;
  return r;
}

std::uint64_t requests() {
  return std::uint64_t{root().model->request_count(ptpengine::kFpgaReadRequest)} +
         root().model->request_count(ptpengine::kFpgaWriteRequest);
}

// The words each operation must write at the least.
constexpr double kTemplateWords = 2 * (4 + 29);  // metadata and 57 half-words, two versions
constexpr double kStartWordsServer = ntpengine::kClientHeaderWords + 5 * ntpengine::kFilterWords +
                                     ntpengine::kHashKeyWords + ntpengine::kProtocolEntryWords + kTemplateWords +
                                     1;  // the command word
constexpr double kStartWordsProbe = kStartWordsServer - 3 * ntpengine::kFilterWords;
constexpr double kInboundClientWords = ntpengine::kClientRecordWords + ntpengine::kHashRecordWords + 1;  // + table
constexpr double kOutboundClientWords = ntpengine::kClientRecordWords + ntpengine::kSchedulerWords;
constexpr double kTemplateUpdateWords = kTemplateWords + 1;  // the page switch
constexpr double kMacChangeWords = 2 + 2;                    // words 2 and 3, the valid bit off and on

struct Card {
  ptpengine::PacketEngineDriver driver;
  ptpengine::DriverBinding binding{driver};
  ntp::NtpServiceState state;
  NtpPacketEngine engine{state, ntpengine::IpVersion::kIpv6};

  explicit Card(std::uint8_t mode) {
    state.ntpMode = mode;
    state.probeInterval = mode == ntp::kNtpModeClient ? 4 : 0;
    state.probeFlowControl = 1;
    state.stratum = 1;
    state.synchronised = 1;
    state.ports[0].mac = {0x02, 0, 0, 0, 0, 0x02};
    inet_pton(AF_INET6, "fd00::1", state.ports[0].ipv6Address.data());
    inet_pton(AF_INET6, "fd00::100", state.ports[0].probeServer.data());
  }
  bool init() { return engine.init(0, 0) == 0; }
  bool start() { return engine.start(1, 0, 1, 0) == 0; }
};

// The neighbour table of the probe: one MAC for the server.
class NextHop : public ntp::ProbePath {
 public:
  int portItfInit() override { return 0; }
  void portItfClose() override {}
  int getNextHopMac(std::span<const std::uint8_t, 16>, std::span<std::uint8_t, 6> mac) override {
    const std::array<std::uint8_t, 6> m = {0x02, 0, 0, 0, 0x01, 0x00};
    std::copy(m.begin(), m.end(), mac.begin());
    return 0;
  }
  int resolveServerMac(std::span<const std::uint8_t, 16>) override { return 0; }
  int pingAddress(std::span<const std::uint8_t, 16>) override { return 0; }
  int sendReportLine(std::string_view) override { return 0; }
};

// Runs `prepare` untimed and `op` timed once per iteration; reports requests of `op`.
void measure(benchmark::State& state, double floorWords, const std::function<bool()>& prepare,
             const std::function<bool()>& op) {
  double ns = 0;
  std::uint64_t reqs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root().model->reset();
    if (!prepare()) {
      state.SkipWithError("preparing the engine failed");
      return;
    }
    root().model->reset_counts();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!op()) {
      state.SkipWithError("the operation failed");
      return;
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    reqs += requests();
  }
  const double ops = static_cast<double>(state.iterations());
  state.counters["requests_per_op"] = static_cast<double>(reqs) / ops;
  state.counters["floor_words"] = floorWords;
  state.counters["x_words"] = static_cast<double>(reqs) / ops / floorWords;
  if (reqs > 0) {
    state.counters["x_floor"] = ns / static_cast<double>(reqs) / fpga_floor::floor_ns();
  }
}

void BM_SyscallFloor(benchmark::State& state) {
  for (auto _ : state) {
    fpga_floor::bare_syscall();
  }
}
BENCHMARK(BM_SyscallFloor);

// Engine start after init: client header, filters, hash keys, protocol entry, templates, the
// command word. Argument: 4 server, 3 probe.
void BM_EngineStart(benchmark::State& state) {
  Card card(static_cast<std::uint8_t>(state.range(0)));
  measure(
      state, state.range(0) == ntp::kNtpModeServer ? kStartWordsServer : kStartWordsProbe, [&] { return card.init(); },
      [&] { return card.start(); });
}
BENCHMARK(BM_EngineStart)
    ->Arg(ntp::kNtpModeServer)
    ->Arg(ntp::kNtpModeClient)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

// Programming the own client: an inbound hash record (server) or an outbound record with its
// scheduler entry (probe).
void BM_ClientProgramming(benchmark::State& state) {
  Card card(static_cast<std::uint8_t>(state.range(0)));
  NextHop nextHop;
  card.engine.setProbePath(&nextHop);
  measure(
      state, state.range(0) == ntp::kNtpModeServer ? kInboundClientWords : kOutboundClientWords,
      [&] {
        card.engine.build().ownClient() = ntpengine::NtpClient{};
        return card.init() && card.start();
      },
      [&] { return card.engine.enableOwnClient(1) == 0; });
}
BENCHMARK(BM_ClientProgramming)
    ->Arg(ntp::kNtpModeServer)
    ->Arg(ntp::kNtpModeClient)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

// A template update (a management set or the 8-second refresh): both templates into the
// inactive page and the page switch.
void BM_TemplateUpdate(benchmark::State& state) {
  Card card(ntp::kNtpModeServer);
  measure(
      state, kTemplateUpdateWords, [&] { return card.init() && card.start(); },
      [&] { return card.engine.updateTemplate(0) == 0; });
}
BENCHMARK(BM_TemplateUpdate)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

// A new next-hop MAC of the probe's server.
void BM_MacChange(benchmark::State& state) {
  Card card(ntp::kNtpModeClient);
  NextHop nextHop;
  card.engine.setProbePath(&nextHop);
  std::array<std::uint8_t, 6> mac = {0x02, 0, 0, 0, 0x02, 0x00};
  measure(
      state, kMacChangeWords,
      [&] {
        card.engine.build().ownClient() = ntpengine::NtpClient{};
        return card.init() && card.start() && card.engine.enableOwnClient(1) == 0;
      },
      [&] {
        ++mac[5];
        return card.engine.updateOwnClientMac(mac) == 0;
      });
}
BENCHMARK(BM_MacChange)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
