#include "platform/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

extern char** environ;

namespace plat {
namespace {

std::atomic<CommandRunner*> installed_runner{nullptr};

SystemRunner& system_runner() {
  static SystemRunner r;
  return r;
}

// The process groups of the commands this process is running. A process that ends (exit, or a
// return from main) while a thread of it still waits for a command takes that command's group
// with it: the command runs in a group of its own, which the caller's own group, ended by
// whoever stops the caller, does not reach, and it would outlive the caller.
class CommandsInFlight {
 public:
  static CommandsInFlight& instance() {
    static CommandsInFlight* const commands = new CommandsInFlight;  // used by the exit handler: never destroyed
    return *commands;
  }
  void add(pid_t group) {
    std::call_once(registered_, [] { (void)std::atexit(&CommandsInFlight::end_all); });
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.insert(group);
  }
  void remove(pid_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.erase(group);
  }

 private:
  static void end_all() {
    CommandsInFlight& c = instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    for (const pid_t group : c.groups_) {
      (void)kill(-group, SIGKILL);
    }
  }

  std::once_flag registered_;
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

// A command's group, known as in flight from its start until it has been reaped.
class InFlight {
 public:
  explicit InFlight(pid_t group) : group_(group) { CommandsInFlight::instance().add(group_); }
  ~InFlight() { CommandsInFlight::instance().remove(group_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  pid_t group_;
};

bool is_executable(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// Programs that must never run on a developer's PC from a simulated card.
bool host_forbidden(const std::string& name) {
  static const char* const names[] = {"reboot", "pkill", "halt", "poweroff", "shutdown", "killall"};
  for (const char* n : names) {
    if (name == n) {
      return true;
    }
  }
  return false;
}

// Resolve argv[0]: an absolute or relative path is used as it is; a bare name is looked up in
// CARD_BIN_DIR first, then in PATH. Returns "" when not found or refused.
std::string resolve_program(const std::string& name) {
  if (name.empty()) {
    return "";
  }
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* bin = std::getenv("CARD_BIN_DIR");
  if (bin != nullptr && *bin != '\0') {
    std::string p = std::string(bin) + "/" + name;
    if (is_executable(p)) {
      return p;
    }
  }
  if (!card_root().empty() && host_forbidden(name)) {
    return "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t next = dirs.find(':', pos);
    if (next == std::string::npos) {
      next = dirs.size();
    }
    std::string dir = dirs.substr(pos, next - pos);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (is_executable(p)) {
        return p;
      }
    }
    pos = next + 1;
  }
  return "";
}

// The child through posix_spawn, which shares the runner's memory until the program starts in
// place of copying it as fork does: the copy of a daemon with several threads running (its page
// tables, the copy-on-write faults of every page either side then writes, each shooting down the
// other processors' mappings) cost more than the short command it ran. The same set-up as the
// fork path below; -1 when it cannot start the command, and the fork path then runs it and gives
// the same exit status as before for what failed.
pid_t spawn_child(const std::string& prog, const CommandSpec& cspec, bool capture, int out_w, int in_r,
                  const std::vector<char*>& args, const std::vector<char*>& envp) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return -1;
  }
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // What can fail in the set-up is tried here, before the spawn: where the spawn cannot report a
  // failed set-up back (an emulated processor runs the child as a copy), the child's own exit
  // status would then differ from the fork path's.
  bool ok = posix_spawn_file_actions_adddup2(&actions, in_r, STDIN_FILENO) == 0;
  plat::UniqueFd out;
  if (capture) {
    ok = ok && posix_spawn_file_actions_adddup2(&actions, out_w, STDOUT_FILENO) == 0;
  } else {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (cspec.stdout_append ? O_APPEND : O_TRUNC);
    const char* target = cspec.discard_output ? "/dev/null" : cspec.stdout_file.c_str();
    out = plat::UniqueFd(::open(target, flags, 0644));
    ok = ok && out && posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO) == 0;
  }
  struct stat dir {};
  if (!cspec.cwd.empty() && (::stat(cspec.cwd.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))) {
    ok = false;  // the fork path reports it
  }
  if (!cspec.cwd.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    ok = ok && posix_spawn_file_actions_addchdir_np(&actions, cspec.cwd.c_str()) == 0;
#else
    ok = false;  // no working directory for a spawned child in this C library: the fork path
#endif
  }
  sigset_t none;
  sigemptyset(&none);
  ok = ok && posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setpgroup(&attr, 0) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0;
  pid_t pid = -1;
  if (ok && posix_spawn(&pid, prog.c_str(), &actions, &attr, args.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

CommandRunner& runner() {
  CommandRunner* r = installed_runner.load();
  return r != nullptr ? *r : system_runner();
}

void set_runner(CommandRunner* r) { installed_runner.store(r); }

CommandResult run_command(const CommandSpec& cspec) { return runner().run(cspec); }

CommandResult run_command(std::vector<std::string> argv) {
  CommandSpec cspec;
  cspec.argv = std::move(argv);
  return runner().run(cspec);
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) {
      s += ' ';
    }
    s += a;
  }
  return s;
}

CommandResult SystemRunner::run(const CommandSpec& cspec) {
  CommandResult res;
  if (cspec.argv.empty()) {
    return res;
  }
  std::string prog = resolve_program(cspec.argv[0]);
  if (prog.empty()) {
    log_msg(LOG_ERR, "command not found or not allowed here: %s", cspec.argv[0].c_str());
    res.wait_status = -1;
    res.exit_code = 127;
    return res;
  }

  std::vector<char*> args;
  args.reserve(cspec.argv.size() + 1);
  for (const auto& a : cspec.argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env_store.emplace_back(*e);
  }
  for (const auto& [k, v] : cspec.env) {
    std::string prefix = k + "=";
    for (auto it = env_store.begin(); it != env_store.end();) {
      it = it->rfind(prefix, 0) == 0 ? env_store.erase(it) : it + 1;
    }
    env_store.push_back(prefix + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  bool capture = cspec.stdout_file.empty() && !cspec.discard_output;
  if (capture && pipe2(out_pipe, O_CLOEXEC) != 0) {
    return res;
  }
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    if (capture) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    return res;
  }

  pid_t pid = cspec.file_size_limit == 0 ? spawn_child(prog, cspec, capture, out_pipe[1], in_pipe[0], args, envp) : -1;
  if (pid < 0) {
    pid = fork();
  }
  if (pid < 0) {
    if (capture) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    return res;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    setpgid(0, 0);
    dup2(in_pipe[0], STDIN_FILENO);
    if (capture) {
      dup2(out_pipe[1], STDOUT_FILENO);
    } else {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (cspec.stdout_append ? O_APPEND : O_TRUNC);
      const char* target = cspec.discard_output ? "/dev/null" : cspec.stdout_file.c_str();
      int fd = open(target, flags, 0644);
      if (fd < 0) {
        _exit(126);
      }
      dup2(fd, STDOUT_FILENO);
    }
    if (!cspec.cwd.empty() && chdir(cspec.cwd.c_str()) != 0) {
      _exit(126);
    }
    if (cspec.file_size_limit > 0) {
      const rlimit limit{cspec.file_size_limit - 1, cspec.file_size_limit - 1};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(126);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(prog.c_str(), args.data(), envp.data());
    _exit(127);
  }

  // The group is made on both sides: a time-out that comes before the child has run (a loaded
  // machine) still finds the group to kill.
  (void)setpgid(pid, pid);
  const InFlight in_flight(pid);
  close(in_pipe[0]);
  if (capture) {
    close(out_pipe[1]);
  }
  if (!cspec.input.empty()) {
    const char* p = cspec.input.data();
    std::size_t left = cspec.input.size();
    signal(SIGPIPE, SIG_IGN);
    while (left > 0) {
      ssize_t n = write(in_pipe[1], p, left);
      if (n <= 0) {
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  close(in_pipe[1]);

  auto start = std::chrono::steady_clock::now();
  auto timed_out = [&]() {
    if (cspec.timeout_ms < 0) {
      return false;
    }
    return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(cspec.timeout_ms);
  };
  bool killed = false;
  if (capture) {
    char buf[4096];
    for (;;) {
      pollfd pfd{out_pipe[0], POLLIN, 0};
      int pr = poll(&pfd, 1, 100);
      if (pr > 0) {
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n > 0) {
          res.output.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || errno != EINTR) {
          break;
        }
      } else if (pr < 0 && errno != EINTR) {
        break;
      }
      if (!killed && timed_out()) {
        kill(-pid, SIGKILL);
        killed = true;
      }
    }
    close(out_pipe[0]);
  }
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, cspec.timeout_ms < 0 || killed ? 0 : WNOHANG);
    if (w == pid) {
      break;
    }
    if (w < 0 && errno != EINTR) {
      return res;
    }
    if (w == 0) {
      if (timed_out()) {
        kill(-pid, SIGKILL);
        killed = true;
      } else {
        usleep(10000);
      }
    }
  }
  res.wait_status = status;
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

CommandResult RecordingRunner::run(const CommandSpec& cspec) {
  std::function<void(const CommandSpec&)> effect;
  CommandResult res;
  res.wait_status = 0;
  res.exit_code = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(cspec);
    for (auto& rule : rules_) {
      if (rule.times == 0 || rule.prefix.size() > cspec.argv.size()) {
        continue;
      }
      bool match = true;
      for (std::size_t i = 0; i < rule.prefix.size(); ++i) {
        if (rule.prefix[i] != cspec.argv[i]) {
          match = false;
          break;
        }
      }
      if (!match) {
        continue;
      }
      if (rule.times > 0) {
        --rule.times;
      }
      res.exit_code = rule.exit_code;
      res.wait_status = rule.exit_code >= 0 ? (rule.exit_code & 0xFF) << 8 : SIGKILL;
      res.output = rule.output;
      effect = rule.effect;
      break;
    }
  }
  if (effect) {
    effect(cspec);
  }
  if (!cspec.stdout_file.empty() && !res.output.empty()) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (cspec.stdout_append ? O_APPEND : O_TRUNC);
    int fd = open(cspec.stdout_file.c_str(), flags, 0644);
    if (fd >= 0) {
      ssize_t n = write(fd, res.output.data(), res.output.size());
      (void)n;
      close(fd);
    }
    res.output.clear();
  }
  return res;
}

void RecordingRunner::on(std::vector<std::string> prefix, int exit_code, std::string output,
                         std::function<void(const CommandSpec&)> effect, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{std::move(prefix), exit_code, std::move(output), std::move(effect), times});
}

std::vector<CommandSpec> RecordingRunner::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingRunner::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    out.push_back(command_text(c.argv));
  }
  return out;
}

void RecordingRunner::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace plat
