// Encoding and decoding a 16-byte header field by field, against a plain memcpy of the same
// bytes as the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "platform/codec.h"

namespace {

void BM_MemcpyFloor(benchmark::State& state) {
  std::array<std::uint8_t, 16> src{}, dst{};
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), dst.size());
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_MemcpyFloor);

void BM_EncodeDecodeHeader(benchmark::State& state) {
  std::array<std::uint8_t, 16> buf{};
  std::uint32_t seed = 1;
  for (auto _ : state) {
    plat::BeWriter w(buf);
    w.u8(1).u8(0).u16(13).u8(0).u8(0).u16(static_cast<std::uint16_t>(seed)).u16(1).u16(2).u16(3).u8(0).u8(0);
    plat::BeReader r(buf);
    std::uint8_t a, b;
    std::uint16_t c;
    r.u8(a);
    r.u8(b);
    r.u16(c);
    benchmark::DoNotOptimize(c);
    ++seed;
  }
}
BENCHMARK(BM_EncodeDecodeHeader);

}  // namespace

BENCHMARK_MAIN();
