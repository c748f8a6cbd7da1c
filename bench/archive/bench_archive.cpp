// Save and load of a full configuration (every non-fixed VLAN table filled) with the stand-in
// packing tools. Most of a save or a load is the packing tool's work, so each benchmark reports
// "x_floor": its time over the time of the tools alone packing and unpacking the same text file
// (the floor), measured in the same run. The card's pacing pauses (20 ms after each action of a
// load, 50 ms after every 20 getter calls of a save) run on a virtual clock here: they are
// fixed waits, not work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "paramdb/archive.h"
#include "paramdb/descriptor.h"
#include "paramdb/testing/archive_full_config.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

using paramdb::kConfigArchivePath;
using paramdb::TMP_CONFIG_PATH;

// A simulated card with a full configuration saved once, removed at exit.
struct BenchCard {
  BenchCard() {
    char tmpl[] = "/tmp/benchcfgXXXXXX";
    dir = ::mkdtemp(tmpl);
    plat::set_card_root(dir);
    for (const char* d : {"/active/config", "/active/appl", "/tmp"}) {
      plat::make_dirs(plat::card_path(d));
    }
    const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ::setenv("CARD_BIN_DIR", bin.c_str(), 1);
    plat::set_clock(&clock);
    plat::set_log_sink([](int, std::string_view) {});
    if (!paramdb::testing::fill_full_config(db).empty()) {
      std::abort();
    }
    paramdb::save_config(db);
    lines = 0;
    for (char c : text()) {
      lines += c == '\n' ? 1 : 0;
    }
    // The tools' own work on the same text, in a folder of its own.
    floor_dir = dir + "/floor";
    std::filesystem::create_directories(floor_dir);
    std::filesystem::copy_file(plat::card_path(paramdb::kConfigTextPath), floor_dir + "/istate.conf");
  }
  ~BenchCard() {
    plat::set_clock(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string text() const {
    std::string out;
    std::FILE* f = std::fopen(plat::card_path(paramdb::kConfigTextPath).c_str(), "r");
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) {
      out.push_back(static_cast<char>(c));
    }
    if (f != nullptr) {
      std::fclose(f);
    }
    return out;
  }
  // Packs and unpacks the text file with the tools alone.
  void tools_once() const {
    plat::CommandSpec pack;
    pack.argv = {"qorcomp", "floor.bz2"};
    pack.cwd = floor_dir;
    plat::CommandSpec unpack;
    unpack.argv = {"qorexp", "floor.bz2"};
    unpack.cwd = floor_dir;
    if (!plat::run_command(pack).ok() || !plat::run_command(unpack).ok()) {
      std::abort();
    }
  }

  std::string dir;
  paramdb::Database db;
  std::string floor_dir;
  plat::VirtualClock clock{true};
  std::size_t lines = 0;
};

BenchCard& card() {
  static BenchCard c;
  return c;
}

double floor_ms() {
  static const double ms = [] {
    constexpr int kRounds = 5;
    card().tools_once();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      card().tools_once();
    }
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    return d.count() / kRounds;
  }();
  return ms;
}

void report(benchmark::State& state, std::chrono::duration<double, std::milli> total) {
  const double per_op = total.count() / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_ms();
  state.counters["x_floor"] = per_op / floor_ms();
  state.counters["lines"] = static_cast<double>(card().lines);
}

void BM_ToolsFloor(benchmark::State& state) {
  for (auto _ : state) {
    card().tools_once();
  }
  state.counters["lines"] = static_cast<double>(card().lines);
}
BENCHMARK(BM_ToolsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveFullConfig(benchmark::State& state) {
  card();
  std::chrono::duration<double, std::milli> total{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    paramdb::save_config(card().db);
    total += std::chrono::steady_clock::now() - start;
  }
  report(state, total);
}
BENCHMARK(BM_SaveFullConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadFullConfig(benchmark::State& state) {
  card();
  const std::string saved = plat::card_path(kConfigArchivePath);
  const std::string work = plat::card_path(TMP_CONFIG_PATH);
  std::chrono::duration<double, std::milli> total{0};
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(saved, work, std::filesystem::copy_options::overwrite_existing);
    auto fresh = std::make_unique<paramdb::Database>();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    const int r = paramdb::read_config(*fresh, 1, 0, 0);
    total += std::chrono::steady_clock::now() - start;
    if (r != paramdb::kConfigLoaded) {
      state.SkipWithError("the full configuration did not load");
      break;
    }
  }
  report(state, total);
}
BENCHMARK(BM_LoadFullConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
