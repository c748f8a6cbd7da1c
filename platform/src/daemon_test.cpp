/*
 * Tests process exit, option parsing, the daemon's start and stop, and the event loop. Code that
 * detaches or changes its user runs in a forked child, whose exit status and error output are
 * compared. The event loop fixture runs on a virtual clock, so deadlines are reached by advancing
 * the time and running one round. Several tests alter state of the whole process, such as the
 * signal mask, and restore it before they end.
 */
#include "platform/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/accept_requests.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/unix_socket.h"

namespace plat {
namespace {

// ---- exit ----------------------------------------------------------------------------------------

TEST(ExitProcess, CaughtFromAnyThreadWhileACatcherLives) {
  ScopedExitCatcher catcher;
  std::thread t([] { exit_process(255); });
  t.join();
  exit_process(1);
  // The thread was joined before the second call, so 255 is certain to be the first status. That a
  // second one follows shows that exit_process() returned.
  EXPECT_EQ(catcher.wait_first(1000), 255);
  EXPECT_EQ(catcher.statuses(), (std::vector<int>{255, 1}));
}

TEST(ExitProcess, EndsTheProcessWithoutACatcher) { EXPECT_EXIT(exit_process(7), testing::ExitedWithCode(7), ""); }

// ---- options -------------------------------------------------------------------------------------

struct OptionCase {
  std::vector<std::string> args;
  bool debug;
  bool foreground;
  std::string printed;
  std::string extra;  // letters and arguments the daemon's own option handler saw
};

// Each case gives the arguments after the program name and what parsing them should set, print and
// pass on.
class DaemonOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(DaemonOptions, SetTheModePrintTheBannersAndPassTheRest) {
  const OptionCase& c = GetParam();
  DaemonSpec dspec;
  dspec.options = "dfi:";
  dspec.debug_banner = "debug ... \n";
  dspec.foreground_banner = "foreground ... \n";
  std::string extra;
  dspec.on_option = [&](int letter, const char* arg) {
    // The handler is told about d and f as well; they are left out here so that extra holds just
    // what the daemon would treat itself.
    if (letter != 'd' && letter != 'f') {
      extra += static_cast<char>(letter);
      extra += arg != nullptr ? arg : "";
    }
  };
  // getopt() wants pointers to writable strings. They point into owned, so it must not grow once
  // argv has been filled.
  std::vector<std::string> owned = c.args;
  owned.insert(owned.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& s : owned) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const DaemonMode mode = parse_daemon_options(dspec, static_cast<int>(owned.size()), argv.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(mode.debug, c.debug);
  EXPECT_EQ(mode.foreground, c.foreground);
  EXPECT_EQ(extra, c.extra);
}

// "-fd" shows that letters grouped in one argument act in their order. The unknown "-x" does not
// keep the following "-f" from being read, and "-i" without its argument never reaches the
// handler.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonOptions,
    testing::Values(OptionCase{{}, false, false, "", ""}, OptionCase{{"-d"}, true, false, "debug ... \n", ""},
                    OptionCase{{"-f"}, false, true, "foreground ... \n", ""},
                    OptionCase{{"-fd"}, true, true, "foreground ... \ndebug ... \n", ""},
                    OptionCase{{"-x", "-f"}, false, true, "foreground ... \n", ""},  // unknown: ignored
                    OptionCase{{"-i", "1", "-d"}, true, false, "debug ... \n", "i1"},
                    OptionCase{{"-i"}, false, false, "", ""}));  // argument missing: ignored

// ---- run -----------------------------------------------------------------------------------------

// Runs fn in a child process with standard error in a pipe; its exit status and what it wrote.
// (The code under test ends or detaches the process, so it cannot run in the test's own.)
struct ChildResult {
  // Stays -1 when the child ends by a signal instead of an exit.
  int status = -1;
  std::string err;
};
template <typename Fn>
ChildResult in_child(Fn fn) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    // _Exit() skips the exit handlers and the output buffers copied from the parent, so the child
    // neither repeats the parent's pending output nor runs its cleanup.
    std::_Exit(fn());
  }
  ::close(p[1]);
  ChildResult r;
  char buf[256];
  ssize_t n = 0;
  // Reads until the end of the stream, which comes once no process holds the write end; that is
  // why the parent has closed its own copy. Reading before waiting keeps a child with much output
  // from blocking on a full pipe.
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// The "-d" keeps run_daemon() from detaching, so the body runs in the test's own process and can
// set its local variables.
TEST(RunDaemon, InTheForegroundRunsTheBodyWithItsModeAndBlockedSignals) {
  DaemonSpec dspec;
  dspec.name = "tester";
  dspec.blocked_signals = {SIGUSR1};
  char a0[] = "tester";
  char a1[] = "-d";
  char* argv[] = {a0, a1, nullptr};
  bool blocked_in_thread = false;
  bool log_copy = false;
  testing::internal::CaptureStdout();
  const int status = run_daemon(dspec, 2, argv, [&](Daemon& d) {
    log_copy = log_stdout();
    EXPECT_TRUE(d.debug());
    EXPECT_EQ(d.program(), "tester");
    EXPECT_TRUE(d.start_thread("probe", 0, [&] {
      sigset_t now;
      // With a null set this changes nothing and just reads the thread's mask. The probe blocks no
      // signal itself, so SIGUSR1 must have come from the thread that started it.
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      blocked_in_thread = sigismember(&now, SIGUSR1) == 1;
    }));
    // Joined before the body returns, because the probe writes to a variable that is checked
    // afterwards.
    d.join_threads();
    return 3;
  });
  (void)testing::internal::GetCapturedStdout();
  // run_daemon() changed the log copy and the signal mask of this very process; both are put back
  // for the tests that follow.
  set_log_stdout(false);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(blocked_in_thread);
  EXPECT_TRUE(log_copy);
}

TEST(RunDaemon, RefusesAUserOtherThanRootWhenAsked) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  DaemonSpec dspec;
  dspec.require_root = true;
  dspec.root_failure = {"X: Root needed, abort", "X: Root needed, abort\n", 1};
  const ChildResult r = in_child([&] {
    if (::setuid(65534) != 0) {
      // Differs from the expected status 1, so a failed change of user is not mistaken for the
      // refusal under test.
      return 99;
    }
    char a0[] = "x";
    // Keeps the child in the foreground should the root check let it through.
    char a1[] = "-f";
    char* argv[] = {a0, a1, nullptr};
    return run_daemon(dspec, 2, argv, [](Daemon&) { return 0; });
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "X: Root needed, abort\n");
}

// The detached process can no longer report through the exit status, so the body leaves its
// findings in a file that the test waits for.
TEST(RunDaemon, DetachesIntoANewSessionWhileTheFirstProcessEndsWithZero) {
  kit::TempCardRoot dir;
  ASSERT_TRUE(dir.ok());
  const std::string out = dir.path() + "/body";
  const ChildResult r = in_child([&] {
    DaemonSpec dspec;
    char a0[] = "x";
    char* argv[] = {a0, nullptr};
    return run_daemon(dspec, 1, argv, [&](Daemon& d) {
      char cwd[64] = {};
      (void)!::getcwd(cwd, sizeof cwd);
      // Written under another name and then renamed, so the waiting test cannot read a
      // half-written file. The stream is a temporary, closed at the end of this statement and so
      // before the rename.
      std::ofstream(out + ".tmp") << (::getsid(0) == ::getpid()) << ' ' << cwd << ' ' << d.debug();
      ::rename((out + ".tmp").c_str(), out.c_str());
      return 0;
    });
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(kit::wait_until([&] { return std::filesystem::exists(out); }, 5000));
  // The process leads its own session, its working directory is the root, and debug is off.
  EXPECT_EQ(kit::read_file(out), "1 / 0");
}

// ---- stop ----------------------------------------------------------------------------------------

TEST(DaemonStop, ASignalRunsTheActionOffTheHandlerThenSetsTheStopFlag) {
  std::atomic<int> seen{0};
  {
    Daemon d(DaemonSpec{});
    ASSERT_TRUE(d.stop_on_signal(SIGUSR2, [&](int signo) { seen.store(signo); }));
    std::atomic<bool> thread_saw_stop{false};
    // The worker waits without a limit, so only the stop can let it end and be joined.
    ASSERT_TRUE(d.start_thread("worker", 0, [&] { thread_saw_stop.store(d.wait_for_stop(-1)); }));
    EXPECT_FALSE(d.stop_requested());
    ::kill(::getpid(), SIGUSR2);
    EXPECT_TRUE(d.wait_for_stop(5000));
    // Needs no wait of its own: the action runs before the stop flag is set, and the flag was seen
    // on the line before.
    EXPECT_EQ(seen.load(), SIGUSR2);
    d.join_threads();
    EXPECT_TRUE(thread_saw_stop.load());
  }
  struct sigaction now {};
  ::sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the daemon gave the signal back
}

TEST(DaemonStop, WaitEndsAtItsTimeWithoutAStop) {
  Daemon d(DaemonSpec{});
  EXPECT_FALSE(d.wait_for_stop(20));
  d.request_stop();
  // A zero wait returns the state of the flag at once.
  EXPECT_TRUE(d.wait_for_stop(0));
}

// ---- event loop ----------------------------------------------------------------------------------

class EventLoopTest : public testing::Test {
 protected:
  // The order of these members counts: they are destroyed in reverse, so the loop goes before the
  // clock it reads.
  VirtualClock clock_{false};
  ScopedClock scoped_{clock_};
  EventLoop loop_;

  // Moves the time and then runs one round with a limit of 0, so a test does not sleep.
  void advance(int ms) {
    clock_.advance_ms(ms);
    loop_.run_once(0);
  }
};

// The deadlines are 10 for b, 20 and 40 for p, and 30 for a, so steps of 10 add one letter each.
// The x, due at 15, was cancelled before any round ran.
TEST_F(EventLoopTest, TimersFireInDeadlineOrderOnTheCardClock) {
  std::string fired;
  loop_.after(30, [&] { fired += "a"; });
  loop_.after(10, [&] { fired += "b"; });
  const auto periodic = loop_.every(20, [&] { fired += "p"; });
  const auto cancelled = loop_.after(15, [&] { fired += "x"; });
  loop_.cancel(cancelled);
  loop_.run_once(0);
  EXPECT_EQ(fired, "");
  advance(10);
  EXPECT_EQ(fired, "b");
  advance(10);
  EXPECT_EQ(fired, "bp");
  advance(10);
  EXPECT_EQ(fired, "bpa");
  advance(10);
  EXPECT_EQ(fired, "bpap");
  loop_.cancel(periodic);
  advance(100);
  EXPECT_EQ(fired, "bpap");
}

TEST_F(EventLoopTest, ASilentConnectionCostsOnlyItselfAndClosesAtItsDeadline) {
  // Kept open on purpose: a peer that closed would make its connection ready, and the handler
  // would report a failure.
  std::vector<UniqueFd> silent_peers;
  for (int i = 0; i < 8; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    silent_peers.emplace_back(sv[0]);
    ASSERT_TRUE(loop_.watch_once(UniqueFd(sv[1]), 1000, [](UniqueFd) { ADD_FAILURE() << "silent peer handed over"; }));
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd talker(sv[0]);
  int handed = -1;
  ASSERT_TRUE(loop_.watch_once(UniqueFd(sv[1]), 1000, [&](UniqueFd conn) {
    char b = 0;
    // The -2 tells a failed read from the initial -1, which means that the handler was not called.
    handed = ::read(conn.get(), &b, 1) == 1 ? b : -2;
  }));
  ASSERT_EQ(::write(talker.get(), "G", 1), 1);
  loop_.run_once(0);
  EXPECT_EQ(handed, 'G');
  EXPECT_EQ(loop_.pending_connections(), 8u);

  // One millisecond short of the deadline all eight still wait; the next one ends them together,
  // since they were added at the same virtual time.
  advance(999);
  EXPECT_EQ(loop_.pending_connections(), 8u);
  advance(1);
  EXPECT_EQ(loop_.pending_connections(), 0u);
  for (const UniqueFd& peer : silent_peers) {
    char b = 0;
    EXPECT_EQ(::read(peer.get(), &b, 1), 0);  // closed by the loop
  }
}

TEST_F(EventLoopTest, AnExpiredConnectionGoesToItsExpiryHandler) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd peer(sv[0]);
  bool expired = false;
  // With no ready handler given, the test shows that the expiry handler receives an open
  // connection and not one already closed.
  ASSERT_TRUE(loop_.watch_once(UniqueFd(sv[1]), 5, nullptr, [&](UniqueFd conn) { expired = conn.valid(); }));
  advance(5);
  EXPECT_TRUE(expired);
}

// The deadlines are 30, 10 and 20 for a, b and c, so two calls give up b and then c and leave a.
// The order of adding differs from the order of deadlines on purpose.
TEST_F(EventLoopTest, MakingRoomGivesUpTheConnectionNearestItsDeadline) {
  std::vector<UniqueFd> peers;
  std::string given_up;
  for (const auto& [name, ms] : {std::pair{'a', 30}, std::pair{'b', 10}, std::pair{'c', 20}}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peers.emplace_back(sv[0]);
    ASSERT_TRUE(loop_.watch_once(UniqueFd(sv[1]), ms, nullptr, [&given_up, n = name](UniqueFd) { given_up += n; }));
  }
  loop_.expire_earliest();
  loop_.expire_earliest();
  EXPECT_EQ(given_up, "bc");
  EXPECT_EQ(loop_.pending_connections(), 1u);
}

// A request server's listener: a talking peer it lets in is served; one it turns down is closed
// unserved, with the refusal logged after the server's prefix.
TEST_F(EventLoopTest, AcceptedRequestsAreServedAndARefusedPeerIsClosed) {
  kit::ScopedCardRoot root;
  kit::LogCapture log;
  const UniqueFd listener = unix_listen("/tmp/.accept_test", 4);
  ASSERT_TRUE(listener.valid());
  // Captured by reference, so one listener can admit the first peer and refuse the second.
  bool admit = true;
  std::string served;
  ASSERT_TRUE(loop_.watch(listener.get(), EPOLLIN,
                          accept_requests(
                              loop_, listener.get(), 1000, [&](int) { return admit; },
                              [&](UniqueFd conn) {
                                char b = 0;
                                served += ::read(conn.get(), &b, 1) == 1 ? b : '?';
                              },
                              "XY: ")));
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    admit = allowed;
    served.clear();
    const UniqueFd client = unix_connect("/tmp/.accept_test");
    ASSERT_TRUE(client.valid());
    // The byte is sent before the server accepts, so it is already waiting when the second round
    // looks at the connection.
    ASSERT_EQ(::write(client.get(), "G", 1), 1);
    loop_.run_once(0);  // the accept
    loop_.run_once(0);  // the first bytes
    EXPECT_EQ(served, allowed ? "G" : "");
    EXPECT_EQ(loop_.pending_connections(), 0u);
    if (!allowed) {
      // Closed by the server: the end of the stream, or a reset for the byte it never read.
      char b = 0;
      // Without MSG_DONTWAIT, a server that kept the connection open would hang the test; this way
      // the call returns an error that the check below rejects.
      const ssize_t n = ::recv(client.get(), &b, 1, MSG_DONTWAIT);
      EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    }
  }
  const std::vector<std::string> texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "XY: Refused management connection of another user"), 1);
}

TEST_F(EventLoopTest, WatchedDescriptorCallsItsHandlerUntilUnwatched) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(p[0]);
  UniqueFd w(p[1]);
  int calls = 0;
  ASSERT_TRUE(loop_.watch(r.get(), EPOLLIN, [&](std::uint32_t events) {
    EXPECT_NE(events & EPOLLIN, 0u);
    char b = 0;
    (void)!::read(r.get(), &b, 1);
    ++calls;
  }));
  // The handler reads one byte per call, so the second byte keeps the pipe readable and the next
  // round calls the handler again.
  ASSERT_EQ(::write(w.get(), "ab", 2), 2);
  loop_.run_once(0);
  loop_.run_once(0);
  EXPECT_EQ(calls, 2);
  loop_.unwatch(r.get());
  // The pipe is readable once more, but nothing watches it, so the count must stay at 2.
  ASSERT_EQ(::write(w.get(), "c", 1), 1);
  loop_.run_once(0);
  EXPECT_EQ(calls, 2);
}

TEST(EventLoop, StopFromAnotherThreadEndsRun) {
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  std::thread t([&] { loop.run(); });
  // This may come before the thread has entered run() or while it sleeps; both must end the loop,
  // and a lost stop would hang the join.
  loop.stop();
  t.join();
  EXPECT_TRUE(loop.stopping());
}

}  // namespace
}  // namespace plat
