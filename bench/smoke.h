// The smoke mode of the benchmarks. The test command runs every benchmark once with
// CARD_BENCH_SMOKE=1 to show that it still builds and runs; such a run measures nothing, so a
// benchmark then takes its smallest workload and fewest repetitions. scripts/bench leaves the
// variable unset and measures in full.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/netns.h"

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

// A smoke run of a program whose rigs all need network namespaces, where it may not make them:
// the program is reported skipped, the way a test reports a skipped case (its reason, then
// "[  SKIPPED ]"), so that the test command names it and fails the run unless skips are allowed.
// true when it was skipped. A measuring run goes on, and each rig reports the error itself.
inline bool skippedWithoutNamespaces(const char* program) {
  if (!smoke()) {
    return false;
  }
  // A trial namespace, left again at once when it could be made.
  const kit::PrivateNetns trial;
  if (trial.ok()) {
    return false;
  }
  const char* slash = std::strrchr(program, '/');
  const char* name = slash != nullptr ? slash + 1 : program;
  std::printf("%s: Skipped\n%s\n[  SKIPPED ] %s (0 ms)\n", name, trial.reason().c_str(), name);
  std::fflush(stdout);
  return true;
}

}  // namespace card_bench

// The main of a benchmark program whose rigs all need network namespaces: BENCHMARK_MAIN's, after
// skippedWithoutNamespaces.
#define CARD_BENCH_MAIN_WITH_NAMESPACES()                       \
  int main(int argc, char** argv) {                             \
    if (card_bench::skippedWithoutNamespaces(argv[0])) {        \
      return 0;                                                 \
    }                                                           \
    ::benchmark::Initialize(&argc, argv);                       \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) { \
      return 1;                                                 \
    }                                                           \
    ::benchmark::RunSpecifiedBenchmarks();                      \
    ::benchmark::Shutdown();                                    \
    return 0;                                                   \
  }                                                             \
  int main(int, char**)
