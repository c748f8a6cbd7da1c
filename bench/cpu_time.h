// CPU time of this thread, of a thread of this process by name, and of a whole process, as the
// benchmarks that set a program's cost beside a floor's read it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace card_bench {

// The calling thread's CPU time in ns.
inline std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The run time in ns of one task (a /proc/<pid>/task/<tid> folder); 0 when it cannot be read.
inline std::int64_t schedstat_ns(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  std::int64_t run = 0;
  return in >> run ? run : 0;
}

// A process's CPU time in ns: the sum of its threads' run times.
inline std::int64_t process_cpu_ns(pid_t pid) {
  std::int64_t sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    sum += schedstat_ns(task.path());
  }
  return sum;
}

// The run time in ns of this process's thread of the given name; -1 when there is none.
inline std::int64_t named_thread_cpu_ns(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) {
      return schedstat_ns(task.path());
    }
  }
  return -1;
}

}  // namespace card_bench
