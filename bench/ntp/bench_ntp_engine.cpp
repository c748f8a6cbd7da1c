// The NTP daemon's programming of the packet engine on the FPGA device model. The engine is
// reached one 32-bit word per request, so each operation's cost on the card is its number of
// requests. Each benchmark reports its requests per operation beside the words the operation
// must write at the least ("floor_words": the content it puts into the engine, and one write
// per change of the command word), their ratio ("x_words"), and its time per request over one
// bare system call ("x_floor", what a request costs on the card's driver), measured in the same
// run. Each operation runs for both programs of the family, the IPv6 and the IPv4 build (second
// argument 6 or 4), whose client records, hash keys and templates differ in size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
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

// The words each operation must write at the least, for an IP version.
using ntpengine::IpVersion;
double templateWords(IpVersion ip) {  // metadata and the untagged frame + 4, two versions
  const double halfWords = static_cast<double>(ntpengine::frameLayout(ip, false).frame + 4) / 2;
  return 2 * (4 + std::ceil(halfWords / 2));
}
double startWords(IpVersion ip, bool server) {
  const ntpengine::ClientLayout lay = ntpengine::clientLayout(ip);
  const double filters = (server ? 5 : 2) * ntpengine::kFilterWords;
  return lay.headerWords + filters + lay.hashKeyWords + ntpengine::kProtocolEntryWords + templateWords(ip) +
         1;  // the command word
}
double clientWords(IpVersion ip, bool server) {
  const double record = ntpengine::clientLayout(ip).recordWords;
  return server ? record + ntpengine::kHashRecordWords + 1  // + the table entry
                : record + ntpengine::kSchedulerWords;
}
double templateUpdateWords(IpVersion ip) { return templateWords(ip) + 1; }  // the page switch
constexpr double kMacChangeWords = 2 + 2;                                   // words 2 and 3, the valid bit off and on

// The IP version argument: the second of a benchmark with a mode argument, else the only one.
IpVersion ipOf(const benchmark::State& state, int index = 1) { return static_cast<IpVersion>(state.range(index)); }

struct Card {
  ptpengine::PacketEngineDriver driver;
  ptpengine::DriverBinding binding{driver};
  ntp::NtpServiceState state;
  NtpPacketEngine engine;

  Card(std::uint8_t mode, IpVersion ip) : engine(state, ip) {
    state.ntpMode = mode;
    state.probeInterval = mode == ntp::kNtpModeClient ? 4 : 0;
    state.probeFlowControl = 1;
    state.stratum = 1;
    state.synchronised = 1;
    state.ports[0].mac = {0x02, 0, 0, 0, 0, 0x02};
    if (ip == IpVersion::kIpv4) {
      inet_pton(AF_INET, "192.168.1.11", state.ports[0].ipv6Address.data());
      inet_pton(AF_INET, "192.168.1.100", state.ports[0].probeServer.data());
    } else {
      inet_pton(AF_INET6, "fd00::1", state.ports[0].ipv6Address.data());
      inet_pton(AF_INET6, "fd00::100", state.ports[0].probeServer.data());
    }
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
  Card card(static_cast<std::uint8_t>(state.range(0)), ipOf(state));
  measure(
      state, startWords(ipOf(state), state.range(0) == ntp::kNtpModeServer), [&] { return card.init(); },
      [&] { return card.start(); });
}
BENCHMARK(BM_EngineStart)
    ->ArgsProduct({{ntp::kNtpModeServer, ntp::kNtpModeClient}, {6, 4}})
    ->ArgNames({"mode", "ip"})
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

// Programming the own client: an inbound hash record (server) or an outbound record with its
// scheduler entry (probe).
void BM_ClientProgramming(benchmark::State& state) {
  Card card(static_cast<std::uint8_t>(state.range(0)), ipOf(state));
  NextHop nextHop;
  card.engine.setProbePath(&nextHop);
  measure(
      state, clientWords(ipOf(state), state.range(0) == ntp::kNtpModeServer),
      [&] {
        card.engine.build().ownClient() = ntpengine::NtpClient{};
        return card.init() && card.start();
      },
      [&] { return card.engine.enableOwnClient(1) == 0; });
}
BENCHMARK(BM_ClientProgramming)
    ->ArgsProduct({{ntp::kNtpModeServer, ntp::kNtpModeClient}, {6, 4}})
    ->ArgNames({"mode", "ip"})
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

// A template update (a management set or the 8-second refresh): both templates into the
// inactive page and the page switch.
void BM_TemplateUpdate(benchmark::State& state) {
  Card card(ntp::kNtpModeServer, ipOf(state, 0));
  measure(
      state, templateUpdateWords(ipOf(state, 0)), [&] { return card.init() && card.start(); },
      [&] { return card.engine.updateTemplate(0) == 0; });
}
BENCHMARK(BM_TemplateUpdate)->Arg(6)->Arg(4)->ArgName("ip")->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

// A new next-hop MAC of the probe's server.
void BM_MacChange(benchmark::State& state) {
  Card card(ntp::kNtpModeClient, ipOf(state, 0));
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
BENCHMARK(BM_MacChange)->Arg(6)->Arg(4)->ArgName("ip")->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
