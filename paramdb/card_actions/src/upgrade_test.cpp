// The upgrade thread with scripted tools: the exit-code table, the kernel-exception aborts, the
// guard's time-out (on the tool and during the copy), the copy's host-key pinning, password
// handling and digest check, scratch files that nothing planted can subvert, and the thread
// starts that fail.
#include "paramdb/upgrade.h"
#include "platform/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/program_wide.h"
#include "paramdb/callbacks.h"
#include "paramdb/card_actions.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/validators.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"

// The PTP, NTP and SyncE client libraries each export a packet pointer of the same name; a
// program that links several of them (as paramd does) has one name in two libraries, which the
// address sanitizer reports unless the two definitions differ in size.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=1"; }

namespace paramdb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Tq7#x!p";
// The trailing newline matters: the copy test compares the whole file with this text after the
// run, so a rewritten, added or dropped entry would show.
constexpr const char* kKnownHostsText =
    "10.0.250.20 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPinnedKeyOfTheManagementCard\n";
// SetUp derives both the delivered image and its digest from this text. A case that changes only
// one of the two therefore produces a mismatch.
constexpr const char* kImage = "new image bytes, version 4.2";
constexpr std::uint32_t kEth0Net10 = 0x0A00FA15;  // 10.0.250.21

// One card root for the whole program, removed after its last test: the libraries read it once.
const std::string& test_root() { return kit::program_wide<kit::ScopedCardRoot>().path(); }

std::string path_of(const char* card_path) { return plat::card_path(card_path); }

// Removing the old name first gives a new regular file: a link standing there is replaced instead
// of written through, and a leftover 0400 file cannot block the open. The stream closes before the
// chmod, which sets the exact mode whatever the umask took away at creation.
void write_file(const char* card_path, const std::string& text, mode_t mode = 0644) {
  std::string p = path_of(card_path);
  plat::make_dirs(fs::path(p).parent_path().string());
  ::unlink(p.c_str());
  { std::ofstream(p) << text; }
  ::chmod(p.c_str(), mode);
}

// A missing file reads as an empty string, just like an empty one, so tests that need to tell them
// apart ask exists() as well. Links are followed.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat looks at the name itself, so a dangling link still counts as present. An expected absence
// therefore means that not even a link was left behind.
bool exists(const char* card_path) {
  struct stat st {};
  return ::lstat(path_of(card_path).c_str(), &st) == 0;
}

// Gives the bare hex digest without a newline; callers append whatever tail their digest file
// should have.
std::string sha256_text(const std::string& data) {
  return plat::digest_hex(plat::Sha256::of(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

// Every logged line, kept for the checks.
class LogLines {
 public:
  LogLines() {
    // The sink holds a pointer to this object and may be called from the upgrade and guard threads
    // while the test thread looks lines up, hence the lock on both sides.
    plat::set_log_sink([this](int, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // Detaches the sink before the members go, so a later log line cannot reach a destroyed object.
  // Worker threads should be idle by then, which run_upgrade() waits for.
  ~LogLines() { plat::set_log_sink(nullptr); }
  // Matches a complete line, so a message with an extra prefix or a different status number does
  // not count.
  bool has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  // Searches inside the lines; this is the form needed to show that a text such as the password
  // appears nowhere in the log.
  bool any_contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A one-shot latch that a scripted tool waits on (bounded, real time).
class Latch {
 public:
  // The flag changes under the lock, so a waiter cannot test it, miss the notification and then
  // sleep on.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false if the latch is still closed after ms. The predicate covers both an open() that
  // came before the wait and spurious wake-ups. The limit runs on the real clock even while a
  // VirtualClock is installed, so a failing test ends instead of hanging.
  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs the real upgrade threads against a recording command runner, an FPGA model and files under
// the card root. Table tests call TearDown() and SetUp() for each row; this renews the runner,
// files, image and digest, but db_, copy_writes_ and the values seen by the callbacks carry over
// from row to row.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_root();
    for (const char* dir : {"/tmp", "/backup", "/control", "/.ssh"}) {
      fs::remove_all(path_of(dir));
      plat::make_dirs(path_of(dir), 0700);
    }
    // Slot 1 and the default eth0 value together lead to the host named in the known-hosts text.
    db_.state.own_slot = 1;
    db_.state.peer_slot = 0;
    // The value is static and outlives a test, so a case that changed it must not leak into the
    // next one.
    eth0() = kEth0Net10;
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    model_->reset();
    fpga_fd_ = plat::fpga::open_device();
    ASSERT_GE(fpga_fd_, 0);
    db_.state.fpga_fd = fpga_fd_;

    write_file(kBackupBuildFile, "os_4.1\n");
    write_file(kKnownHostsFile, kKnownHostsText, 0644);
    // Mode 0600 is required: with access for group or others the password is refused and the copy
    // never starts.
    write_file(kUpgradePasswordFile, std::string(kPassword) + "\n", 0600);
    image_ = kImage;
    digest_ = sha256_text(kImage) + "  upgrade.bz2\n";
    // A new runner forgets the scripts and recorded calls of the previous row, so calls_of()
    // counts one run only. TearDown() has already unregistered the old one before it is destroyed
    // here.
    runner_ = std::make_unique<plat::RecordingRunner>();
    plat::set_runner(runner_.get());
  }

  void TearDown() override {
    // This wait comes first because running upgrade threads still use the runner, the clock and
    // the FPGA descriptor that the next lines take away.
    EXPECT_TRUE(db_.workers.wait_idle(15000));
    plat::set_runner(nullptr);
    plat::set_clock(nullptr);
    db_.workers.set_starter({});
    plat::fpga::close_device(fpga_fd_);
  }

  // A static reached through a function lets lambdas without captures, in db_ and in the case
  // tables, read or change it. The database asks at call time, so a new value takes effect without
  // rebuilding db_.
  static std::uint32_t& eth0() {
    static std::uint32_t v = kEth0Net10;
    return v;
  }
  Database db_{DatabaseEnv{[] { return eth0(); }}};

  // The copy as scp would do it: writes the fetched file and digest into the paths the script
  // names (through any link that stands there, as a plain open does), and keeps what it saw.
  void script_copy(int exit_code = 0, std::function<void()> also = {}) {
    // The callback runs during the upgrade, outside the test thread, so what it records goes under
    // seen_mutex_. It captures also by value because the caller's function object may be gone by
    // then.
    runner_->on({"expect"}, exit_code, {}, [this, also](const plat::CommandSpec& cspec) {
      {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        // The third argument is the script's path. Text and mode must be taken now, since the
        // script file is removed by the end of the run.
        if (cspec.argv.size() == 3) {
          script_text_ = read_file(cspec.argv[2]);
          struct stat st {};
          script_mode_ = ::lstat(cspec.argv[2].c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
        }
        copy_env_ = cspec.env;
        fpga_word_during_ = model_->upgrade_word();
      }
      // Opening with trunc keeps an existing file and only replaces its content, so the file
      // created by the run stays the same file. FileReplacedDuringTheCopyIsNotInstalled breaks
      // exactly this.
      if (copy_writes_) {
        std::ofstream(path_of(kUpgradeFile), std::ios::trunc) << image_;
        std::ofstream(path_of(kUpgradeDigestFile), std::ios::trunc) << digest_;
      }
      // Runs after the files are written and without the lock, so the hook can alter them or block
      // on a latch.
      if (also) {
        also();
      }
    });
  }

  // The upgrade tool: records the status and the file it was given, then exits with code.
  void script_tool(int exit_code, std::function<void()> also = {}) {
    runner_->on({"upgrade"}, exit_code, {}, [this, also](const plat::CommandSpec& cspec) {
      {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        status_during_tool_ = db_.state.upgrade_status.load();
        // An unexpected argument count leaves the text empty, which then fails the comparison with
        // kImage.
        tool_file_text_ = cspec.argv.size() == 2 ? read_file(cspec.argv[1]) : "";
      }
      if (also) {
        also();
      }
    });
  }

  // Answers 1 as the current image; the tests that expect "set next 1" in the next-boot script
  // rely on it.
  void script_current_image() { runner_->on({"getcurr"}, 0, "1\n"); }

  // Starts the upgrade as a SET does and waits for its threads to end.
  int run_upgrade() {
    // The result tells only whether the upgrade thread started; the outcome of the run is in
    // upgrade_status. After the wait the recorded fields can be read without the lock.
    int r = istate_act_upgrade(db_, 0, 0, 0, nullptr);
    EXPECT_TRUE(db_.workers.wait_idle(15000));
    return r;
  }

  // Compares argv[0] exactly, so "pkill -9 upgrade" is not counted as a call of "upgrade".
  int calls_of(const std::string& program) const {
    auto calls = runner_->calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const plat::CommandSpec& c) {
      return !c.argv.empty() && c.argv[0] == program;
    }));
  }

  std::unique_ptr<plat::RecordingRunner> runner_;
  plat::fpga::Model* model_ = nullptr;
  int fpga_fd_ = -1;
  // What the fake copy delivers, read when the copy runs, so a test may change it up to that
  // moment.
  std::string image_;
  std::string digest_;
  // SetUp() does not set this back to true, so a table row that clears it affects the rows after
  // it.
  bool copy_writes_ = true;

  // Guards the fields below while callbacks write them; tests read them once the workers are idle.
  std::mutex seen_mutex_;
  std::string script_text_;
  // Stays 0 when the script file could not be examined.
  unsigned script_mode_ = 0;
  std::vector<std::pair<std::string, std::string>> copy_env_;
  std::uint32_t fpga_word_during_ = 0;
  int status_during_tool_ = -1;
  std::string tool_file_text_;
};

// ---- the outcome of the tool ----

struct ToolCase {
  const char* name;
  int exit_code;  // -1: killed by a signal
  int status;
  bool backup_build_kept;
  const char* next_boot;  // "" when untouched
  const char* failure_log;
};

TEST_F(UpgradeTest, ToolExitCodesGiveTheirStatusAndImageConsequences) {
  // Exit 8 has a status of its own, while 1, 11, 12 and a kill share kUpgradeToolFailed. Of these
  // only 12 also removes the backup build file. Each failure writes the next-boot script; success
  // leaves it absent.
  const ToolCase cases[] = {
      {"done", 0, kUpgradeDone, true, "", nullptr},
      {"exit 8", 8, kUpgradeToolStatus8, true, "set next 1\n", "Upgrade failed with status 8"},
      {"exit 1", 1, kUpgradeToolFailed, true, "set next 1\n", "Upgrade failed with status 1"},
      {"exit 11", 11, kUpgradeToolFailed, true, "set next 1\n", "Upgrade failed with status 11"},
      {"exit 12", 12, kUpgradeToolFailed, false, "set next 1\n", "Upgrade failed with status 12"},
      {"killed", -1, kUpgradeToolFailed, true, "set next 1\n", "Upgrade failed with status -1"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp() once, so tearing down first keeps the calls paired;
    // its own final TearDown() closes the last row.
    TearDown();
    SetUp();
    LogLines log;
    script_copy();
    script_tool(c.exit_code);
    script_current_image();

    EXPECT_EQ(run_upgrade(), 0);
    EXPECT_EQ(db_.state.upgrade_status.load(), c.status);
    EXPECT_EQ(status_during_tool_, kUpgradeInstalling);
    EXPECT_EQ(tool_file_text_, kImage);  // the tool ran on the fetched file
    EXPECT_EQ(exists(kBackupBuildFile), c.backup_build_kept);
    // Folds a missing script into "", the table's mark for untouched.
    EXPECT_EQ(exists(kNextBootScript) ? read_file(path_of(kNextBootScript)) : "", c.next_boot);
    EXPECT_FALSE(exists(kUpgradeFile));
    EXPECT_FALSE(exists(kUpgradeDigestFile));
    EXPECT_FALSE(exists(kUpgradeScriptFile));
    EXPECT_TRUE(log.has("Upgrade IOC complete, status= " + std::to_string(c.status)));
    if (c.failure_log != nullptr) {
      EXPECT_TRUE(log.has(c.failure_log));
    }
    auto calls = runner_->calls();
    auto tool = std::find_if(calls.begin(), calls.end(), [](const auto& s) { return s.argv[0] == "upgrade"; });
    ASSERT_NE(tool, calls.end());
    EXPECT_EQ(tool->argv, (std::vector<std::string>{"upgrade", path_of(kUpgradeFile)}));
    EXPECT_TRUE(tool->discard_output);
  }
}

TEST_F(UpgradeTest, StatusIsReadAsDecimalTextThroughTheRow) {
  // Without this binding the rows would answer -2 (not supported) instead of running the upgrade
  // functions.
  ASSERT_EQ(register_upgrade_actions(db_), 0);
  const ParamDescriptor* row = find_param(1055);
  ASSERT_NE(row, nullptr);
  char out[kParamGetterOutSize] = {};
  EXPECT_EQ(run_param_getter(db_, *row, 0, 0, 0, out), 0);
  EXPECT_STREQ(out, "0");
  // The getter prints the stored number: kUpgradeToolStatus8 reads as "4". Passing 1 as the first
  // index gives the same status field.
  db_.state.upgrade_status = kUpgradeToolStatus8;
  EXPECT_EQ(run_param_getter(db_, *row, 1, 0, 0, out), 0);
  EXPECT_STREQ(out, "4");
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1054))), &istate_act_upgrade);
}

// ---- kernel exceptions ----

TEST_F(UpgradeTest, KernelExceptionAlreadyLoggedAbortsBeforeAnyCopy) {
  LogLines log;
  runner_->on({"dmesg"}, 0, "[  12.3] Oops: Exception in kernel mode, sig: 5 [#1]\n");
  script_copy();
  script_tool(0);
  // 0x20 is above the cap of 7 that a run applies, so a word left capped by the abort would show.
  model_->set_upgrade_word(0x20);

  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeAborted);
  EXPECT_TRUE(log.has("Kernel exception occurred"));
  EXPECT_EQ(calls_of("expect"), 0);
  EXPECT_EQ(calls_of("upgrade"), 0);
  EXPECT_EQ(model_->upgrade_word(), 0x20u);
  EXPECT_TRUE(exists(kBackupBuildFile));
}

TEST_F(UpgradeTest, KernelExceptionAfterTheToolAbortsAndMarksTheBackupEmpty) {
  // The last argument limits this answer to one use: the check before the start sees a clean log
  // and the later one gets the exception. The run then ends aborted although the tool itself
  // exited with 0.
  runner_->on({"dmesg"}, 0, "", {}, 1);  // clean before the start
  runner_->on({"dmesg"}, 0, "Exception in kernel mode\n");
  script_copy();
  script_tool(0);
  script_current_image();

  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeAborted);
  EXPECT_FALSE(exists(kBackupBuildFile));
  EXPECT_EQ(read_file(path_of(kNextBootScript)), "set next 1\n");
}

// ---- the guard ----

TEST_F(UpgradeTest, ToolStillRunningAtTheTimeOutIsKilledAndTheRunAborted) {
  plat::VirtualClock clock(false);
  plat::ScopedClock use_clock(clock);
  LogLines log;
  // The callbacks hold these latches by reference, so the test must see the workers idle before it
  // returns.
  Latch tool_running;
  Latch killed;
  script_copy();
  // Reports that it is running, then stays until the guard's pkill opens the other latch, and ends
  // with -1 like a killed process.
  script_tool(-1, [&] {
    tool_running.open();
    killed.wait();
  });
  runner_->on({"pkill", "-9", "upgrade"}, 0, {}, [&](const plat::CommandSpec&) { killed.open(); });
  script_current_image();

  // run_upgrade() would not do here: it waits for the threads, and the tool ends only after this
  // thread has moved the clock.
  ASSERT_EQ(istate_act_upgrade(db_, 0, 0, 0, nullptr), 0);
  // The clock may move only once the tool runs; earlier, the time-out would fall into the copy,
  // which is the next test's case.
  ASSERT_TRUE(tool_running.wait());
  // One millisecond short of the limit must not fire, and the single one added below must, which
  // pins the limit to exactly kUpgradeGuardMs.
  clock.advance_ms(kUpgradeGuardMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several looks of the guard
  EXPECT_FALSE(killed.is_open());
  clock.advance_ms(1);
  ASSERT_TRUE(db_.workers.wait_idle(15000));

  EXPECT_TRUE(killed.is_open());
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeAborted);
  EXPECT_TRUE(log.has("Upgrade IOC timeout occurred"));
  // Unlike a time-out during the copy, the tool had already begun, so the backup image no longer
  // counts as good.
  EXPECT_FALSE(exists(kBackupBuildFile));
  EXPECT_EQ(read_file(path_of(kNextBootScript)), "set next 1\n");
  EXPECT_FALSE(exists(kUpgradeFile));
}

TEST_F(UpgradeTest, TimeOutDuringTheCopySkipsTheInstall) {
  plat::VirtualClock clock(false);
  plat::ScopedClock use_clock(clock);
  Latch killed;
  script_copy(0, [&] {
    clock.advance_ms(kUpgradeGuardMs);
    EXPECT_TRUE(killed.wait());  // the guard fired while the copy was still under way
  });
  // The tool would succeed if called, so the zero count below shows that the install was skipped,
  // not that it failed.
  script_tool(0);
  runner_->on({"pkill", "-9", "upgrade"}, 0, {}, [&](const plat::CommandSpec&) { killed.open(); });

  ASSERT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeAborted);
  EXPECT_EQ(calls_of("upgrade"), 0);
  EXPECT_FALSE(exists(kUpgradeFile));
  EXPECT_TRUE(exists(kBackupBuildFile));  // nothing was installed, nothing to undo
}

// ---- the copy ----

TEST_F(UpgradeTest, CopyPinsTheHostKeyAndKeepsThePasswordOutOfFilesArgumentsAndLogs) {
  LogLines log;
  // Debug mode is on so that the password check below also covers what is logged in that mode.
  db_.state.debug_mode = true;
  script_copy();
  script_tool(0);

  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeDone);

  const std::string remote = "ccom_user@10.0.250.20:";
  // Strict checking makes ssh refuse an unknown or changed key instead of asking, which is why the
  // script must hold no answer to the "continue connecting" question.
  EXPECT_NE(script_text_.find("StrictHostKeyChecking=yes"), std::string::npos);
  EXPECT_NE(script_text_.find("UserKnownHostsFile=" + path_of(kKnownHostsFile)), std::string::npos);
  EXPECT_NE(script_text_.find("fetch " + remote + "/tmp/upgrade.bz2 " + path_of(kUpgradeFile) + "\n"),
            std::string::npos);
  EXPECT_NE(script_text_.find("fetch " + remote + "/tmp/upgrade.bz2.sha256 " + path_of(kUpgradeDigestFile) + "\n"),
            std::string::npos);
  EXPECT_NE(script_text_.find("-exact {ccom_user@10.0.250.20's password: }"), std::string::npos);
  EXPECT_EQ(script_text_.find("continue connecting"), std::string::npos);
  EXPECT_EQ(script_text_.find(kPassword), std::string::npos);
  EXPECT_EQ(script_mode_, 0600u);
  // The environment is the one way the password reaches the copy, and no other variable is set
  // along with it.
  EXPECT_EQ(copy_env_, (std::vector<std::pair<std::string, std::string>>{{kUpgradePasswordEnv, kPassword}}));
  for (const plat::CommandSpec& c : runner_->calls()) {
    for (const std::string& a : c.argv) {
      EXPECT_EQ(a.find(kPassword), std::string::npos) << plat::command_text(c.argv);
    }
  }
  EXPECT_FALSE(log.any_contains(kPassword));
  EXPECT_EQ(read_file(path_of(kKnownHostsFile)), kKnownHostsText);  // the pinned key stays
  EXPECT_FALSE(exists(kUpgradeScriptFile));
}

struct FetchCase {
  const char* name;
  std::function<void()> setup;
  int copy_exit;
  // False where the address or the password is missing: expect must then not be started at all.
  bool copy_runs;
  const char* log_line;  // nullptr: none in particular
};

TEST_F(UpgradeTest, FailedOrUncheckedCopyInstallsNothing) {
  const std::string stale = "stale image planted earlier";
  // Each row ends in the same status and must leave no scratch file, whether the copy fails, never
  // starts or delivers something that does not match. In the cut-short row the digest still
  // belongs to the full image. The row that clears copy_writes_ stands last because SetUp() does
  // not restore it.
  const FetchCase cases[] = {
      {"copy fails over a stale file", [&] { write_file(kUpgradeFile, stale); }, 1, true, nullptr},
      {"eth0 in another network", [] { eth0() = 0x0B000001; }, 0, false, nullptr},
      {"eth0 without address, stale file",
       [&] {
         eth0() = 0;
         write_file(kUpgradeFile, stale);
       },
       0, false, nullptr},
      {"no password file", [] { ::unlink(path_of(kUpgradePasswordFile).c_str()); }, 0, false,
       "Upgrade copy password not available"},
      {"password readable by others", [] { ::chmod(path_of(kUpgradePasswordFile).c_str(), 0644); }, 0, false,
       "Upgrade copy password not available"},
      {"digest of another image", [this] { digest_ = sha256_text("another image") + "\n"; }, 0, true,
       "Upgrade file does not match its digest"},
      {"image cut short in the copy", [this] { image_ = "new image"; }, 0, true,
       "Upgrade file does not match its digest"},
      {"digest file without a digest", [this] { digest_ = "no such file\n"; }, 0, true,
       "Upgrade file does not match its digest"},
      {"copy writes nothing", [this] { copy_writes_ = false; }, 0, true, "Upgrade file does not match its digest"},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    LogLines log;
    // Must follow SetUp(), which would otherwise overwrite the files, digest or eth0 value this
    // row prepares.
    c.setup();
    script_copy(c.copy_exit);
    script_tool(0);
    db_.state.debug_mode = true;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_upgrade(), 0);
    // Taken only after run_upgrade() has waited for the threads, so their output is complete.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeNoFile);
    EXPECT_TRUE(log.has("Upgrade file not found after sftp complete"));
    // Debug mode shows the missing file on standard output too.
    EXPECT_NE(printed.find("Upgrade file not found after sftp complete\n"), std::string::npos) << printed;
    if (c.log_line != nullptr) {
      EXPECT_TRUE(log.has(c.log_line));
    }
    EXPECT_EQ(calls_of("expect"), c.copy_runs ? 1 : 0);
    EXPECT_EQ(calls_of("upgrade"), 0);
    EXPECT_FALSE(exists(kUpgradeFile));
    EXPECT_FALSE(exists(kUpgradeDigestFile));
    EXPECT_FALSE(exists(kUpgradeScriptFile));
    EXPECT_TRUE(exists(kBackupBuildFile));
    EXPECT_FALSE(exists(kNextBootScript));
  }
}

TEST_F(UpgradeTest, FileReplacedDuringTheCopyIsNotInstalled) {
  // The name no longer leads to the file this run created: whatever stands there now is refused.
  script_copy(0, [] {
    std::string p = path_of(kUpgradeFile);
    // The same bytes go back under the name, so the digest still matches and only the changed
    // identity of the file can lead to the refusal.
    std::string text = read_file(p);
    ::unlink(p.c_str());
    std::ofstream(p) << text;
  });
  script_tool(0);

  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeNoFile);
  EXPECT_EQ(calls_of("upgrade"), 0);
}

TEST_F(UpgradeTest, LinksPlantedUnderTheScratchNamesAreNeverFollowed) {
  write_file("/victim/shadow", "root:secret\n");
  for (const char* name : {kUpgradeFile, kUpgradeDigestFile, kUpgradeScriptFile}) {
    // The fake copy opens its targets through links. Had the run left these in place, the image or
    // digest would land in the victim file, which the last check would show.
    ASSERT_EQ(::symlink(path_of("/victim/shadow").c_str(), path_of(name).c_str()), 0);
  }
  script_copy();
  script_tool(0);

  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeDone);
  EXPECT_EQ(tool_file_text_, kImage);
  EXPECT_EQ(read_file(path_of("/victim/shadow")), "root:secret\n");
}

struct PasswordCase {
  const char* name;
  std::string content;
  mode_t mode;
  // Holds nullopt when the file must be refused, as distinct from an accepted text.
  std::optional<std::string> expected;
};

TEST_F(UpgradeTest, PasswordFileMustBeTheOwnersAloneAndHoldOnePrintableLine) {
  // One line ending, with or without a carriage return, is stripped; 64 characters pass and 65 do
  // not. Owner-only modes 0600 and 0400 pass, while a single bit for group or others refuses the
  // file. The control-character literal is split because "\x01cd" would be read as one long hex
  // escape.
  const PasswordCase cases[] = {
      {"line", "Tq7#x!p\n", 0600, "Tq7#x!p"},
      {"no newline", "Tq7#x!p", 0600, "Tq7#x!p"},
      {"carriage return", "Tq7#x!p\r\n", 0600, "Tq7#x!p"},
      {"read only", "abc\n", 0400, "abc"},
      {"group may read", "Tq7#x!p\n", 0640, std::nullopt},
      {"others may write", "Tq7#x!p\n", 0602, std::nullopt},
      {"empty", "", 0600, std::nullopt},
      {"empty line", "\n", 0600, std::nullopt},
      {"control character",
       "ab\x01"
       "cd\n",
       0600, std::nullopt},
      {"64 characters", std::string(64, 'k') + "\n", 0600, std::string(64, 'k')},
      {"65 characters", std::string(65, 'k') + "\n", 0600, std::nullopt},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kUpgradePasswordFile, c.content, c.mode);
    EXPECT_EQ(read_upgrade_copy_password(), c.expected);
  }
  std::string p = path_of(kUpgradePasswordFile);
  // The link's target has a mode and content that would pass by themselves, so the refusal comes
  // from the link alone.
  write_file("/.ssh/elsewhere", "Tq7#x!p\n", 0600);
  ::unlink(p.c_str());
  ASSERT_EQ(::symlink(path_of("/.ssh/elsewhere").c_str(), p.c_str()), 0);
  EXPECT_EQ(read_upgrade_copy_password(), std::nullopt);
}

struct AddressCase {
  std::uint32_t eth0;
  std::uint8_t own_slot;
  std::optional<std::string> expected;
};

TEST_F(UpgradeTest, ManagementCardAddressFollowsEth0FamilyAndSlot) {
  // The last octet follows the slot: slot 0 gives 10 and slot 1 gives 20, while eth0 itself ends
  // in 0x0B (11) or 0x15 (21). The leading octets come out as in eth0 for the three accepted
  // networks; a first octet of 0x0B or a zero value gives no address.
  const AddressCase cases[] = {
      {0x0A00FA0B, 0, "10.0.250.10"},    {0x0A00FA15, 1, "10.0.250.20"}, {0xAC10FA0B, 0, "172.16.250.10"},
      {0xC0A8FA15, 1, "192.168.250.20"}, {0x0B000001, 0, std::nullopt},  {0, 1, std::nullopt},
  };
  for (const AddressCase& c : cases) {
    eth0() = c.eth0;
    db_.state.own_slot = c.own_slot;
    EXPECT_EQ(imc_upgrade_address(db_), c.expected) << std::hex << c.eth0;
  }
}

// ---- the FPGA word ----

struct WordCase {
  std::uint32_t before;
  std::uint32_t during;
  int copy_exit;
};

TEST_F(UpgradeTest, FpgaWordLowBitsAreCappedAtSevenForTheRunAndRestored) {
  // The low bits are capped, not masked: 0x20 becomes 7, where a mask with 7 would give 0, and
  // 0x05 stays 5. Higher bits survive, as 0x0000FF3F becomes 0x0000FF07.
  const WordCase cases[] = {
      {0x05, 0x05, 0}, {0x07, 0x07, 0}, {0xAB000020, 0xAB000007, 0}, {0x0000FF3F, 0x0000FF07, 0},
      {0x20, 0x07, 1},  // restored on the path without a file too
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.before);
    TearDown();
    SetUp();
    // Set after SetUp(), which resets the model and would wipe the word.
    model_->set_upgrade_word(c.before);
    script_copy(c.copy_exit);
    script_tool(0);
    EXPECT_EQ(run_upgrade(), 0);
    // Sampled by the fake copy, so the cap must already be in place before the fetch, not just
    // around the tool.
    EXPECT_EQ(fpga_word_during_, c.during);
    EXPECT_EQ(model_->upgrade_word(), c.before);
  }
}

// ---- threads that cannot start ----

TEST_F(UpgradeTest, UpgradeThreadThatCannotStartLeavesTheStatusAborted) {
  LogLines log;
  // Refuses every thread without running its function, so the failure has to be reported by the
  // action itself.
  db_.workers.set_starter([](const std::string&, std::function<void()>) { return false; });
  EXPECT_EQ(istate_act_upgrade(db_, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeAborted);  // not 1: SETs are served again
  EXPECT_TRUE(log.has("Unable to create upgrade thread"));
  // Not even the dmesg check ran.
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(UpgradeTest, GuardThatCannotStartAbortsBeforeTheCopy) {
  LogLines log;
  db_.workers.set_starter([](const std::string& name, std::function<void()> fn) {
    // Only the guard's thread is refused; the others are started for real, so the upgrade thread
    // runs and meets the failure.
    return name != "upg_timeout" && plat::start_thread(name, 0, std::move(fn), true);
  });
  script_copy();
  script_tool(0);
  // Still 0, because the upgrade thread did start; the guard's failure shows only in the status
  // and the log.
  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(db_.state.upgrade_status.load(), kUpgradeAborted);
  EXPECT_TRUE(log.has("Timeout thread creation failed"));
  EXPECT_EQ(calls_of("expect"), 0);
  EXPECT_EQ(calls_of("upgrade"), 0);
}

}  // namespace
}  // namespace paramdb
