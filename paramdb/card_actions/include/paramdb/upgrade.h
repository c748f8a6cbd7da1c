// Software upgrade of the card and the kernel-exception check.
//
// A SET of Upgrade (1054) sets upgrade_status to 1 and starts the upgrade thread. The thread
// fetches the upgrade file and its SHA-256 digest from the management card with scp driven by
// an expect script (the management card's host key is pinned in a provisioned known_hosts file
// that is never removed), checks the file against the digest, runs the upgrade tool on it under
// a 1060 s guard and records the outcome in upgrade_status, read as Upgrade Status (1055):
//   0 no upgrade since start, 1 fetching, 2 no usable file after the copy, 3 the tool runs,
//   4 the tool ended with exit status 8, 5 with another failure, 6 done, 7 aborted (a kernel
//   exception before or after the tool, the guard's time-out, or a thread that did not start).
// Only a file that this run created and fetched, and that matches its digest, is ever installed.
//
// The copy's password, `upgrade_copy_password`, has no built-in value: it is read from a file
// that only its owner (root or the daemon's own user) can read or write, handed to expect in its
// environment alone, and never written to a file, a command line or a log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace paramdb {

class Database;  // database.h

enum UpgradeStatus : int {
  kUpgradeNone = 0,
  kUpgradeFetching = 1,
  kUpgradeNoFile = 2,
  kUpgradeInstalling = 3,
  kUpgradeToolStatus8 = 4,
  kUpgradeToolFailed = 5,
  kUpgradeDone = 6,
  kUpgradeAborted = 7,
};

// Card paths of the upgrade.
inline constexpr const char* kUpgradeFile = "/tmp/upgrade.bz2";  // same path on the management card
inline constexpr const char* kUpgradeDigestFile = "/tmp/upgrade.bz2.sha256";
inline constexpr const char* kUpgradeScriptFile = "/tmp/.upgrade.exp";
inline constexpr const char* kKnownHostsFile = "/.ssh/known_hosts";
inline constexpr const char* kUpgradePasswordFile = "/.ssh/upgrade_copy_password";
inline constexpr const char* kBackupBuildFile = "/backup/os/build";
inline constexpr const char* kNextBootScript = "/control/next.scr";
// The environment variable through which expect receives the password.
inline constexpr const char* kUpgradePasswordEnv = "UPGRADE_COPY_PASSWORD";

// Time limits in card time: the whole upgrade from the guard's start, and one step of the
// expect script.
inline constexpr std::int64_t kUpgradeGuardMs = 1060 * 1000;
inline constexpr int kExpectStepSeconds = 120;

// Action of Upgrade (1054) and getter of Upgrade Status (1055).
int istate_act_upgrade(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_read_upgrade_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);

// Body of the upgrade thread.
void upgrade_ioc(Database& db);
// Fetches and checks the upgrade file: 0 when "/tmp/upgrade.bz2" holds a file fetched by this
// call that matches its digest, -1 otherwise (nothing is then left behind).
int fetch_upgrade_file(Database& db);
// Stops the upgrade tool ("pkill -9 upgrade").
void kill_upgrade_tool();
// 1 when the kernel log holds "Exception in kernel mode", else 0.
int check_kernel_exception();

// The management card's address on the inter-card network, from eth0's address family and
// this card's slot; nullopt when eth0 has an address of another family or none.
std::optional<std::string> imc_upgrade_address(Database& db);
// The copy password from its file; nullopt when the file is missing, can be read or written by
// others, belongs to another user, or does not hold 1 to 64 printable characters.
std::optional<std::string> read_upgrade_copy_password();
// The expect script that fetches the file and its digest from address (no password in it).
// step_seconds is each step's time-out. Empty when a path would not be safe in the script.
std::string upgrade_expect_script(const std::string& address, int step_seconds);

// Binds the action and the getter to their rows. 0 when both found their row, -1 otherwise.
int register_upgrade_actions(Database& db);

}  // namespace paramdb
