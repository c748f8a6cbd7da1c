#include "paramdb/upgrade.h"
#include "platform/sha256.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "paramdb/callbacks.h"
#include "paramdb/card_actions.h"
#include "paramdb/daemon_state.h"
#include "paramdb/detail/internal.h"
#include "paramdb/validators.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

constexpr const char* kKernelException = "Exception in kernel mode";
constexpr std::uint32_t kUpgradeWordMask = 0x3F;
constexpr std::uint32_t kUpgradeWordCeiling = 7;
constexpr std::size_t kPasswordMax = 64;
// How often the guard looks at the card clock (real time).
constexpr int kGuardPollMs = 200;

void log_line(const char* text) { plat::log_msg(plat::kLogLocal4Debug, "%s", text); }

void wipe(std::string& s) {
  if (!s.empty()) {
    explicit_bzero(s.data(), s.size());
  }
  s.clear();
}

void remove_card_file(const char* card_path) { ::unlink(plat::card_path(card_path).c_str()); }

// A file for this run only: whatever stands under the name is removed first, and the file is
// then created exclusively and never through a link, so nothing planted there is written to.
plat::UniqueFd create_fresh(const std::string& path) {
  ::unlink(path.c_str());
  return plat::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether path still names the regular file behind fd.
bool names_same_file(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && S_ISREG(by_path.st_mode) &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Each step of the expect script in real seconds (the card's time scale shortens it).
int expect_step_seconds() {
  long s = std::lround(kExpectStepSeconds / plat::time_scale());
  return s > 0 ? static_cast<int>(s) : 1;
}

// Characters that need no quoting anywhere in the expect script.
bool script_safe(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

// Points the next boot at the image that runs now ("set next N" in the boot control script).
void point_next_boot_at_current() {
  plat::CommandResult r = plat::run_command({"getcurr"});
  std::int32_t image = 0;
  if (!r.ok() || !parse_long32(r.output, image)) {
    // A script without an image number could leave the card unable to boot: keep the old one.
    log_line("Cannot read the current image, next boot left unchanged");
    return;
  }
  const std::string path = plat::card_path(kNextBootScript);
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd || !write_all(fd.get(), "set next " + std::to_string(image) + "\n")) {
    plat::log_msg(plat::kLogLocal4Debug, "Cannot write %s", kNextBootScript);
  }
}

// The guard of one upgrade run: the time-out thread waits on it until the run ends or the
// guard's time has passed on the card clock.
struct Guard {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::atomic<bool> timed_out{false};
  std::int64_t start_ms = 0;
};

void upg_timeout(Database& db, Guard& guard) {
  debug_print(db, "Istate upg_timeout: Waiting for the upgrade time-out...\n");
  std::unique_lock<std::mutex> lock(guard.mutex);
  for (;;) {
    if (guard.stop) {
      debug_print(db, "Istate upg_timeout: Upgrade ended\n");
      break;
    }
    const std::int64_t left = guard.start_ms + kUpgradeGuardMs - plat::mono_ms();
    if (left <= 0) {
      // The flag goes up first, so that a tool not started yet is never started.
      guard.timed_out = true;
      lock.unlock();
      log_line("Upgrade IOC timeout occurred");
      kill_upgrade_tool();
      break;
    }
    const int wait_ms =
        std::min(plat::scaled_ms(static_cast<int>(std::min<std::int64_t>(left, 1 << 30))), kGuardPollMs);
    guard.changed.wait_for(lock, std::chrono::milliseconds(wait_ms));
  }
  debug_print(db, "Istate upg_timeout: Thread terminated\n");
}

void stop_guard(Guard& guard) {
  {
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.stop = true;
  }
  guard.changed.notify_all();
}

// The status of a finished tool run, with its consequences for the images.
int judge_tool_run(const plat::CommandResult& r, const Guard& guard) {
  const bool exception = check_kernel_exception() != 0;
  if (exception || guard.timed_out) {
    remove_card_file(kBackupBuildFile);
    point_next_boot_at_current();
    return kUpgradeAborted;
  }
  if (r.exit_code == 0) {
    return kUpgradeDone;
  }
  // A tool killed by a signal has no exit status (-1): it failed.
  plat::log_msg(plat::kLogLocal4Debug, "Upgrade failed with status %d", r.exit_code);
  if (r.exit_code > 11) {
    remove_card_file(kBackupBuildFile);
  }
  point_next_boot_at_current();
  return r.exit_code == 8 ? kUpgradeToolStatus8 : kUpgradeToolFailed;
}

}  // namespace

int check_kernel_exception() {
  plat::CommandResult r = plat::run_command({"dmesg"});
  if (r.output.find(kKernelException) != std::string::npos) {
    log_line("Kernel exception occurred");
    return 1;
  }
  return 0;
}

void kill_upgrade_tool() { plat::run_command({"pkill", "-9", "upgrade"}); }

std::optional<std::string> imc_upgrade_address(Database& db) {
  const std::uint32_t addr = db.eth0_addr();
  const int host = (db.state.own_slot.load() + 1) * 10;
  const char* prefix = nullptr;
  switch (addr >> 24) {
    case 10:
      prefix = "10.0.250.";
      break;
    case 172:
      prefix = "172.16.250.";
      break;
    case 192:
      prefix = "192.168.250.";
      break;
    default:
      return std::nullopt;
  }
  return prefix + std::to_string(host);
}

std::optional<std::string> read_upgrade_copy_password() {
  const std::string path = plat::card_path(kUpgradePasswordFile);
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return std::nullopt;
  }
  std::string text = plat::read_head(fd.get(), kPasswordMax + 3);
  std::size_t end = text.find('\n');
  if (end == std::string::npos) {
    end = text.size();
  }
  if (end > 0 && text[end - 1] == '\r') {
    --end;
  }
  std::optional<std::string> password;
  if (end >= 1 && end <= kPasswordMax &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end),
                  [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    password = text.substr(0, end);
  }
  wipe(text);
  return password;
}

std::string upgrade_expect_script(const std::string& address, int step_seconds) {
  const std::string known_hosts = plat::card_path(kKnownHostsFile);
  const std::string local_file = plat::card_path(kUpgradeFile);
  const std::string local_digest = plat::card_path(kUpgradeDigestFile);
  for (const std::string* s : {&address, &known_hosts, &local_file, &local_digest}) {
    if (!script_safe(*s)) {
      return {};
    }
  }
  const std::string remote = "ccom_user@" + address + ":";
  std::string s;
  s += "#!/usr/bin/expect -f\n";
  s += "set timeout " + std::to_string(step_seconds) + "\n";
  // The password comes from this process's environment and goes no further.
  s += "set password $env(" + std::string(kUpgradePasswordEnv) + ")\n";
  s += "unset env(" + std::string(kUpgradePasswordEnv) + ")\n";
  // One copy: the management card must prove the pinned host key; the password is sent once
  // (a second prompt means it was refused); a step that times out or a copy that fails ends
  // the script with a failure.
  s += "proc fetch {source target} {\n";
  s += "  global password\n";
  s += "  spawn scp -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + known_hosts + " $source $target\n";
  s += "  set asked 0\n";
  s += "  expect {\n";
  s += "    -exact {ccom_user@" + address + "'s password: } {\n";
  s += "      if {$asked} { exit 1 }\n";
  s += "      set asked 1\n";
  s += "      send -- \"$password\\r\"\n";
  s += "      exp_continue\n";
  s += "    }\n";
  s += "    timeout { exit 1 }\n";
  s += "    eof\n";
  s += "  }\n";
  s += "  lassign [wait] pid sid os_error status\n";
  s += "  if {$os_error != 0 || $status != 0} { exit 1 }\n";
  s += "}\n";
  s += "fetch " + remote + kUpgradeFile + " " + local_file + "\n";
  s += "fetch " + remote + kUpgradeDigestFile + " " + local_digest + "\n";
  s += "exit 0\n";
  return s;
}

int fetch_upgrade_file(Database& db) {
  const std::string file = plat::card_path(kUpgradeFile);
  const std::string digest = plat::card_path(kUpgradeDigestFile);
  const std::string script = plat::card_path(kUpgradeScriptFile);
  // Nothing that an earlier run, or anyone else, left under these names is ever installed.
  ::unlink(file.c_str());
  ::unlink(digest.c_str());
  auto discard = [&] {
    ::unlink(file.c_str());
    ::unlink(digest.c_str());
  };

  std::optional<std::string> address = imc_upgrade_address(db);
  if (!address.has_value()) {
    return -1;
  }
  std::optional<std::string> password = read_upgrade_copy_password();
  if (!password.has_value()) {
    log_line("Upgrade copy password not available");
    return -1;
  }

  plat::UniqueFd file_fd = create_fresh(file);
  plat::UniqueFd digest_fd = create_fresh(digest);
  if (!file_fd || !digest_fd) {
    wipe(*password);
    log_line("Cannot create upgrade file");
    discard();
    return -1;
  }
  {
    const std::string text = upgrade_expect_script(*address, expect_step_seconds());
    plat::UniqueFd script_fd = create_fresh(script);
    if (text.empty() || !script_fd || !write_all(script_fd.get(), text)) {
      wipe(*password);
      log_line("Cannot create expect file");
      ::unlink(script.c_str());
      discard();
      return -1;
    }
  }

  plat::CommandSpec cspec;
  cspec.argv = {"expect", "-f", script};
  cspec.discard_output = true;
  cspec.env.emplace_back(kUpgradePasswordEnv, *password);
  wipe(*password);
  plat::CommandResult r = plat::run_command(cspec);
  wipe(cspec.env.front().second);
  ::unlink(script.c_str());

  if (!r.ok()) {
    debug_print(db, "sftp returned with status= %d\n", r.wait_status);
    discard();
    return -1;
  }
  debug_print(db, "sftp retrieve file complete\n");
  if (!names_same_file(file, file_fd.get()) || !plat::file_matches_digest(file_fd.get(), digest_fd.get())) {
    log_line("Upgrade file does not match its digest");
    discard();
    return -1;
  }
  ::unlink(digest.c_str());
  return 0;
}

void upgrade_ioc(Database& db) {
  DaemonState& st = db.state;
  sched_param sp{};
  sp.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp) != 0) {
    log_line("Cannot change priority of upgrade_ioc");
  }
  if (check_kernel_exception() != 0) {
    st.upgrade_status = kUpgradeAborted;
    return;
  }

  auto guard = std::make_shared<Guard>();
  guard->start_ms = plat::mono_ms();
  if (!db.workers.start("upg_timeout", [&db, guard] { upg_timeout(db, *guard); })) {
    log_line("Timeout thread creation failed");
    st.upgrade_status = kUpgradeAborted;
    return;
  }

  // The FPGA word's low 6 bits stay at most 7 while the upgrade runs.
  const int fpga_fd = st.fpga_fd.load();
  std::uint32_t word = 0;
  bool lowered = false;
  if (plat::fpga::request(fpga_fd, plat::fpga::kUpgradeWordRead, &word) == 0 &&
      (word & kUpgradeWordMask) > kUpgradeWordCeiling) {
    std::uint32_t low = (word & ~kUpgradeWordMask) | kUpgradeWordCeiling;
    lowered = plat::fpga::request(fpga_fd, plat::fpga::kUpgradeWordWrite, &low) == 0;
  }

  const std::string file = plat::card_path(kUpgradeFile);
  if (fetch_upgrade_file(db) != 0) {
    st.upgrade_status = kUpgradeNoFile;
    log_line("Upgrade file not found after sftp complete");
    debug_print(db, "Upgrade file not found after sftp complete\n");
  } else {
    int status = kUpgradeAborted;
    if (guard->timed_out) {
      // The guard expired during the copy: the tool is never started, nothing was installed.
      log_line("Upgrade not installed after the time-out");
    } else {
      debug_print(db, "Start updating IOC flash ...\n");
      st.upgrade_status = kUpgradeInstalling;
      plat::CommandSpec cspec;
      cspec.argv = {"upgrade", file};
      cspec.discard_output = true;
      plat::CommandResult r = plat::run_command(cspec);
      status = judge_tool_run(r, *guard);
    }
    st.upgrade_status = status;
    ::unlink(file.c_str());
    debug_print(db, "Upgrade IOC complete, status= %d\n", status);
    plat::log_msg(plat::kLogLocal4Debug, "Upgrade IOC complete, status= %d", status);
  }

  if (lowered) {
    plat::fpga::request(fpga_fd, plat::fpga::kUpgradeWordWrite, &word);
  }
  stop_guard(*guard);
}

int istate_act_upgrade(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  DaemonState& st = db.state;
  st.upgrade_status = kUpgradeFetching;
  if (!db.workers.start("upgrade_ioc", [&db] { upgrade_ioc(db); })) {
    // A status left at 1 would make the dispatcher refuse every later SET.
    st.upgrade_status = kUpgradeAborted;
    log_line("Unable to create upgrade thread");
    return -1;
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_upgrade: upgrade_status= %d", static_cast<int>(kUpgradeFetching));
  debug_print(db, "istate_act_upgrade: upgrade_status= %d\n", static_cast<int>(kUpgradeFetching));
  return 0;
}

int istate_read_upgrade_status(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  const int status = db.state.upgrade_status.load();
  std::snprintf(out, kParamGetterOutSize, "%d", status);
  debug_print(db, "istate_read_upgrade_status: status= %d\n", status);
  return 0;
}

int register_upgrade_actions(Database& db) {
  const bool act = register_db_action(db, "istate_act_upgrade", istate_act_upgrade) > 0;
  const bool get = register_db_getter(db, "istate_read_upgrade_status", istate_read_upgrade_status) > 0;
  return act && get ? 0 : -1;
}

}  // namespace paramdb
