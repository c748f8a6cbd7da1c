/*
 * Runs the daemon's main routine on a thread of its own, surrounded by doubles, and checks its
 * refusals, quiet mode, console handling and shutdown order. The fixture fills the daemon's
 * environment with callbacks; one of them hands the test the running state, through which it sees
 * that ticks are on and sets the stop flag. The thread routines, the stack and the packet engine
 * write to one shared log, so their order can be compared after the daemon's thread is joined.
 * Output capture has to begin before a run starts and is read once that run has been joined.
 */
#include "ptpgm/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/wait.h"
#include "platform/fpga.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/recording_daemon_links.h"
#include "ptpgm/testing/table_params.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

using testing::FakeEnv;
using testing::RecordingDaemonLinks;
using testing::TableParams;

// Whether a thread of this process runs under this name (the daemon names the threads it starts).
bool threadRunning(const std::string& name) {
  // With an error code the iterator does not throw when the directory can't be opened; the loop is
  // then empty and the answer is false.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // On Linux this file holds the thread's name and a newline, which getline() drops. The kernel
    // keeps at most 15 characters, so a longer name would not match. A thread that ends before its
    // file is read is skipped.
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) {
      return true;
    }
  }
  return false;
}

// One log of what the threads, the stack and the packet engine did, in the order they did it.
class EventLog {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Where the line was last added (the size of the log when never).
  std::size_t position(const std::string& line) const {
    // Searches one copy, from the end. In {a, b, a, c} the last "a" is found one step after
    // rbegin(), so rend() - it is 3 and the position is 2.
    const std::vector<std::string> l = lines();
    auto it = std::find(l.rbegin(), l.rend(), line);
    return it == l.rend() ? l.size() : static_cast<std::size_t>(l.rend() - it - 1);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Logs the close and then lets the fake do its own part. The log is held by reference and must
// outlive the stack.
class LoggingStack : public testing::FakeStack {
 public:
  explicit LoggingStack(EventLog& log) : log_(log) {}
  void portClose() override {
    log_.add("port closed");
    FakeStack::portClose();
  }

 private:
  EventLog& log_;
};

// Logs the stop that runDaemon() makes after joining its threads, then passes it to the fake.
class LoggingEngine : public testing::FakePacketEngine {
 public:
  explicit LoggingEngine(EventLog& log) : log_(log) {}
  std::int32_t stop() override {
    log_.add("packet engine stopped");
    return FakePacketEngine::stop();
  }

 private:
  EventLog& log_;
};

// The command language as the dispatcher reaches it: each executed line recorded.
class CommandRecorder : public EngineModules {
 public:
  void executeCommandLine(PTP2_Env_T*, const char* text, std::uint32_t length) override {
    // Called while the test polls lines() from its own thread, hence the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies exactly length characters, so the entry does not depend on a terminating null or on
    // the caller's buffer living on.
    lines_.emplace_back(text, length);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A bound for waits on the daemon's threads (real time, generous for a loaded machine).
constexpr int kWaitMs = 20000;

// Members are built in declaration order: log comes before the stack and engine that refer to it,
// and these before deps. Every start() needs a finish(), because destroying a thread that was not
// joined ends the whole test program.
class DaemonTest : public ::testing::Test {
 protected:
  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  DaemonTest()
      : stack(log), engine(log), deps{fake.alarms, engine,     stack,       fake.fpga,
                                      fake.ticks,  fake.clock, fake.runner, fake.identities} {
    // Only the time-status request gets an answer; any other request fails with -1.
    fake.fpga.handler = [](unsigned req, void* arg) {
      if (req == plat::fpga::kTimeStatus) {
        *static_cast<std::uint32_t*>(arg) = 0x20;
        return 0;
      }
      return -1;
    };
    env.deps = &deps;
    env.params = &params;
    env.modules = &commands;
    env.links = &links;
    // Counts the call instead of detaching, which would take the test process into the background.
    env.daemonize = [this] {
      ++daemonized;
      return 0;
    };
    // runDaemon() calls this before it reads its first parameter, so running is set for quiet and
    // refused runs as well.
    env.started = [this](PTP2_ApiState& api) { running = &api; };
    env.threads.clientMac = [this](PTP2_ApiState& api) {
      waitStop(api);
      // Logged as the routine's last act, so the line is in place before runDaemon()'s join of
      // this thread returns.
      log.add("client MAC thread ended");
    };
    env.threads.pakMac = [this](PTP2_ApiState& api) {
      waitStop(api);
      log.add("Pak_Mac_Thread ended");
    };
    // The management thread ends only when woken, as the server blocked in accept does.
    env.threads.management = [this](PTP2_ApiState&) {
      std::unique_lock<std::mutex> lock(wakeMutex);
      // woken stays true once set, so a wake-up that comes before this wait is not lost.
      wakeCv.wait(lock, [this] { return woken; });
      log.add("management thread ended");
    };
    env.threads.wakeManagement = [this](PTP2_ApiState&) {
      // Logged before the flag is set; the other way round, "management thread ended" could come
      // first in the log.
      log.add("management woken");
      std::lock_guard<std::mutex> lock(wakeMutex);
      woken = true;
      wakeCv.notify_all();
    };
  }

  static void waitStop(PTP2_ApiState& api) {
    while (api.shell.stop.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs the daemon on a thread of its own, under this program name, in debug mode or in the
  // foreground.
  void start(const std::string& program, bool debug) {
    // Captures program and debug by value, since start() returns while the thread still needs
    // them.
    thread_ = std::thread([this, program, debug] {
      plat::DaemonMode mode;
      mode.debug = debug;
      // Exactly one of the two modes is set. A quiet instance detaches when it is not in the
      // foreground, so here only in debug mode.
      mode.foreground = !debug;
      plat::Daemon daemon(daemonSpec(), mode);
      daemon.set_program(program);
      // status is written before done, so whoever sees done finds the result in place.
      status = runDaemon(daemon, env);
      done = true;
    });
  }
  int finish() {
    // The join makes the daemon thread's write of status visible here, so status needs no atomic.
    thread_.join();
    return status;
  }
  // Waits until the daemon serves (ticks on), then stops it as SIGTERM does.
  void stopWhenServing() {
    // done is part of the condition so that a daemon that gave up ends the wait at once instead of
    // after 20 seconds; the next check then reports it.
    ASSERT_TRUE(kit::wait_until([this] { return done || (running != nullptr && PTP2_Api_isTickEnabled(running) != 0); },
                                kWaitMs));
    ASSERT_FALSE(done);
    running.load()->shell.stop = 1;
  }

  EventLog log;
  FakeEnv fake;
  LoggingStack stack;
  LoggingEngine engine;
  GmEnv deps;
  TableParams params;
  RecordingDaemonLinks links;
  CommandRecorder commands;
  GmDaemonEnv env;
  // Points into the state of the current run, which goes when runDaemon() returns and no listener
  // shares it. After finish() compare it with null, but do not follow it.
  std::atomic<PTP2_ApiState*> running{nullptr};
  std::atomic<int> daemonized{0};
  std::atomic<bool> done{false};
  int status = -1;
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  // Not reset between runs. The tests that start several daemons on one fixture use runs that
  // return before the management thread is started.
  bool woken = false;

 private:
  std::vector<std::string> args_;
  std::thread thread_;
};

// runDaemon() joins the client MAC and Pak_Mac threads, then wakes and joins management, joins the
// dispatcher and stops the packet engine last. The checks follow that chain.
TEST_F(DaemonTest, StopGivesTheShutdownOrderAndStatusZero) {
  ::testing::internal::CaptureStdout();
  start("ucgm6", false);
  stopWhenServing();
  EXPECT_EQ(finish(), 0);
  (void)::testing::internal::GetCapturedStdout();
  const std::size_t wake = log.position("management woken");
  EXPECT_LT(log.position("client MAC thread ended"), wake);
  EXPECT_LT(log.position("Pak_Mac_Thread ended"), wake);
  EXPECT_LT(wake, log.position("management thread ended"));
  // The dispatcher closes the environment when it sees the stop flag; the packet engine stops
  // once every thread it waits for has ended.
  EXPECT_LT(log.position("management thread ended"), log.position("packet engine stopped"));
  // The dispatcher closes the port on its own when it sees the stop flag, so the place of this
  // line relative to the management lines is not fixed. Only its join before the engine's stop is.
  EXPECT_LT(log.position("port closed"), log.position("packet engine stopped"));
  // Also proves that the line exists: position() gives the log's size for a missing line, which
  // would satisfy the comparisons above.
  EXPECT_EQ(log.lines().back(), "packet engine stopped");
  EXPECT_EQ(daemonized, 0);
  EXPECT_FALSE(running.load() == nullptr);
  // Start-up order: the static clients' snapshot refresh after the start-up parameters.
  EXPECT_EQ(links.callsStartingWith("refreshClientList"), (std::vector<std::string>{"refreshClientList 0"}));
}

TEST_F(DaemonTest, DebugModePrintsItsLinesAndDoesNotDetach) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Nothing is written to this pipe. Closing its write end after the stop makes the listener's
  // poll() return, and the empty read ends that thread, which the shutdown does not join.
  env.consoleFd = pipefd[0];
  ::testing::internal::CaptureStdout();
  start("ucgm6", true);
  stopWhenServing();
  ::close(pipefd[1]);
  EXPECT_EQ(finish(), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(daemonized, 0);
  for (const char* line : {"Dispatcher is ready", "Management Server shutdown. ",
                           "PTP: Graceful shutdown! Shutting down the Packet Engine."}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // Both lines come from the thread in runDaemon(), the first after the management join and the
  // second after the engine's stop.
  EXPECT_LT(out.find("Management Server shutdown. "), out.find("PTP: Graceful shutdown!"));
  ::close(pipefd[0]);
}

// Port 255 means bonded to getBondingMode(); with port 3 it is the nonzero extended mode that
// leads to the quiet decision.
TEST_F(DaemonTest, QuietInstance) {
  const struct {
    const char* what;
    const char* ptpPort;
    const char* extended;
    bool debug;
    int daemonized;
  } cases[] = {
      {"bonded, in the foreground", "255", "0", false, 0},
      {"extended mode, in the foreground", "3", "1", false, 0},
      {"bonded, debug: detaches at the quiet decision", "255", "0", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the marks of the previous run are cleared. With running left
    // set, the wait below would pass at once on a state that no longer exists.
    daemonized = 0;
    done = false;
    running = nullptr;
    params.set(kParamPtpPort, c.ptpPort);
    params.set(kParamExtendedMode, c.extended);
    ::testing::internal::CaptureStdout();
    start("/usr/bin/ucgm61", c.debug);
    ASSERT_TRUE(kit::wait_until([this] { return running != nullptr; }, kWaitMs));
    // running is set before the quiet decision, so this pause gives a daemon that wrongly returns
    // the time to do so before done is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // The quiet thread looks at the flag every 500 ms, so a case can take about half a second to
    // end.
    running.load()->shell.stop = 1;
    EXPECT_EQ(finish(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(daemonized, c.daemonized);
    // A quiet instance reads nothing more, touches no engine and raises no alarm.
    EXPECT_EQ(params.reads(kParamEffectiveCard), 0);
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(fake.alarms.calls().empty());
    // The message is printed only in debug mode; the search uses the daemon's own spelling,
    // "quite".
    EXPECT_EQ(out.find("Entering quite mode") != std::string::npos, c.debug);
  }
}

// A failTimes of -1 fails every read, and the reader gives up after five tries. With 4 the fifth
// try succeeds, so the port is still read five times, and the run goes on to fail in PreParam().
// That last case also sits through the daemon's 5 second wait before it aborts.
TEST_F(DaemonTest, StartUpRefusals) {
  const struct {
    const char* what;
    int failing;
    int failTimes;
    int status;
    const char* stderrText;
    int ptpPortReads;
  } cases[] = {
      {"bonding unreadable", kParamPtpPort, -1, 1,
       "PTP: Error getting bonding mode from IState!\nPTP: Can't get bonding parameter, abort\n", 5},
      {"extended mode unreadable", kParamExtendedMode, -1, 1,
       "PTP: Error getting engine extended mode from IState!\nPTP: Can't get engine extended parameter, abort\n", 1},
      {"bonding read on the fifth try, then no card index", kParamPtpPort, 4, 1,
       "PTP: First IState Parameter failed...\nPTP: Can't initialize pre-parameters, abort\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, so the read counts start at 0 and no failure carries over.
    TableParams p;
    env.params = &p;
    if (c.failing != 0) {
      p.fail(c.failing, c.failTimes);
    }
    if (c.failTimes > 0) {
      // Fails every read of this parameter, which stops PreParam() once bonding and extended mode
      // have been read.
      p.fail(kParamEffectiveCard);
    }
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    start("ucgm6", false);
    // No stop is set: the daemon has to return by itself.
    EXPECT_EQ(finish(), c.status);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(p.reads(kParamPtpPort), c.ptpPortReads);
    // p ends with this pass of the loop, so env must not keep its address.
    env.params = &params;
  }
}

TEST_F(DaemonTest, FailedPostParamShutsDownWithStatusZero) {
  // Set before the start, so the engine's failure reaches PostParam(). By then the threads run, so
  // after a 5 second wait the daemon sets the stop flag and takes the normal shutdown, with status
  // 0 where a PreParam() failure gives 1.
  engine.result = -1;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  start("ucgm6", false);
  EXPECT_EQ(finish(), 0);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PTP: Can't initialize post parameters, abort\n");
  EXPECT_EQ(log.lines().back(), "packet engine stopped");
  EXPECT_LT(log.position("management thread ended"), log.position("packet engine stopped"));
}

// Calls readConsoleLine() directly, without a daemon. An empty line counts as a line, text without
// a newline is delivered at the end of the input, and only an end with nothing read gives false.
TEST_F(DaemonTest, ConsoleLines) {
  const struct {
    const char* input;
    std::vector<std::string> lines;
  } cases[] = {
      {"c;d\n", {"c;d"}}, {"\n", {""}}, {"q \n", {"q "}}, {"abc", {"abc"}}, {"", {}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The short input fits into the pipe's buffer, so the write does not block although nobody
    // reads yet. Closing the write end then lets the loop below reach the end of the input.
    ASSERT_EQ(::write(fds[1], c.input, std::strlen(c.input)), static_cast<ssize_t>(std::strlen(c.input)));
    ::close(fds[1]);
    std::vector<std::string> got;
    std::string line;
    while (readConsoleLine(fds[0], line)) {
      got.push_back(line);
    }
    ::close(fds[0]);
    EXPECT_EQ(got, c.lines) << c.input;
  }
  // 60 characters arrive as 49 and 11.
  const std::string sixty(60, 'x');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], (sixty + "\n").data(), 61), 61);
  ::close(fds[1]);
  std::string line;
  // Returns at the limit of 49 without having seen the newline; the rest stays in the pipe for the
  // next call.
  ASSERT_TRUE(readConsoleLine(fds[0], line));
  EXPECT_EQ(line, std::string(49, 'x'));
  ASSERT_TRUE(readConsoleLine(fds[0], line));
  EXPECT_EQ(line, std::string(11, 'x'));
  // The newline was taken along with the 11 characters, so no empty line is left over.
  EXPECT_FALSE(readConsoleLine(fds[0], line));
  ::close(fds[0]);
}

// In debug mode the console's lines reach the command language; "q" stops the daemon.
TEST_F(DaemonTest, KeyboardListener) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  env.consoleFd = fds[0];
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  start("ucgm6", true);
  ASSERT_TRUE(kit::wait_until([this] { return running != nullptr && PTP2_Api_isTickEnabled(running) != 0; }, kWaitMs));
  // Makes three lines: 49 and 11 characters from the long one, then "q ", which with its space is
  // a command and not the request to stop.
  const std::string input = std::string(60, 'p') + "\nq \n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // All three must be executed before "q" is sent: once the stop flag is set the dispatcher leaves
  // its loop, and lines still queued might not run.
  ASSERT_TRUE(kit::wait_until([this] { return commands.lines().size() == 3; }, kWaitMs));
  ASSERT_EQ(::write(fds[1], "q\n", 2), 2);
  EXPECT_EQ(finish(), 0);
  (void)::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The listener is not joined, but it prints both messages before it sets the stop flag, so they
  // are there when finish() returns.
  EXPECT_NE(err.find("\n*** Stopped by user ***\nUser interface thread finished\n"), std::string::npos);
  EXPECT_EQ(commands.lines(), (std::vector<std::string>{std::string(49, 'p'), std::string(11, 'p'), "q "}));
  ::close(fds[1]);
  ::close(fds[0]);
}

// At the end of its input the listener ends; the daemon serves on.
TEST_F(DaemonTest, KeyboardListenerEndsAtEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  env.consoleFd = fds[0];
  ::testing::internal::CaptureStdout();
  start("ucgm6", true);
  ASSERT_TRUE(kit::wait_until([this] { return running != nullptr && PTP2_Api_isTickEnabled(running) != 0; }, kWaitMs));
  ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
  ::close(fds[1]);
  // The executed line shows that the listener was up and reading, so its absence below means that
  // it ended and not that it had yet to start.
  ASSERT_TRUE(kit::wait_until([this] { return commands.lines().size() == 1; }, kWaitMs));
  // The listener is a detached thread with nothing to join, so its end is seen by its name leaving
  // the process's thread list.
  ASSERT_TRUE(kit::wait_until([] { return !threadRunning("keyboard"); }, kWaitMs)) << "the listener did not end";
  // Gives a daemon that wrongly stops along with its listener time to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  running.load()->shell.stop = 1;
  EXPECT_EQ(finish(), 0);
  (void)::testing::internal::GetCapturedStdout();
  ::close(fds[0]);
}

}  // namespace
}  // namespace ptpgm
