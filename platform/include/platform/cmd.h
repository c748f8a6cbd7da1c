// The one way this card runs system commands.
//
// A command is an argument vector: values never pass through a shell, so nothing a caller
// passes in can change which program runs or what it is told. Redirections that the card's
// commands need (stdout to a file, a working directory, text on stdin, extra environment)
// are fields of the command, done by the runner itself.
//
// Exit status: 0 is success; anything else, death by a signal included, is failure.
//
// Tests replace the runner with a RecordingRunner that records every command and answers
// from a script. On a PC (CARD_ROOT set) programs are looked up first in CARD_BIN_DIR, where
// the simulator keeps its stand-ins of the card's tools, and the runner refuses to run the
// host's own reboot, pkill, halt, poweroff or shutdown.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plat {

struct CommandSpec {
  std::vector<std::string> argv;
  std::string cwd;                                       // working directory ("" keeps the caller's)
  std::string stdout_file;                               // redirect standard output to this file ("" captures it)
  bool stdout_append = false;                            // append instead of truncating
  bool discard_output = false;                           // send standard output to /dev/null
  std::string input;                                     // written to standard input
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment
  int timeout_ms = -1;                                   // kill the command (SIGKILL) after this long; -1 waits
  // A file the command writes cannot grow to this many bytes or more (RLIMIT_FSIZE; its write
  // fails or SIGXFSZ ends it); 0 leaves the size unlimited.
  std::size_t file_size_limit = 0;
};

struct CommandResult {
  int wait_status = -1;  // as waitpid() gives it; -1 when the command could not start
  int exit_code = -1;    // exit status, or -1 when it did not exit normally
  std::string output;    // captured standard output (when not redirected)
  bool ok() const { return exit_code == 0; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const CommandSpec& cspec) = 0;
};

// The process-wide runner (the real one unless a test installed another).
CommandRunner& runner();
// Install a runner (nullptr restores the real one). The caller keeps ownership.
void set_runner(CommandRunner* r);

// Shorthands through runner().
CommandResult run_command(const CommandSpec& cspec);
CommandResult run_command(std::vector<std::string> argv);

// The command line as a log text (arguments joined by spaces).
std::string command_text(const std::vector<std::string>& argv);

// The real runner, no shell: posix_spawn, which shares the caller's memory until the program
// starts; a command with a file size limit, or one posix_spawn cannot start, goes through fork
// and execve (126 when the child's set-up fails, 127 when the program cannot run).
class SystemRunner : public CommandRunner {
 public:
  CommandResult run(const CommandSpec& cspec) override;
};

// Records every command and answers from a script: the first rule whose prefix matches the
// start of the argument vector gives the result; otherwise exit code 0 with no output.
class RecordingRunner : public CommandRunner {
 public:
  struct Rule {
    std::vector<std::string> prefix;
    int exit_code = 0;
    std::string output;
    // Called with the command when the rule matches (to create files a real tool would).
    std::function<void(const CommandSpec&)> effect;
    int times = -1;  // how many more matches the rule answers (-1 for ever)
  };

  CommandResult run(const CommandSpec& cspec) override;
  void on(std::vector<std::string> prefix, int exit_code, std::string output = {},
          std::function<void(const CommandSpec&)> effect = {}, int times = -1);
  std::vector<CommandSpec> calls() const;
  std::vector<std::string> lines() const;  // command_text() of every call
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<CommandSpec> calls_;
};

// RAII installation of a runner for the length of a scope.
class ScopedRunner {
 public:
  explicit ScopedRunner(CommandRunner& r) { set_runner(&r); }
  ~ScopedRunner() { set_runner(nullptr); }
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;
};

}  // namespace plat
