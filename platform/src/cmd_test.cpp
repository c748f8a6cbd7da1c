/*
 * Runs real programs through SystemRunner and checks what the caller gets back and in what state
 * the child started: arguments, exit codes, redirections, process group, signal mask and limits.
 * Small system tools report that state through their output or the files they write. The last test
 * installs a RecordingRunner instead, which starts no process and answers run_command from
 * scripted rules.
 */
#include "platform/cmd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/paths.h"

namespace plat {
namespace {

TEST(SystemRunner, ValuesNeverReachAShell) {
  SystemRunner r;
  // A value full of shell syntax is one argument, printed as it is.
  auto res = r.run(CommandSpec{.argv = {"printf", "%s", "x; echo pwned $(id) `id` > /tmp/x"}});
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.output, "x; echo pwned $(id) `id` > /tmp/x");
}

TEST(SystemRunner, ExitStatusMeaning) {
  SystemRunner r;
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    int code;
  };
  // A name with a slash skips the lookup, so the 127 for the missing program comes from the
  // child's failed execve, not from resolve_program.
  const Case cases[] = {
      {{"true"}, true, 0},
      {{"false"}, false, 1},
      {{"sh", "-c", "exit 12"}, false, 12},
      {{"sh", "-c", "kill -9 $$"}, false, -1},  // death by a signal is a failure
      {{"/nonexistent/program"}, false, 127},
  };
  for (const auto& c : cases) {
    auto res = r.run(CommandSpec{.argv = c.argv});
    EXPECT_EQ(res.ok(), c.ok) << command_text(c.argv);
    EXPECT_EQ(res.exit_code, c.code) << command_text(c.argv);
  }
}

TEST(SystemRunner, RedirectsWorkingDirectoryInputAndEnvironment) {
  SystemRunner r;
  kit::TempCardRoot scratch(kit::Folders::kNone);
  const std::string& dir = scratch.path();
  // cat ends only because the runner closes its end of the input pipe after writing the input. The
  // three commands then leave the directory, the input and the variable in the file, in that
  // order.
  auto res = r.run(CommandSpec{.argv = {"sh", "-c", "pwd; cat; echo $CARD_X"},
                               .cwd = dir,
                               .stdout_file = dir + "/out",
                               .input = "from-stdin\n",
                               .env = {{"CARD_X", "set"}}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(kit::read_file(dir + "/out"), dir + "\nfrom-stdin\nset\n");
  // Without stdout_append the file would be truncated and the first three lines lost.
  r.run(CommandSpec{.argv = {"echo", "more"}, .stdout_file = dir + "/out", .stdout_append = true});
  EXPECT_EQ(kit::read_file(dir + "/out"), dir + "\nfrom-stdin\nset\nmore\n");
}

TEST(SystemRunner, SetUpFailuresExitWith126) {
  SystemRunner r;
  kit::TempCardRoot scratch(kit::Folders::kNone);
  const std::string missing = scratch.path() + "/missing";
  // For both cases spawn_child notices the problem before starting anything and returns -1; the
  // forked child then hits the same failure and exits with 126.
  const CommandSpec cases[] = {
      {.argv = {"true"}, .cwd = missing},
      {.argv = {"true"}, .stdout_file = missing + "/out"},
  };
  for (const auto& c : cases) {
    auto res = r.run(c);
    EXPECT_EQ(res.exit_code, 126) << "cwd '" << c.cwd << "' stdout '" << c.stdout_file << "'";
  }
}

// The command runs in a process group of its own (what a time-out kills) and with no signal
// blocked, whatever the calling thread blocks.
TEST(SystemRunner, CommandHasItsOwnGroupAndNoBlockedSignal) {
  SystemRunner r;
  sigset_t usr1;
  sigset_t before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A child inherits the blocked signals of the thread that starts it, so SIGUSR1 would show up in
  // the command's mask if the runner did not clear it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  // The tools read their own entries (a shell would unblock its signals itself).
  auto ids = r.run(CommandSpec{.argv = {"cut", "-d", " ", "-f1,5", "/proc/self/stat"}});
  auto mask = r.run(CommandSpec{.argv = {"sed", "-n", "s/^SigBlk:[[:space:]]*//p", "/proc/self/status"}});
  // Restored before the assertions, since a failed ASSERT returns from the test and would leave
  // SIGUSR1 blocked for later ones.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(ids.ok());
  std::istringstream fields(ids.output);
  std::string pid;
  std::string group;
  fields >> pid >> group;
  // Fields 1 and 5 of the stat entry are the process ID and the process group; equal values mean
  // the command leads its own group.
  EXPECT_EQ(group, pid);
  EXPECT_EQ(mask.output, "0000000000000000\n");
}

TEST(SystemRunner, TimeoutKillsTheCommand) {
  SystemRunner r;
  // While capturing, the runner polls in steps of at most 100 ms, so the kill comes soon after 200
  // ms instead of the sleep running its 30 s.
  auto res = r.run(CommandSpec{.argv = {"sleep", "30"}, .timeout_ms = 200});
  EXPECT_FALSE(res.ok());
}

// A process that ends while one of its threads waits for a command takes the command with it:
// the command's own process group is out of reach of whoever stops the process.
TEST(SystemRunner, ACommandInFlightEndsWithItsProcess) {
  kit::TempCardRoot scratch(kit::Folders::kNone);
  const std::string pid_file = scratch.path() + "/pid";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The script writes its process ID under a temporary name and renames it, so a reader never
    // sees half a number. exec keeps that ID, which therefore names the sleep itself.
    std::thread([&] {
      SystemRunner r;
      (void)r.run(
          CommandSpec{.argv = {"sh", "-c", "echo $$ > \"$0\".tmp && mv \"$0\".tmp \"$0\" && exec sleep 60", pid_file}});
    }).detach();
    (void)kit::wait_until([&] { return !kit::read_file(pid_file).empty(); }, 30000);
    // std::exit runs the atexit handler that kills the groups in flight, which _exit would skip.
    // It does not destroy scratch, so the parent can still read the pid file.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const pid_t command = static_cast<pid_t>(std::atoi(kit::read_file(pid_file).c_str()));
  ASSERT_GT(command, 0);
  // Gone, or a zombie left to whoever took the orphan over.
  const auto ended = [&] {
    const std::string stat = kit::read_file("/proc/" + std::to_string(command) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // state is looked for after the last one, as in "123 (sleep) Z 1".
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
  };
  EXPECT_TRUE(kit::wait_until(ended, 10000));
  // Keeps a failed test from leaving the sleep running.
  if (!ended()) {
    (void)::kill(command, SIGKILL);
  }
}

TEST(SystemRunner, FileSizeLimitStopsAFileGrowingToIt) {
  SystemRunner r;
  kit::TempCardRoot scratch(kit::Folders::kNone);
  const std::string file = scratch.path() + "/out";
  // sh -c takes the argument after the script as $0, here the number of bytes to write.
  const std::string write = "head -c \"$0\" /dev/zero > " + file;
  auto small = r.run(CommandSpec{.argv = {"sh", "-c", write, "999"}, .file_size_limit = 1000});
  EXPECT_TRUE(small.ok());
  EXPECT_EQ(kit::read_file(file).size(), 999u);
  // The runner sets the kernel's limit one below file_size_limit, so with 1000 the file stops at
  // 999 bytes: the 999-byte write fits and the 5000-byte one is cut off.
  auto large = r.run(CommandSpec{.argv = {"sh", "-c", write, "5000"}, .file_size_limit = 1000});
  EXPECT_FALSE(large.ok());
  EXPECT_EQ(kit::read_file(file).size(), 999u);
}

TEST(SystemRunner, SimulatedCardNeverRunsTheHostsReboot) {
  kit::ScopedCardRoot root;
  // CARD_BIN_DIR is searched before the refusal applies, so a reboot program found there would be
  // run.
  unsetenv("CARD_BIN_DIR");
  SystemRunner r;
  auto res = r.run(CommandSpec{.argv = {"reboot"}});
  EXPECT_EQ(res.exit_code, 127);
}

TEST(RecordingRunner, RecordsAndAnswersFromItsScript) {
  RecordingRunner rec;
  ScopedRunner scoped(rec);
  // Rules match on a prefix, so "extra" makes no difference. The count of 2 covers the first two
  // calls; the third matches no rule and gets the default exit code 0.
  rec.on({"service", "start"}, 1, "", {}, 2);
  rec.on({"getbackup"}, 0, "2\n");
  EXPECT_FALSE(run_command({"service", "start", "extra"}).ok());
  EXPECT_FALSE(run_command({"service", "start", "extra"}).ok());
  EXPECT_TRUE(run_command({"service", "start", "extra"}).ok());  // the rule ran out
  EXPECT_EQ(run_command({"getbackup"}).output, "2\n");
  // Calls are recorded before the rules are tried, so the one that matched none counts too.
  EXPECT_EQ(rec.lines().size(), 4u);
  EXPECT_EQ(rec.lines()[0], "service start extra");
}

}  // namespace
}  // namespace plat
