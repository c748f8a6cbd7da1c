// Helpers of the end-to-end tests that run simulated cards as programs: child processes that
// are always stopped, the build's programs, bounded waits, paramcli as a program, the alarm
// stand-in's state of a card, and network namespaces that give each card its inter-card
// interfaces.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace two_cards {

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}
inline std::string build_dir() { return env_or("CARD_BUILD_DIR", ""); }
inline std::string source_dir() { return env_or("CARD_SOURCE_DIR", ""); }
inline std::string program(const std::string& name) { return build_dir() + "/bin/" + name; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond every 50 ms for at most timeout_ms of real time.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A child program with its own process group, output to a file, stopped (SIGTERM, then SIGKILL)
// when the object goes.
class Proc {
 public:
  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const std::string& out_file) {
    out_ = out_file;
    pid_ = ::fork();
    if (pid_ < 0) {
      return false;
    }
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
      }
      for (const auto& [k, v] : env) {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::setpgid(pid_, pid_);
    return true;
  }

  // SIGTERM to the child (which stops its own children), then SIGKILL to its group after 10 s.
  void stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  // Whether the child still runs; exit_status receives its status once it has ended.
  bool running(int* exit_status = nullptr) {
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (exit_status != nullptr) {
        *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      return false;
    }
    return true;
  }

  std::string output() const { return read_file(out_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// Runs a program to its end with input on stdin; its standard output.
inline std::string run_with_input(const std::vector<std::string>& argv,
                                  const std::vector<std::pair<std::string, std::string>>& env,
                                  const std::string& input) {
  char in_tmpl[] = "/tmp/tcinXXXXXX";
  const int in_fd = ::mkstemp(in_tmpl);
  if (in_fd < 0) {
    return {};
  }
  (void)!::write(in_fd, input.data(), input.size());
  ::close(in_fd);
  char out_tmpl[] = "/tmp/tcoutXXXXXX";
  const int out_fd = ::mkstemp(out_tmpl);
  if (out_fd < 0) {
    ::unlink(in_tmpl);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(in_tmpl, O_RDONLY);
    ::dup2(fd, 0);
    ::dup2(out_fd, 1);
    for (const auto& [k, v] : env) {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out_fd);
  int status = 0;
  if (pid > 0) {
    ::waitpid(pid, &status, 0);
  }
  std::string out = read_file(out_tmpl);
  ::unlink(in_tmpl);
  ::unlink(out_tmpl);
  return out;
}

// paramcli against the card at root: one command line, what it printed after the prompt.
inline std::string paramcli(const std::string& root, const std::string& command) {
  const std::string out =
      run_with_input({program("paramcli")}, {{"CARD_ROOT", root}}, command + "\nx\n");
  // The answer follows the first prompt after the menu.
  const std::size_t p = out.find("> ");
  return p == std::string::npos ? out : out.substr(p + 2);
}

// The value of a parameter as paramcli prints it, or nullopt when it printed no value.
inline std::optional<long> get_param(const std::string& root, int id, int i1 = 0, int i2 = 0, int i3 = 0) {
  const std::string out = paramcli(root, "2 " + std::to_string(id) + " " + std::to_string(i1) + " " +
                                             std::to_string(i2) + " " + std::to_string(i3));
  const std::string tag = "Param is: ";
  const std::size_t p = out.find(tag);
  if (p == std::string::npos) {
    return std::nullopt;
  }
  return std::strtol(out.c_str() + p + tag.size(), nullptr, 10);
}

// Whether an alarm is raised on the card (the alarm stand-in's state file: "ID INSTANCE VALUE").
inline bool alarm_raised(const std::string& root, int id) {
  std::istringstream in(read_file(root + "/tmp/.alarm_state"));
  int a = 0;
  int inst = 0;
  long value = 0;
  while (in >> a >> inst >> value) {
    if (a == id) {
      return true;
    }
  }
  return false;
}

// Lines of the alarm stand-in's log for an alarm: "event ID INSTANCE STATE VALUE RESULT PID -".
inline int alarm_calls(const std::string& root, int id, int state) {
  std::istringstream in(read_file(root + "/tmp/.alarm_log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    int a = -1;
    int inst = -1;
    int st = -1;
    if (f >> kind >> a >> inst >> st && kind == "event" && a == id && st == state) {
      ++n;
    }
  }
  return n;
}

// Runs a command without a shell; its exit status.
inline int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two network namespaces joined by two veth pairs named as the card's inter-card links (eth0 and
// eth1), with the chassis network's addresses: the first card .21 / .41, the second .22 / .42.
// Only root can make them; usable() says whether they exist.
class CardNetworks {
 public:
  explicit CardNetworks(const std::string& tag) : a_("tcA" + tag), b_("tcB" + tag) {
    if (::geteuid() != 0 || run({"ip", "netns", "add", a_}) != 0) {
      return;
    }
    if (run({"ip", "netns", "add", b_}) != 0) {
      run({"ip", "netns", "del", a_});
      return;
    }
    ok_ = true;
    const char* nets[2][3] = {{"eth0", "172.16.250.21/24", "172.16.250.22/24"},
                              {"eth1", "172.16.250.41/24", "172.16.250.42/24"}};
    for (const auto& n : nets) {
      ok_ = ok_ && run({"ip", "link", "add", n[0], "netns", a_, "type", "veth", "peer", "name", n[0], "netns", b_}) == 0;
      ok_ = ok_ && run({"ip", "-n", a_, "addr", "add", n[1], "dev", n[0]}) == 0;
      ok_ = ok_ && run({"ip", "-n", b_, "addr", "add", n[2], "dev", n[0]}) == 0;
      ok_ = ok_ && run({"ip", "-n", a_, "link", "set", n[0], "up"}) == 0;
      ok_ = ok_ && run({"ip", "-n", b_, "link", "set", n[0], "up"}) == 0;
    }
  }
  ~CardNetworks() {
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
  }
  CardNetworks(const CardNetworks&) = delete;
  CardNetworks& operator=(const CardNetworks&) = delete;

  bool usable() const { return ok_; }
  // The command prefix that runs a program in the namespace of card 1 or 2.
  std::vector<std::string> prefix(int card) const {
    if (!ok_) {
      return {};
    }
    return {"/usr/bin/env", "ip", "netns", "exec", card == 1 ? a_ : b_};
  }

 private:
  std::string a_;
  std::string b_;
  bool ok_ = false;
};

}  // namespace two_cards
