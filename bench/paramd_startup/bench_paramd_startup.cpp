// paramd as a whole program: the time from its start to "paramd: ready" and its resident memory
// then, with the full catalogue loaded from a saved archive that holds every stored parameter.
//
// The card's clock runs 1000 times faster (CARD_TIME_SCALE), so the start-up's fixed waits (the
// LED test, the pauses around the load and the port services, about 10 s on the card) cost about
// 10 ms and the figure is the daemon's own work: unpacking and loading the archive, saving it
// again, the system commands of the start-up and the request server's start. The floor is the
// start and end of a program that does nothing (/bin/true); "x_floor" is paramd's time to ready
// over it. Counters: ms_to_ready (real time), rss_kb and peak_rss_kb at ready.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fpga.h"
#include "platform/paths.h"
#include "smoke.h"

namespace {

constexpr char kScale[] = "1000";

std::string bin_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// A prepared card root for the whole run, removed at exit: the folders paramd uses, the links
// up, the FPGA model, the factory archive and, after one priming start, the saved archive with
// every stored parameter.
struct CardRoot {
  CardRoot() {
    char tmpl[] = "/tmp/pbXXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* d : {"/tmp", "/dev", "/pst", "/etc", "/active/config", "/active/appl", "/active/os"}) {
      std::filesystem::create_directories(dir + d);
    }
    for (const char* eth : {"eth0", "eth1", "eth2", "eth3"}) {
      std::filesystem::create_directories(dir + "/sys/class/net/" + eth);
      std::ofstream(dir + "/sys/class/net/" + eth + "/carrier") << "1\n";
    }
    std::ofstream(dir + "/etc/sysctl.conf");
    plat::set_card_root(dir);
    if (plat::fpga::Model* m = plat::fpga::Model::attach()) {
      m->reset();
    }
    const std::string work = dir + "/tmp/factory";
    std::filesystem::create_directories(work);
    std::ofstream(work + "/istate.conf") << "FILEVER=1 DBVER=1 CARDTYPE=1\n";
    const std::string cmd = "cd " + work + " && " + bin_dir() + "/qorcomp factory.bz2";
    ok = std::system(cmd.c_str()) == 0;
    std::filesystem::rename(work + "/factory.bz2", dir + "/active/appl/factory.bz2");
  }
  ~CardRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  bool ok = false;
};

CardRoot& card() {
  static CardRoot root;
  return root;
}

long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
  }
  return -1;
}

struct Run {
  double ms = -1;
  long rss_kb = -1;
  long peak_kb = -1;
};

// Whether the process runs with this environment entry and is not only waiting to be reaped.
bool runs_with(pid_t pid, const std::string& entry) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(") ");
  if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z') {
    return false;
  }
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string item;
  while (std::getline(environ, item, '\0')) {
    if (item == entry) {
      return true;
    }
  }
  return false;
}

// Ends what a paramd start left running below the card root: the protocol daemons it started
// through the simulator's service stand-in, and the stand-ins still starting one (an NTP daemon
// waits for paramd's answer) or still in flight when paramd was killed. Each goes with its whole
// process group (a service command's), until none is left (5 s at most).
void end_left_processes() {
  const std::string entry = "CARD_ROOT=" + card().dir;
  for (int round = 0; round < 500; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
      if (pid == getpid() || !runs_with(pid, entry)) {
        continue;
      }
      found = true;
      const pid_t group = getpgid(pid);
      kill(group > 1 && group != getpgrp() ? -group : pid, SIGKILL);
    }
    if (!found) {
      return;
    }
    usleep(10000);
  }
}

// Starts paramd -d below the card root, waits for its ready line, reads its memory and kills it
// with what it started.
Run start_paramd() {
  Run run;
  int out[2];
  if (pipe(out) != 0) {
    return run;
  }
  const std::string paramd = bin_dir() + "/paramd";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    setenv("CARD_ROOT", card().dir.c_str(), 1);
    setenv("CARD_BIN_DIR", bin_dir().c_str(), 1);
    setenv("CARD_TIME_SCALE", kScale, 1);
    execl(paramd.c_str(), "paramd", "-d", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("paramd: ready") != std::string::npos) {
      run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      run.rss_kb = status_kb(pid, "VmRSS:");
      run.peak_kb = status_kb(pid, "VmHWM:");
      break;
    }
    if (seen.size() > (1u << 20)) {
      seen.erase(0, seen.size() - 64);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  end_left_processes();
  return run;
}

double spawn_floor_ms() {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SpawnFloor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(spawn_floor_ms());
  }
}
BENCHMARK(BM_SpawnFloor)->Unit(benchmark::kMillisecond);

void BM_ParamdStartupToReady(benchmark::State& state) {
  if (!card().ok) {
    state.SkipWithError("cannot prepare the card root (qorcomp)");
    return;
  }
  // One start writes the saved archive with the whole catalogue; later starts load it.
  if (start_paramd().ms < 0 || !std::filesystem::exists(card().dir + "/active/config/ql7700_ioc_config.bz2")) {
    state.SkipWithError("paramd did not get ready");
    return;
  }
  double total_ms = 0;
  double floor_ms = 0;
  long rss = 0;
  long peak = 0;
  for (auto _ : state) {
    const Run r = start_paramd();
    if (r.ms < 0) {
      state.SkipWithError("paramd did not get ready");
      return;
    }
    total_ms += r.ms;
    rss = std::max(rss, r.rss_kb);
    peak = std::max(peak, r.peak_kb);
    state.PauseTiming();
    floor_ms += spawn_floor_ms();
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ms_to_ready"] = total_ms / iterations;
  state.counters["x_floor"] = total_ms / floor_ms;
  state.counters["rss_kb"] = static_cast<double>(rss);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}
BENCHMARK(BM_ParamdStartupToReady)->Unit(benchmark::kMillisecond)->Iterations(card_bench::reps(10));

}  // namespace

BENCHMARK_MAIN();
