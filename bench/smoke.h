// The smoke mode of the benchmarks. The test command runs every benchmark once with
// CARD_BENCH_SMOKE=1 to show that it still builds and runs; such a run measures nothing, so a
// benchmark then takes its smallest workload and fewest repetitions. scripts/bench leaves the
// variable unset and measures in full.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

namespace card_bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("CARD_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
  }();
  return on;
}

// `full` in a measuring run, `small` in a smoke run.
template <typename T>
T pick(T full, T small) {
  return smoke() ? small : full;
}

// Repetitions of a fixed-count benchmark: `full` in a measuring run, one in a smoke run.
inline benchmark::IterationCount reps(benchmark::IterationCount full) { return smoke() ? 1 : full; }

}  // namespace card_bench
