// One packet-engine word request on the FPGA device model, the packet-engine driver's hot path
// (one request per word). The floor is one bare system call, which is what a request costs on
// the card's driver; "x_floor" is each benchmark's time per request over the floor's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "fpga_floor.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

using fpga_floor::floor_ns;

void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    state.counters["x_floor"] = d.count() / static_cast<double>(state.iterations()) / floor_ns();
  }
}

void BM_SyscallFloor(benchmark::State& state) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fpga_floor::bare_syscall();
  }
  report(state, start);
}
BENCHMARK(BM_SyscallFloor);

// Word reads through one descriptor, walking the 16 KiB from 0x40000.
void read_words(benchmark::State& state, int fd) {
  plat::fpga::RegAccess r{0x40000, 0};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    r.address = 0x40000 + ((r.address + 4) & 0x3FFC);
    benchmark::DoNotOptimize(plat::fpga::request(fd, plat::fpga::kReadWord, &r));
  }
  report(state, start);
}

// A descriptor from open_device(): the model was chosen at open.
void BM_ModelWordRead(benchmark::State& state) {
  static fpga_floor::RunRoot root("benchfpga");
  int fd = plat::fpga::open_device();
  read_words(state, fd);
  plat::fpga::close_device(fd);
}
BENCHMARK(BM_ModelWordRead);

// A descriptor opened some other way: the device is looked at on every request.
void BM_ModelWordReadForeignDescriptor(benchmark::State& state) {
  static fpga_floor::RunRoot root("benchfpga");
  plat::fpga::close_device(plat::fpga::open_device());  // creates the model file
  int fd = ::open(plat::card_path(plat::fpga::kDevicePath).c_str(), O_RDWR);
  read_words(state, fd);
  ::close(fd);
}
BENCHMARK(BM_ModelWordReadForeignDescriptor);

}  // namespace

BENCHMARK_MAIN();
