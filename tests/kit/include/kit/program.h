// The build's programs as end-to-end tests run them: started as children below a private card
// root with their output in a log file, waited for, always stopped, and read back; or run to
// their end through the platform's command runner.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/wait.h"
#include "platform/cmd.h"

namespace kit {

using Env = std::vector<std::pair<std::string, std::string>>;

// The build tree and source tree the test runs in (ctest sets both). Without CARD_BUILD_DIR the
// build tree is the running program's own (its folder's parent: every program of a build is in
// BUILD/bin), so a benchmark or test started by hand still finds the programs of its own build.
inline std::string build_dir() {
  const char* v = std::getenv("CARD_BUILD_DIR");
  if (v != nullptr && *v != '\0') {
    return v;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    return ".";
  }
  std::string dir(exe, static_cast<std::size_t>(n));
  for (int up = 0; up < 2; ++up) {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
      return ".";
    }
    dir.resize(slash == 0 ? 1 : slash);
  }
  return dir;
}
inline std::string source_dir() {
  const char* v = std::getenv("CARD_SOURCE_DIR");
  return v != nullptr && *v != '\0' ? v : ".";
}
// A program of the build ("paramd" -> BUILD/bin/paramd).
inline std::string program(const std::string& name) { return build_dir() + "/bin/" + name; }

// A system program by its name, found along PATH as the shell finds it (a child program starts
// from a full path): the first executable one, else "/usr/sbin/" + name.
inline std::string find_program(const std::string& name) {
  const char* search = std::getenv("PATH");
  std::stringstream path(search != nullptr ? search : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) {
      return dir + "/" + name;
    }
  }
  return "/usr/sbin/" + name;
}

// A whole file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program to its end without a shell (input on its standard input, at most timeout_ms);
// its exit code and standard output.
inline plat::CommandResult run_program(std::vector<std::string> argv, Env env = {}, std::string input = {},
                                       int timeout_ms = 60000) {
  plat::CommandSpec cmd;
  cmd.argv = std::move(argv);
  cmd.env = std::move(env);
  cmd.input = std::move(input);
  cmd.timeout_ms = timeout_ms;
  plat::SystemRunner runner;
  return runner.run(cmd);
}

// A child program in a process group of its own, standard output and error to a log file,
// standard input from /dev/null (or a file the test wrote), no signal blocked; stopped (SIGTERM, then SIGKILL to its
// group) when the object goes. When it has been stopped, what is left of its group (the programs it started) is
// killed with it. Started from the test's main thread, the child is also told to stop
// (SIGTERM) when the test process dies without stopping it (a crash, kill -9); tests/kit/run-test takes down
// whatever is left after that.
class ChildProgram {
 public:
  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { stop(); }

  // Starts argv (argv[0] a path) with env added to this process's environment; its standard
  // input reads input_file.
  bool start(const std::vector<std::string>& argv, const Env& env, const std::string& log_file,
             const std::string& input_file = "/dev/null") {
    log_ = log_file;
    exit_status_ = -1;
    // Everything the child needs is prepared here: after fork only plain system calls.
    std::map<std::string, std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      vars[std::string(entry.substr(0, eq))] = eq == std::string_view::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      vars[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) {
      entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : entries) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const bool main_thread = ::gettid() == parent;
    pid_ = ::fork();
    if (pid_ < 0) {
      return false;
    }
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The death signal follows the thread that forked: only the main thread lives as long as the test.
      if (main_thread && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) {
        ::_exit(127);
      }
      // The program starts with no signal blocked, whatever this test's threads had blocked.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int in_fd = ::open(input_file.c_str(), O_RDONLY);
      if (in_fd >= 0) {
        ::dup2(in_fd, 0);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    return true;
  }

  // SIGTERM to the child (which stops its own children), then SIGKILL to its group after
  // grace_ms; once the child has ended, whatever is left of its group is killed too. The exit
  // status it ended with (-1 when killed or never started).
  int stop(int grace_ms = 60000) {
    if (pid_ <= 0) {
      return exit_status_;
    }
    ::kill(pid_, SIGTERM);
    if (wait_until([this] { return ended(); }, grace_ms)) {
      reap(true);
    } else {
      kill_group();
    }
    return exit_status_;
  }

  // SIGKILL to the child's whole group at once (a crash at a random point); waits for the child.
  void kill_group() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = -1;
  }

  // Whether the child still runs; once it has ended, exit_status() says how. A child that ends by
  // itself may leave a program it started running on (a daemon that detaches).
  bool running() {
    if (pid_ <= 0) {
      return false;
    }
    if (!ended()) {
      return true;
    }
    reap(false);
    return false;
  }
  // The exit status of a child that ended by itself (-1 when killed by a signal or still running).
  int exit_status() const { return exit_status_; }

  // What the child wrote so far.
  std::string log() const { return read_file(log_); }
  // Waits (bounded) until the log holds text.
  bool wait_for_log(const std::string& text, int timeout_ms) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
  }
  pid_t pid() const { return pid_; }
  // Whether the child catches the signal (its handler is installed). A daemon stops in order on
  // SIGTERM only once it has installed its handler: until then the signal ends it at once.
  bool catches(int signo) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (pid_ > 0 && std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        return ((mask >> (signo - 1)) & 1ULL) != 0;
      }
    }
    return false;
  }

 private:
  // Whether the child has ended, looked at without reaping it: while it is not reaped its
  // process id, which names its group, cannot be taken by another process.
  bool ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Reaps the ended child (first killing what is left of its group when kill_rest).
  void reap(bool kill_rest) {
    if (kill_rest) {
      ::kill(-pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string log_;
};

}  // namespace kit
