// The engine link's frame codec: encoding a body into its escaped wire form and taking a wire
// stream apart again, for bodies of 4, 262 and 1054 bytes with every byte escaped (the worst
// case). Each reports the codec's rate as a multiple of the line rate (38400 baud 8N1 carries
// 3840 bytes a second) and its cost per byte as a multiple of a floor measured in the same run:
// a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "enginelink/frame.h"

namespace {

using enginelink::EncodeEngineLinkFrame;
using enginelink::FrameReceiver;
using enginelink::kMaxWireFrame;

constexpr double kLineBytesPerSecond = 3840.0;

std::vector<std::uint8_t> worstBody(int n) { return std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0x7E); }

std::vector<std::uint8_t> wireOf(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> wire(kMaxWireFrame);
  wire.resize(EncodeEngineLinkFrame(body, wire));
  return wire;
}

// Nanoseconds per byte of a plain copy of n bytes, measured once per size in this run.
double copyFloorNsPerByte(std::size_t n) {
  std::vector<std::uint8_t> from(n, 0x7E);
  std::vector<std::uint8_t> to(n);
  constexpr int kRounds = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / kRounds / static_cast<double>(n);
}

void report(benchmark::State& state, std::size_t bodyBytes, std::size_t floorBytes, double seconds) {
  const double bytes = static_cast<double>(bodyBytes) * static_cast<double>(state.iterations());
  if (seconds <= 0 || bytes <= 0) {
    return;
  }
  state.counters["x_line_rate"] = bytes / seconds / kLineBytesPerSecond;
  state.counters["x_floor"] = seconds * 1e9 / bytes / copyFloorNsPerByte(floorBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_CopyFloor(benchmark::State& state) {
  const auto wire = wireOf(worstBody(static_cast<int>(state.range(0))));
  std::vector<std::uint8_t> to(wire.size());
  for (auto _ : state) {
    std::memcpy(to.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(wire.size()) * state.iterations());
}

void BM_Encode(benchmark::State& state) {
  const auto body = worstBody(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(kMaxWireFrame);
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    n = EncodeEngineLinkFrame(body, out);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, body.size(), n, seconds);
}

void BM_Decode(benchmark::State& state) {
  const auto wire = wireOf(worstBody(static_cast<int>(state.range(0))));
  FrameReceiver rx;
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::uint8_t b : wire) {
      if (rx.Push(b) == FrameReceiver::Step::kFrame) {
        rx.Stored(true);
        ++frames;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (frames != static_cast<int>(state.iterations())) {
    state.SkipWithError("a frame was not recognised");
    return;
  }
  report(state, static_cast<std::size_t>(state.range(0)), wire.size(), seconds);
}

BENCHMARK(BM_CopyFloor)->Arg(4)->Arg(262)->Arg(1054);
BENCHMARK(BM_Encode)->Arg(4)->Arg(262)->Arg(1054);
BENCHMARK(BM_Decode)->Arg(4)->Arg(262)->Arg(1054);

}  // namespace

BENCHMARK_MAIN();
