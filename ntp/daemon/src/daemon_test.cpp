/*
 * Runs the daemon's real start and shutdown order in-process, against doubles. The fixture starts
 * runNtpDaemon on its own thread, learns the address of its state through the started hook, and
 * stops it by setting stopFlag as the signal would. The engine and probe doubles write to one
 * EventLog together with the management hooks, so the order across threads can be compared by
 * position. A virtual clock serves the daemon's sleeps, while waits in the tests use real time.
 */
#include "ntp/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/wait.h"
#include "ntp/startup_params.h"
#include "ntp/testing/fake_env.h"
#include "platform/clock.h"

namespace ntp {
namespace {

// Upper limit for a wait; a wait ends as soon as its condition holds.
constexpr int kWaitMs = 10000;

// What the threads and the packet engine did, in the order they did it.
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
  // A line that was never logged gets the position after the last one, so a "less than" check
  // fails when its left side is missing.
  std::size_t position(const std::string& line) const {
    const std::vector<std::string> l = lines();
    return static_cast<std::size_t>(std::find(l.begin(), l.end(), line) - l.begin());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Logs the stop for the order checks and still passes it on, so that it also shows in calls().
class LoggingEngine : public testing::RecordingEngine {
 public:
  explicit LoggingEngine(EventLog& log) : log_(log) {}
  std::int32_t stop() override {
    log_.add("engine stopped");
    return RecordingEngine::stop();
  }

 private:
  EventLog& log_;
};

class LoggingProbe : public testing::RecordingProbe {
 public:
  explicit LoggingProbe(EventLog& log) : log_(log) {}
  void portItfClose() override { log_.add("port interface closed"); }

 private:
  EventLog& log_;
};

// Parameters for a start-up that succeeds: unbonded, port code 2, not standby, NTP server service.
// Tests change single rows to reach other paths.
void plainServer(testing::TableParams& p) {
  const std::vector<std::tuple<int, int, std::string>> rows = {
      {1057, 0, "0"},  {1047, 0, "2"},
      {1058, 0, "0"},  {1006, 0, "0"},
      {1009, 0, "0"},  {1075, 0, "2"},
      {1011, 0, "1"},  {1120, 0, "1"},
      {1123, 0, "64"}, {1122, 0, "0"},
      {1121, 0, "0"},  {2037, 0, "1"},
      {115, 0, "0"},   {1053, 0, "0"},
      {2002, 0, "0"},  {2025, 0, "4"},
      {1119, 0, "1"},  {1126, 0, "1000"},
      {1155, 0, "90"}, {1178, 0, "FD000000000000000000000000000111,64,FD000000000000000000000000000001"},
  };
  for (const auto& [id, ind2, value] : rows) {
    p.set(id, 0, ind2, 0, value);
  }
}

class DaemonTest : public ::testing::Test {
 protected:
  // The members depend on their declaration order: the clock comes before the scope that installs
  // it, and the log before the engine and probe that refer to it.
  DaemonTest() : scoped_(clock_), engine(log), probe(log) {
    plainServer(fake.params);
    // Port code 2 means eth2, and the start-up needs a MAC for that interface.
    fake.net.macs["eth2"] = {2, 0, 0, 0, 0, 2};
    env.deps = &deps;
    // Like the real server, the management thread sees the stop flag only once it is woken.
    env.management = [this](NtpServiceState& s, NtpEnv&) {
      log.add("management started");
      // Needs both the flag and the wake-up, so a shutdown that forgot to wake this thread would
      // hang in its join.
      while (s.stopFlag.load() == 0 || !woken.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      log.add("management ended");
    };
    env.wakeManagement = [this](NtpServiceState&) {
      log.add("management woken");
      woken = true;
      return 0;
    };
    env.daemonize = [this] {
      daemonized.fetch_add(1);
      return 0;
    };
    // The state is a local of the daemon thread, so this pointer is good only until that thread's
    // function ends.
    env.started = [this](NtpServiceState& s) { running = &s; };
  }
  ~DaemonTest() override {
    // Destroying a std::thread that is still joinable would terminate the whole test program, for
    // example after an assertion ended a test early.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void start(const std::string& program, bool foreground = true) {
    thread_ = std::thread([this, program, foreground] {
      plat::DaemonMode mode;
      mode.foreground = foreground;
      plat::Daemon daemon(daemonSpec(), mode);
      daemon.set_program(program);
      NtpServiceState s;
      status = runNtpDaemon(daemon, env, s);
      done = true;
    });
  }
  int finish() {
    thread_.join();
    // Reading status is safe without a lock because the join comes first.
    return status;
  }
  // Waits until the start-up is complete, then stops the daemon as SIGTERM does.
  void stopWhenStarted() {
    // Also ends when the daemon has returned, so a failed start-up shows at once in the next
    // assertion and not as a timeout.
    ASSERT_TRUE(
        kit::wait_until([this] { return done || (running != nullptr && running.load()->started != 0); }, kWaitMs));
    ASSERT_FALSE(done);
    running.load()->stopFlag = 1;
  }

  plat::VirtualClock clock_{true};
  plat::ScopedClock scoped_;
  EventLog log;
  testing::FakeNtpEnv fake;
  LoggingEngine engine;
  LoggingProbe probe;
  // Mostly the doubles of fake, but with the logging engine and probe in place of its own.
  NtpEnv deps{fake.params, fake.alarms, engine, fake.client, probe, fake.fpga, fake.net, fake.ticks, fake.wall};
  NtpDaemonEnv env;
  std::atomic<NtpServiceState*> running{nullptr};
  std::atomic<int> daemonized{0};
  std::atomic<bool> done{false};
  std::atomic<bool> woken{false};
  int status = -1;

 private:
  std::thread thread_;
};

TEST(InstanceFromProgramName, OnlyTheSecondInstancesNameSelectsEngineOne) {
  const struct {
    const char* program;
    std::uint16_t instance;
  } cases[] = {{"ntpsrv61", 1}, {"/usr/local/bin/ntpsrv61", 1}, {"ntpsrv6", 0}, {"./ntpsrv6", 0}, {"ntpsrv", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(instanceFromProgramName(c.program), c.instance) << c.program;
  }
}

TEST_F(DaemonTest, StartAndShutdownOrder) {
  start("ntpsrv6");
  stopWhenStarted();
  EXPECT_EQ(finish(), 0);
  const std::vector<std::string> calls = engine.calls();
  // Four start-up calls and the final stop. The one-second task may add getResponseCount between
  // them, so only the first four and the last are compared.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"init 0 0", "start 1 0 1 0", "setResponseLimit 1000", "updateTemplate 0"}));
  EXPECT_EQ(calls.back(), "stop");
  EXPECT_EQ(fake.client.take(), (std::vector<std::string>{"resetOwnClient", "enableOwnClient 1"}));
  // The timer closes the port interface as it ends; then the management thread is woken and
  // waited for, and the packet engine stops last.
  EXPECT_LT(log.position("port interface closed"), log.position("management woken"));
  EXPECT_LT(log.position("management woken"), log.position("management ended"));
  EXPECT_LT(log.position("management ended"), log.position("engine stopped"));
  EXPECT_EQ(log.lines().back(), "engine stopped");
  // The daemonize hook belongs to the idle instance; a serving instance doesn't call it.
  EXPECT_EQ(daemonized, 0);
}

// Calls PreParam and PostParam directly, without threads, so the engine's calls can be compared
// exactly.
TEST_F(DaemonTest, PostParamSteps) {
  const struct {
    const char* what;
    const char* ptpPort;
    const char* standby;
    std::vector<std::string> afterStart;
    const char* ownClient;
  } cases[] = {
      {"bonded: the active engine", "255", "0", {"setActiveEngine 1"}, "enableOwnClient 1"},
      {"standby: paused, own client off", "2", "3", {"pause"}, "enableOwnClient 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeNtpEnv f;
    plainServer(f.params);
    f.params.set(1047, 0, 0, 0, c.ptpPort);
    f.params.set(1006, 0, 0, 0, c.standby);
    // Set in both cases, though only the bonded one passes it on: the standby case expects no
    // setActiveEngine.
    f.params.set(1058, 0, 0, 0, "1");
    // Port code 255 builds its record from bond0, so that interface needs a MAC.
    f.net.macs["bond0"] = {2, 0, 0, 0, 0, 3};
    NtpServiceState s;
    ASSERT_EQ(PreParam(s, f.env), 0);
    ASSERT_EQ(PostParam(s, f.env), 0);
    std::vector<std::string> expected = {"init 0 0", "start 1 0 1 0"};
    expected.insert(expected.end(), c.afterStart.begin(), c.afterStart.end());
    expected.insert(expected.end(), {"setResponseLimit 1000", "updateTemplate 0"});
    EXPECT_EQ(f.engine.take(), expected);
    EXPECT_EQ(f.client.take(), (std::vector<std::string>{"resetOwnClient", c.ownClient}));
  }
}

TEST_F(DaemonTest, BondedSecondInstanceIdles) {
  fake.params.set(1047, 0, 0, 0, "255");
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "detached");
    daemonized = 0;
    done = false;
    // Cleared for the second round; otherwise the wait below would accept the pointer to the first
    // round's state, which is gone.
    running = nullptr;
    start("/usr/local/bin/ntpsrv61", foreground);
    ASSERT_TRUE(kit::wait_until([this] { return running != nullptr; }, kWaitMs));
    // Gives the instance real time in which it could wrongly end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    running.load()->stopFlag = 1;
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(daemonized, foreground ? 0 : 1);  // the idle instance detaches once more
  }
  // Nothing but the bonding parameter is read; no FPGA, engine, socket or alarm is touched.
  for (const auto& read : fake.params.reads()) {
    EXPECT_EQ(std::get<0>(read), kParamPtpPort);
  }
  EXPECT_EQ(fake.fpga.requests.load(), 0);
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_TRUE(fake.alarms.events().empty());
  EXPECT_TRUE(log.lines().empty());
}

// The counts add up the bonding check and the start-up read. Five failed tries give 5; four
// failures, a success and the start-up read give 6; a first-try success and the start-up read give
// 2.
TEST_F(DaemonTest, StartUpRefusals) {
  const struct {
    const char* what;
    int failing;
    int failTimes;  // -1: always
    int status;
    const char* stderrText;
    int bondingReads;
  } cases[] = {
      {"bonding unreadable", kParamPtpPort, -1, 1,
       "Error getting bonding mode from IState!NTP: Can't get bonding parameter, abort\n", 5},
      {"bonding read on the fifth try, then an unknown service", kParamPtpPort, 4, 1,
       "NTP: Can't initialize pre-parameters, abort\n", 6},
      {"a failed start-up read", kParamLoadThreshold, -1, 1, "NTP: Can't initialize pre-parameters, abort\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeNtpEnv f;
    plainServer(f.params);
    if (c.failTimes < 0) {
      f.params.fail(c.failing);
    } else {
      f.params.failTimes(c.failing, c.failTimes);
      // An unknown service makes the start-up fail once the bonding read has succeeded.
      f.params.set(kParamPacketService, 0, 0, 0, "7");
    }
    NtpEnv d{f.params, f.alarms, engine, f.client, probe, f.fpga, f.net, f.ticks, f.wall};
    // Points to a local of this loop pass, which is valid because finish() joins the daemon thread
    // before the pass ends.
    env.deps = &d;
    done = false;
    ::testing::internal::CaptureStderr();
    start("ntpsrv6");
    EXPECT_EQ(finish(), c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(f.params.readsOf(kParamPtpPort), c.bondingReads);
    // Each refusal comes before PostParam, so the engine must not have been called at all.
    EXPECT_TRUE(engine.calls().empty());
  }
}

TEST_F(DaemonTest, FailedPostParamStopsTheEngineAndExitsZero) {
  engine.setResult("start", -1);
  ::testing::internal::CaptureStderr();
  start("ntpsrv6");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "NTP: Can't initialize post parameters, abort\n");
  // The one-second task may read the load once while the daemon ends (a slow machine).
  std::vector<std::string> calls = engine.calls();
  std::erase(calls, "getResponseCount");
  // The first stop comes from PostParam's failure path, the second from the normal shutdown.
  EXPECT_EQ(calls, (std::vector<std::string>{"init 0 0", "start 1 0 1 0", "stop", "stop"}));
  // Proves that the line was logged and is not the last: a missing line would give a position
  // equal to the size.
  EXPECT_LT(log.position("management ended"), log.lines().size() - 1);
  EXPECT_EQ(log.lines().back(), "engine stopped");
}

TEST(TimerThread, RunsTheOneSecondTaskOnceASecondOfTicksOnceStarted) {
  plat::VirtualClock clock(true);
  plat::ScopedClock scoped(clock);
  testing::FakeNtpEnv f;
  NtpServiceState s;
  s.ntpMode = kNtpModeClient;  // no load alarms; each task counts one locked second
  // Takes the mutex because the timer thread changes the counter while holding it.
  const auto seconds = [&s] {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lockSeconds;
  };
  f.ticks.now = 1000;
  const std::int64_t begun = clock.now_ns();
  std::thread timer([&] { timerThread(s, f.env); });
  // Each pass sleeps on the clock, and the sleep moves the clock on: once a second of passes has
  // gone by, the first pass has taken its starting tick count and, not started, none ran the task.
  EXPECT_TRUE(kit::wait_until([&] { return clock.now_ns() - begun >= 1000000000; }, kWaitMs));
  EXPECT_EQ(seconds(), 0u);
  s.started = 1;
  // Exactly 100 ticks after the starting 1000, which is a full second here, so the task runs once.
  f.ticks.now = 1100;
  ASSERT_TRUE(kit::wait_until([&] { return seconds() == 1; }, kWaitMs));
  // 99 ticks after 1100; the count has to stay at 1.
  f.ticks.now = 1199;  // less than a second of ticks
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seconds(), 1u);
  // 100 ticks after 1100, measured from the last run and not from the pass that was skipped.
  f.ticks.now = 1200;
  ASSERT_TRUE(kit::wait_until([&] { return seconds() == 2; }, kWaitMs));
  f.ticks.now = 5;  // the counter went backwards
  ASSERT_TRUE(kit::wait_until([&] { return seconds() == 3; }, kWaitMs));
  s.stopFlag = 1;
  timer.join();
  // The interface is closed once, as the thread ends, and the probe sees no other call.
  EXPECT_EQ(f.probe.take(), std::vector<std::string>{"portItfClose"});
}

}  // namespace
}  // namespace ntp
