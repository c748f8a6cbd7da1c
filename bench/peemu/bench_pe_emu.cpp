// The packet-engine stand-in sending every client's Sync and Follow_Up at 16 Sync per second,
// for 100 and 1000 clients programmed by the driver, UDP/IPv6 frames of ucgm6's build beside
// UDP/IPv4 frames of ucgm4's (argument "ipv" 6 or 4), on a veth pair in a network namespace of
// its own (root only). Two figures per client count and family:
//   Schedule: one second of the program's own loop in real time; the frames sent and how late
//     each send completed after its due time (p50, p99, max, microseconds; read modulo the
//     7.8 ms between two phase slots, so a send later than that wraps), beside a bare loop
//     that sleeps until each due time and sends the same number of ready-made frames on the same
//     socket ("bare_" figures, "x_floor" = the stand-in's p99 over the bare loop's; the bare
//     frames are as long as the family's Sync).
//   Throughput: every entry due at once, as fast as the stand-in builds and sends; frames per
//     second beside the bare loop sending ready-made frames ("x_floor" = bare rate / rate).
//   Answers (IPv6, argument "kind"): Delay_Reqs of 100 clients answered as fast as the stand-in
//     takes them, through their hash records (kind 0, ucgm6's build: a Delay_Resp each) beside
//     the reflector set of the IPv6 reflector's build (kind 1: clients with no record, a
//     Delay_Resp, Sync and Follow_Up each and an Announce to one in 16); requests answered and
//     frames sent per second.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <time.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fpga_floor.h"
#include "peemu/emulator.h"
#include "peemu/packet_port.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpengine/build.h"
#include "ptpengine/client.h"
#include "ptpengine/control.h"
#include "ptpengine/driver.h"
#include "ptpengine/environment.h"
#include "ptpengine/stack_sources.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "smoke.h"

namespace {

constexpr std::int64_t kPeriodNs = 62'500'000;  // Sync 16 per second
constexpr std::int64_t kPhaseNs = kPeriodNs / 8;
constexpr std::int64_t kRunNs = 1'000'000'000;

// The grandmaster build of one IP family: its own address, its clients' (client i at index i
// + 1 of the family's range), whether the engine runs with the extended client RAM (1000 IPv6
// records need both areas; the IPv4 build has one of 1022 slots) and the length of the bare
// loop's frames.
struct Family {
  int version;
  const ptpengine::EngineBuild& build;
  std::uint8_t extended;
  std::size_t frame_bytes;
};

const Family& family(std::int64_t version) {
  static const Family families[2] = {
      {6, ptpengine::ipv6GmBuild(), 1, 108},
      {4, ptpengine::ipv4GmBuild(), 0, 86},
  };
  return families[version == 4 ? 1 : 0];
}

ptpengine::ClientAddress own_address(const Family& f) {
  ptpengine::ClientAddress a{};
  if (f.version == 4) {
    inet_pton(AF_INET, "192.168.1.11", a.data());
  } else {
    inet_pton(AF_INET6, "fd00::1", a.data());
  }
  return a;
}

ptpengine::ClientAddress client_address(const Family& f, int i) {
  ptpengine::ClientAddress a{};
  if (f.version == 4) {
    a = {10, 1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)};
  } else {
    inet_pton(AF_INET6, ("fd00::1:" + std::to_string(i + 1)).c_str(), a.data());
  }
  return a;
}

std::int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The run's network namespace with a veth pair, the card root with its FPGA model, the daemon's
// values and one packet socket on the pair.
struct Rig {
  bool ok = false;
  fpga_floor::RunRoot run{"benchpe"};
  plat::fpga::Model* model = nullptr;
  ptp2::testing::FakeDaemonApi api;
  ptp2::ScopedDaemonApi stack{api};
  ptpengine::PacketEngineDriver driver;
  ptpengine::DriverBinding binding{driver};
  peemu::PacketPort port;
  const Family* programmed = nullptr;
  int clients = 0;

  Rig() {
    if (::unshare(CLONE_NEWNET) != 0 ||
        !plat::run_command({"ip", "link", "add", "pa", "type", "veth", "peer", "name", "pb"}).ok() ||
        !plat::run_command({"ip", "link", "set", "pa", "up"}).ok() ||
        !plat::run_command({"ip", "link", "set", "pb", "up"}).ok() || !port.open("pa")) {
      return;
    }
    plat::make_dirs(plat::card_path("/tmp"));
    model = plat::fpga::Model::attach();
    api.ifaces[0].configured = true;
    api.ifaces[1].configured = true;
    inet_pton(AF_INET6, "fd00::7", api.ifaces[1].ipv6.data());
    driver.setSources({.macAddress = [](std::array<std::uint8_t, 6>& m) { m = {2, 0, 0, 0, 0, 2}; },
                       .hopLimit = [] { return std::uint8_t{64}; },
                       .twoStep = [] { return std::uint8_t{1}; },
                       .daemonValues = ptpengine::stackDaemonValues(),
                       .reflectorIntervals =
                           [] {
                             return ptpengine::ReflectorIntervals{-3, -7};
                           }});
    ok = model != nullptr;
  }

  // The engine started afresh by the family's build with n clients granted Sync every 62.5 ms.
  bool program(const Family& f, int n) {
    if (programmed == &f && clients == n) {
      return true;
    }
    programmed = nullptr;
    model->reset();
    api.ifaces[0].ipv6 = own_address(f);
    if (ptpengine::packetEngineInit(0, f.extended, f.build) != 0 ||
        ptpengine::packetEngineStart(1, 0, 0, f.extended) != 0) {
      return false;
    }
    for (int i = 0; i < n; ++i) {
      ptpengine::PacketEngineClient c;
      c.address = client_address(f, i);
      c.macAddress = {0x02, 0, 0, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      c.logSyncInterval = -4;
      if (ptpengine::packetEngineClientProgram(c, ptpengine::kMsgSync, 0) != 0) {
        return false;
      }
    }
    programmed = &f;
    clients = n;
    return true;
  }

  // The engine started afresh for answers: ucgm6's build with n clients granted Delay_Resp
  // (reflector false), or the IPv6 reflector's with no client record.
  bool program_answers(bool reflector, int n) {
    programmed = nullptr;
    clients = 0;
    model->reset();
    inet_pton(AF_INET6, "fd00::1", api.ifaces[0].ipv6.data());
    const ptpengine::EngineBuild& build = reflector ? ptpengine::ipv6ReflectorSetBuild() : ptpengine::ipv6GmBuild();
    if (ptpengine::packetEngineInit(0, 0, build) != 0 || ptpengine::packetEngineStart(1, 0, 0, 0) != 0) {
      return false;
    }
    for (int i = 0; i < n && !reflector; ++i) {
      ptpengine::PacketEngineClient c;
      c.address = client_address(family(6), i);
      c.macAddress = {0x02, 0, 0, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      c.logDelayRespInterval = -4;
      if (ptpengine::packetEngineClientProgram(c, ptpengine::kMsgDelayResp, 0) != 0) {
        return false;
      }
    }
    return true;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

class FpgaTod : public peemu::TodSource {
 public:
  std::int64_t now_ns() override { return realtime_ns() + rig().model->tod_offset_ns(); }
};

class SetTod : public peemu::TodSource {
 public:
  std::int64_t now = 0;
  std::int64_t now_ns() override { return now; }
};

// Sends on the rig's socket and notes how late each send completed after its phase boundary.
class LateWire : public peemu::WireOut {
 public:
  std::vector<std::int64_t> late;
  bool record = true;
  std::int64_t send(std::span<const std::uint8_t> frame, bool want_tx_time) override {
    std::int64_t sent = 0;
    rig().port.send(frame, want_tx_time ? &sent : nullptr);
    if (record) {
      late.push_back(realtime_ns() % kPhaseNs);
    }
    return sent;
  }
};

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

// One second of frames at the phase boundaries as a bare loop sends them: sleep, send.
std::vector<std::int64_t> bare_schedule(int frames_per_phase, std::size_t frame_bytes) {
  const std::vector<std::uint8_t> frame(frame_bytes, 0x02);
  std::vector<std::int64_t> late;
  std::int64_t due = (realtime_ns() / kPhaseNs + 1) * kPhaseNs;
  const std::int64_t end = due + kRunNs;
  for (; due < end; due += kPhaseNs) {
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
    for (int i = 0; i < frames_per_phase; ++i) {
      rig().port.send(frame);
      late.push_back(realtime_ns() % kPhaseNs);
    }
  }
  return late;
}

void Schedule(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Family& f = family(state.range(1));
  if (!rig().ok || !rig().program(f, n)) {
    state.SkipWithError("needs root: a network namespace with a veth pair, and the driver's programming");
    return;
  }
  FpgaTod tod;
  LateWire wire;
  peemu::ModelWindow window(*rig().model);
  std::vector<std::int64_t> bare;
  for (auto _ : state) {
    peemu::Emulator emu(peemu::EmulatorEnv{&window, &wire, &tod}, 0);
    wire.late.clear();
    const std::int64_t end = tod.now_ns() + kRunNs + kPeriodNs;
    for (std::int64_t now = tod.now_ns(); now < end; now = tod.now_ns()) {
      const std::int64_t wait = std::clamp<std::int64_t>(emu.run_schedule() - tod.now_ns(), 0, peemu::kMaxIdleNs);
      const timespec timeout{0, static_cast<long>(wait)};
      ppoll(nullptr, 0, &timeout, nullptr);
    }
    bare = bare_schedule(2 * n / 8, f.frame_bytes);
  }
  const double p99 = percentile(wire.late, 0.99);
  const double bare_p99 = percentile(bare, 0.99);
  state.counters["frames"] = static_cast<double>(wire.late.size());
  state.counters["late_p50_us"] = percentile(wire.late, 0.5);
  state.counters["late_p99_us"] = p99;
  state.counters["late_max_us"] = percentile(wire.late, 1.0);
  state.counters["bare_p50_us"] = percentile(bare, 0.5);
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["bare_max_us"] = percentile(bare, 1.0);
  state.counters["x_floor"] = bare_p99 > 0 ? p99 / bare_p99 : 0;
}
// Both client counts, each in both families side by side; a smoke run the smaller only.
void clientCounts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "ipv"});
  for (int n : {100, 1000}) {
    if (n > 100 && card_bench::smoke()) {
      break;
    }
    b->Args({n, 6})->Args({n, 4});
  }
}

BENCHMARK(Schedule)->Apply(clientCounts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Throughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Family& f = family(state.range(1));
  if (!rig().ok || !rig().program(f, n)) {
    state.SkipWithError("needs root: a network namespace with a veth pair, and the driver's programming");
    return;
  }
  SetTod tod;
  LateWire wire;
  wire.record = false;
  peemu::ModelWindow window(*rig().model);
  peemu::Emulator emu(peemu::EmulatorEnv{&window, &wire, &tod}, 0);
  tod.now = realtime_ns();
  emu.run_schedule();
  std::uint64_t before = emu.stats().syncs + emu.stats().follow_ups;
  const auto start = realtime_ns();
  for (auto _ : state) {
    tod.now += kPeriodNs;  // every entry falls due
    emu.run_schedule();
  }
  const double seconds = static_cast<double>(realtime_ns() - start) / 1e9;
  const double rate = static_cast<double>(emu.stats().syncs + emu.stats().follow_ups - before) / seconds;

  const std::vector<std::uint8_t> frame(f.frame_bytes, 0x02);
  const std::int64_t bare_start = realtime_ns();
  const int bare_frames = 20000;
  for (int i = 0; i < bare_frames; ++i) {
    rig().port.send(frame);
  }
  const double bare_rate = bare_frames / (static_cast<double>(realtime_ns() - bare_start) / 1e9);
  state.counters["frames_per_s"] = rate;
  state.counters["bare_frames_per_s"] = bare_rate;
  state.counters["x_floor"] = rate > 0 ? bare_rate / rate : 0;
}
BENCHMARK(Throughput)->Apply(clientCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Client i's Delay_Req to the card (domain 0, as the rig's engine filters it).
std::vector<std::uint8_t> delay_req(int i, std::uint16_t sequence) {
  std::vector<std::uint8_t> f(106, 0);
  plat::BeWriter w(f);
  const ptpengine::ClientAddress own = own_address(family(6));
  const ptpengine::ClientAddress client = client_address(family(6), i);
  w.bytes(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2})
      .bytes(std::array<std::uint8_t, 6>{2, 0, 0, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)})
      .u16(0x86DD);
  w.u32(0x60000000).u16(52).u8(17).u8(64).bytes(client).bytes(own);
  w.u16(319).u16(319).u16(52).u16(0);
  w.u8(0x01).u8(0x02).u16(44).u8(0).u8(0).u16(0).u64(0).u32(0);
  w.bytes(std::array<std::uint8_t, 8>{0xAA, 0xBB, 0xCC, 0xFF, 0xFE, 0, static_cast<std::uint8_t>(i >> 8),
                                      static_cast<std::uint8_t>(i)})
      .u16(1)
      .u16(sequence)
      .u8(1)
      .u8(0x7F);
  return f;
}

void Answers(benchmark::State& state) {
  constexpr int kClients = 100;
  const bool reflector = state.range(0) != 0;
  if (!rig().ok || !rig().program_answers(reflector, kClients)) {
    state.SkipWithError("needs root: a network namespace with a veth pair, and the driver's programming");
    return;
  }
  std::vector<std::vector<std::uint8_t>> requests;
  for (int i = 0; i < kClients; ++i) {
    requests.push_back(delay_req(i, 0));
  }
  SetTod tod;
  LateWire wire;
  wire.record = false;
  peemu::ModelWindow window(*rig().model);
  peemu::Emulator emu(peemu::EmulatorEnv{&window, &wire, &tod}, 0);
  tod.now = realtime_ns();
  std::uint16_t sequence = 0;
  const auto start = realtime_ns();
  for (auto _ : state) {
    tod.now += 1'000'000'000;  // each client's allowance is whole again
    ++sequence;
    for (auto& r : requests) {
      plat::put_be16(&r[92], sequence);
      emu.receive(r, tod.now);
    }
  }
  const double seconds = static_cast<double>(realtime_ns() - start) / 1e9;
  const peemu::EmulatorStats& st = emu.stats();
  const std::uint64_t frames = st.delay_resps + st.syncs + st.follow_ups + st.announces;
  // The reflector's keep-alive requests go on to the card answered as well.
  const std::uint64_t answered = reflector ? st.reflections : st.delay_resps;
  if (answered != static_cast<std::uint64_t>(state.iterations()) * kClients) {
    state.SkipWithError("a request went unanswered");
    return;
  }
  state.counters["answers_per_s"] = static_cast<double>(answered) / seconds;
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
}
BENCHMARK(Answers)->ArgNames({"kind"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

CARD_BENCH_MAIN_WITH_NAMESPACES();
