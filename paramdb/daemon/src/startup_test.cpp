/*
 * Runs run_startup against a recording command runner, a model FPGA and fake port services, then
 * checks step order, elapsed time, rows, logs and the returned status. The hooks and the fake
 * services append to one shared vector, which makes their relative order comparable. The fakes are
 * plain functions, so they reach that vector and the ToD state through file-level variables that
 * SetUp prepares for each test. Separate tests cover option parsing and a real fork through
 * daemonize.
 */
#include "paramdb/startup.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kit/card_root.h"
#include "paramdb/peer_sync_steps.h"
#include "paramdb/testing/supervision_fixture.h"
#include "platform/cmd.h"
#include "platform/daemonize.h"

namespace {

using namespace paramdb;
using sup_test::rec;
namespace fpga = plat::fpga;

int tod_running = 0;
int tod_state() { return tod_running; }
// Valid only between SetUp and TearDown; the fakes dereference it without a null check.
std::vector<std::string>* order = nullptr;
int port_service(int port) {
  order->push_back("port " + std::to_string(port));
  return 0;
}
void synce_restart() { order->push_back("synce"); }

class StartupTest : public sup_test::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    // Installed before a test body runs, so that start-up's commands are recorded by runner_.
    // TearDown removes it because runner_ is destroyed together with the fixture.
    plat::set_runner(&runner_);
    order_.clear();
    order = &order_;
    tod_running = 0;
    env_.ports.is_tod_daemon_running = tod_state;
    env_.ports.start_port_service = port_service;
    env_.ports.start_synce_restart_thread = synce_restart;
  }
  void TearDown() override {
    plat::set_runner(nullptr);
    order = nullptr;
    SupervisionTest::TearDown();
  }
  // Sets startup_loading to 1 so that init_config can observe it still set and a test can see it
  // cleared afterwards. The default server status of -1 lets start-up run to its end.
  StartupHooks hooks(int server_status = -1) {
    StartupHooks h;
    db_.state.startup_loading = 1;
    h.init_config = [this] {
      order_.push_back("init_config");
      EXPECT_EQ(db_.state.startup_loading.load(), 1);
    };
    h.start_server = [this, server_status] {
      order_.push_back("start_server");
      return server_status;
    };
    return h;
  }
  plat::RecordingRunner runner_;
  std::vector<std::string> order_;
};

TEST_F(StartupTest, OrderFromPowerUpToReady) {
  model_->set_status_word(fpga::kStatusSlotIoc2 | fpga::kStatusActive);
  // The extra service succeeds on its first run here, so no retry second is added to the expected
  // total.
  const std::int64_t start = plat::mono_ms();
  EXPECT_EQ(run_startup(db_, env_, hooks()), -1);
  // LED test 6 s, 1 s before the load, 3 s after the port services.
  EXPECT_EQ(plat::mono_ms() - start, 10000);
  DaemonState& st = db_.state;
  EXPECT_EQ(st.own_slot.load(), 1);
  EXPECT_EQ(st.peer_slot.load(), 0);
  EXPECT_TRUE(st.card_active.load());
  EXPECT_EQ(st.startup_loading.load(), 0);
  // All LEDs are dark when the test pattern ends; the 3 shows that card_active had been read
  // before the self-test finished.
  EXPECT_EQ(model_->led(fpga::kLed15), 3);
  EXPECT_EQ(order_, (std::vector<std::string>{"init_config", "start_server", "port 0", "port 1", "synce"}));
  EXPECT_EQ(runner_.lines(),
            (std::vector<std::string>{"ifconfig eth2 up", "ifconfig eth3 up", "sysctl -p /etc/sysctl.conf",
                                      "service start extra", "rm -f " + plat::card_path("/etc/nologin")}));
  const auto alarms = rec().of("alarm");
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].a, 76);
  EXPECT_EQ(alarms[1].a, 46);
  EXPECT_EQ(alarms[0].b, 0);
  EXPECT_EQ(alarms[1].b, 0);
  EXPECT_TRUE(logged("paramd: ready"));
}

// The first run is not a retry. With two failures, runs one and two fail and the third succeeds,
// so the log says retry 2. With six, the first run and all five retries fail, and the failure is
// logged too.
TEST_F(StartupTest, ExtraServiceRetries) {
  struct Case {
    int failures;
    std::size_t runs;
    const char* retry_log;  // nullptr: none
    bool failed_log;
  };
  const Case cases[] = {
      {0, 1, nullptr, false},
      {2, 3, "Starting extra service retry 2", false},
      {6, 6, "Starting extra service retry 5", true},
  };
  for (const Case& c : cases) {
    runner_.clear();
    // Exit status 3 is given for the first c.failures runs; the message checked below must show
    // that number.
    runner_.on({"service", "start", "extra"}, 3, {}, {}, c.failures);
    log_.clear();
    EXPECT_EQ(run_startup(db_, env_, hooks()), -1);
    std::size_t runs = 0;
    for (const auto& l : runner_.lines()) {
      runs += l == "service start extra" ? 1 : 0;
    }
    EXPECT_EQ(runs, c.runs) << c.failures;
    if (c.retry_log != nullptr) {
      EXPECT_TRUE(logged(c.retry_log)) << c.failures;
    }
    // The log gives the service script's exit status, not the raw wait status (768).
    EXPECT_EQ(logged("Starting extra service failed (3)"), c.failed_log) << c.failures;
    // Start-up reaches ready even when the service never started.
    EXPECT_TRUE(logged("paramd: ready"));
  }
}

TEST_F(StartupTest, CurrentTimescale) {
  struct Case {
    std::uint8_t chosen;
    int tod;
    std::uint8_t current;
    std::size_t asked;  // clk_auto_timescale calls
  };
  // The second case is automatic mode with the ToD daemon running: the row keeps its 7 and
  // clk_auto_timescale is called once. The other cases write the row directly and make no call.
  const Case cases[] = {{0, 0, 1, 0}, {0, 1, 7, 1}, {1, 1, 1, 0}, {2, 0, 0, 0}};
  for (const Case& c : cases) {
    // Cleared per case so that the call count below belongs to this run alone.
    rec().clear();
    set_row<std::uint8_t>(1021, c.chosen, effective_card(db_));
    // No branch writes 7, so finding it afterwards proves that the row was left alone.
    set_row<std::uint8_t>(1060, 7);
    tod_running = c.tod;
    EXPECT_EQ(run_startup(db_, env_, hooks()), -1);
    EXPECT_EQ(row<std::uint8_t>(1060), c.current) << int(c.chosen) << c.tod;
    EXPECT_EQ(rec().count("clk_auto_timescale"), c.asked);
  }
}

TEST_F(StartupTest, LoopStateLedsAndTrailAtStart) {
  // Creates the flag file that turns the trail on for this run.
  std::ofstream(root_ + "/pst/deb_database_flag").put('\n');
  set_row<std::uint8_t>(2025, 1);
  EXPECT_EQ(run_startup(db_, env_, hooks()), -1);
  EXPECT_EQ(model_->led(fpga::kLed13), 1);
  EXPECT_EQ(model_->led(fpga::kLed13Second), 1);
  std::vector<std::string> trail;
  for (const auto& cspec : runner_.calls()) {
    // The runner also records the network and service commands; the output file picks out those
    // that went to the trail.
    if (cspec.stdout_file == plat::card_path("/pst/database_diff_log")) {
      trail.push_back(plat::command_text(cspec.argv));
    }
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"echo IOC1-Start", "cat " + plat::card_path("/active/os/build")}));
}

// A queue that cannot be opened ends the process with status 1, a thread that cannot be created
// with status 0; either way the start-up goes no further.
TEST_F(StartupTest, ServerThatCannotStartEndsTheProcessWithItsStatus) {
  for (int status : {1, 0}) {
    order_.clear();
    EXPECT_EQ(run_startup(db_, env_, hooks(status)), status);
    // The port services would have appended entries after this one, so it also proves that they
    // were not started.
    EXPECT_EQ(order_.back(), "start_server") << status;
    EXPECT_EQ(rec().count("alarm"), 0u);
  }
}

TEST_F(StartupTest, AbsentFpgaEndsTheProcessWithStatus1) {
  kit::TempCardRoot other;
  ASSERT_TRUE(other.ok());
  std::ofstream(other.path() + "/dev").put('x');  // no device folder can be made
  // Points start-up at the unusable root. The fixture's own root is put back at the end, before
  // TearDown runs.
  plat::set_card_root(other.path());
  EXPECT_EQ(run_startup(db_, env_, hooks()), 1);
  EXPECT_TRUE(logged("Failed to open fpga_pci device"));
  // Neither the load hook nor the server hook may run without the device.
  EXPECT_TRUE(order_.empty());
  plat::set_card_root(root_);
}

TEST(ParseOptions, Flags) {
  struct Case {
    std::vector<std::string> args;
    bool debug, foreground;
    std::string printed;
  };
  const Case cases[] = {
      {{"paramd"}, false, false, ""},
      {{"paramd", "-d"}, true, false, "Running in debug mode ... \n"},
      {{"paramd", "-f"}, false, true, "Running in foreground ... \n"},
      {{"paramd", "-df"}, true, true, "Running in debug mode ... \nRunning in foreground ... \n"},
      {{"paramd", "-x", "-f"}, false, true, "Running in foreground ... \n"},  // unknown options are ignored
  };
  for (const Case& c : cases) {
    // A new Database per case, because the option callback sets flags but does not clear them.
    paramdb::Database db;
    std::vector<char*> argv;
    // argv needs writable char pointers, so the strings are copied; the copy must stay alive and
    // unresized while argv points into it.
    std::vector<std::string> copy = c.args;
    for (auto& a : copy) {
      argv.push_back(a.data());
    }
    // The argument vector ends with a null pointer, as main's does, and the count passed below
    // leaves it out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const plat::DaemonMode o =
        plat::parse_daemon_options(paramd_daemon_spec(db), static_cast<int>(copy.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no complaint about -x
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.foreground, c.foreground);
    // The parser's own result and the flags set by the on_option callback are separate outputs and
    // must agree.
    EXPECT_EQ(db.state.debug_mode.load(), c.debug);
    EXPECT_EQ(db.state.foreground_mode.load(), c.foreground);
  }
}

// The forked process calls daemonize and becomes the parent that must exit with 0. The detached
// child can't be waited for from here, so it reports through the pipe.
TEST(Daemonize, ParentExitsZeroAndChildRunsDetached) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    close(fds[0]);
    // A mask other than 0 is set first, so that a 0 in the report can only come from daemonize.
    umask(022);
    if (plat::daemonize() != 0) {
      // _exit keeps the forked copy from running the test program's exit handlers.
      _exit(3);
    }
    char cwd[64] = {};
    // umask returns the previous mask, which is how the current one is read.
    const mode_t mask = umask(0);
    const int report[3] = {getsid(0) == getpid() ? 1 : 0,
                           getcwd(cwd, sizeof(cwd)) != nullptr && std::string(cwd) == "/", static_cast<int>(mask)};
    (void)!write(fds[1], report, sizeof(report));
    _exit(0);
  }
  // With this write end closed, a child that dies before reporting gives end of file, and the read
  // below fails the test where it would otherwise block.
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int report[3] = {-1, -1, -1};
  ASSERT_EQ(read(fds[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
  close(fds[0]);
  EXPECT_EQ(report[0], 1);  // a session of its own
  EXPECT_EQ(report[1], 1);  // in "/"
  EXPECT_EQ(report[2], 0);  // file-creation mask 0
}

}  // namespace
