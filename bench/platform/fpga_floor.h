// What the FPGA benchmarks share: their floor, one bare system call (what one request costs on
// the card's driver), timed once per run, and a card root of the run's own.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace fpga_floor {

inline void bare_syscall() { benchmark::DoNotOptimize(syscall(SYS_getppid)); }

// Nanoseconds per bare system call, measured on first use.
inline double floor_ns() {
  static const double ns = [] {
    constexpr int kRounds = 200000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      bare_syscall();
    }
    std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
    return d.count() / kRounds;
  }();
  return ns;
}

// A fresh card root below /tmp (its name starting with `prefix`) made current, removed at exit.
class RunRoot {
 public:
  explicit RunRoot(std::string_view prefix) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::abort();  // never run on the machine's own paths
    }
    dir_ = tmpl;
    plat::set_card_root(dir_);
  }
  ~RunRoot() { std::filesystem::remove_all(dir_); }
  RunRoot(const RunRoot&) = delete;
  RunRoot& operator=(const RunRoot&) = delete;

 private:
  std::string dir_;
};

}  // namespace fpga_floor
