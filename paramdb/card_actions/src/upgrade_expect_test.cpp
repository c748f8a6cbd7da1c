// The copy of the upgrade file with the real expect program: the generated script drives a
// stand-in scp that behaves as the management card's ssh does (it refuses a host whose key is
// not pinned, asks the password again when it is wrong, copies from a stand-in of the
// management card's files). Needs expect on the machine; skipped without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kit/card_root.h"
#include "paramdb/daemon_state.h"
#include "paramdb/upgrade.h"
#include "paramdb/validators.h"
#include "platform/cmd.h"
#include "platform/paths.h"
#include "platform/sha256.h"

// The PTP, NTP and SyncE client libraries each export a packet pointer of the same name; a
// program that links several of them (as paramd does) has one name in two libraries, which the
// address sanitizer reports unless the two definitions differ in size.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=1"; }

namespace paramdb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Tq7#x!p";
constexpr const char* kImage = "image of the new software";

// Behaves as scp in front of the management card: the pinned key is required, the password is
// asked for like ssh does (three tries), then the file is copied from STUB_REMOTE_ROOT.
constexpr const char* kStubScp = R"(#!/bin/sh
echo "args: $*" >> "$STUB_LOG"
if [ -n "$UPGRADE_COPY_PASSWORD" ]; then echo "password in environment" >> "$STUB_LOG"; fi
strict=0
known=""
while [ $# -gt 2 ]; do
  if [ "$1" = "-o" ]; then
    shift
    case "$1" in
      StrictHostKeyChecking=yes) strict=1 ;;
      UserKnownHostsFile=*) known=${1#UserKnownHostsFile=} ;;
    esac
  fi
  shift
done
if [ $strict != 1 ] || [ ! -s "$known" ]; then
  echo "Host key verification failed." >&2
  exit 255
fi
source=$1
target=$2
user_host=${source%%:*}
path=${source#*:}
expected=$(cat "$STUB_PASSWORD_FILE")
tries=0
while :; do
  printf "%s's password: " "$user_host"
  IFS= read -r answer || exit 1
  [ "$answer" = "$expected" ] && break
  tries=$((tries + 1))
  [ $tries -ge 3 ] && exit 1
  echo "Permission denied, please try again."
done
if [ -n "$STUB_HANG" ]; then sleep 30; fi
cp "$STUB_REMOTE_ROOT$path" "$target" || exit 1
exit 0
)";

bool have_expect() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/expect").c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  plat::make_dirs(fs::path(path).parent_path().string());
  { std::ofstream(path, std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

class UpgradeCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each step of the script then waits 2 s instead of 120 s.
    ::setenv("CARD_TIME_SCALE", "60", 1);
    dir_ = new kit::TempCardRoot(kit::Folders::kNone);
    root_ = dir_->path();
    plat::set_card_root(root_ + "/card");
    stub_dir_ = root_ + "/stub";
    write_file(stub_dir_ + "/scp", kStubScp, 0755);
    ::setenv("PATH", (stub_dir_ + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("STUB_LOG", (root_ + "/scp.log").c_str(), 1);
    ::setenv("STUB_PASSWORD_FILE", (root_ + "/imc_password").c_str(), 1);
    ::setenv("STUB_REMOTE_ROOT", (root_ + "/imc").c_str(), 1);
  }
  static void TearDownTestSuite() {
    plat::set_card_root("");
    delete dir_;
  }

  void SetUp() override {
    if (!have_expect()) {
      GTEST_SKIP() << "expect is not installed";
    }
    fs::remove_all(root_ + "/card");
    fs::remove_all(root_ + "/imc");
    fs::remove(root_ + "/scp.log");
    ::unsetenv("STUB_HANG");
    plat::make_dirs(plat::card_path("/tmp"));
    write_file(plat::card_path(kKnownHostsFile), "192.168.250.10 ssh-ed25519 AAAAPinned\n");
    write_file(plat::card_path(kUpgradePasswordFile), std::string(kPassword) + "\n", 0600);
    write_file(root_ + "/imc_password", std::string(kPassword) + "\n");
    const std::string image = kImage;
    write_file(root_ + "/imc/tmp/upgrade.bz2", image);
    write_file(root_ + "/imc/tmp/upgrade.bz2.sha256",
               plat::digest_hex(
                   plat::Sha256::of(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()))) +
                   "  upgrade.bz2\n");
  }
  Database db_{DatabaseEnv{[] { return 0xC0A8FA0Bu; }}};  // 192.168.250.11: IOC1 on the 192 network

  static kit::TempCardRoot* dir_;
  static std::string root_;
  static std::string stub_dir_;
};

kit::TempCardRoot* UpgradeCopyTest::dir_ = nullptr;
std::string UpgradeCopyTest::root_;
std::string UpgradeCopyTest::stub_dir_;

struct CopyCase {
  const char* name;
  std::function<void(const std::string& root)> setup;
  int result;
};

TEST_F(UpgradeCopyTest, RealExpectFetchesOnlyFromThePinnedHostWithTheRightPassword) {
  const CopyCase cases[] = {
      {"fetched and checked", [](const std::string&) {}, 0},
      {"management card has another password",
       [](const std::string& root) { write_file(root + "/imc_password", "other\n"); }, -1},
      {"host key not provisioned", [](const std::string&) { fs::remove(plat::card_path(kKnownHostsFile)); }, -1},
      {"no digest on the management card",
       [](const std::string& root) { fs::remove(root + "/imc/tmp/upgrade.bz2.sha256"); }, -1},
      {"no file on the management card", [](const std::string& root) { fs::remove(root + "/imc/tmp/upgrade.bz2"); },
       -1},
      {"copy hangs", [](const std::string&) { ::setenv("STUB_HANG", "1", 1); }, -1},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(root_);

    EXPECT_EQ(fetch_upgrade_file(db_), c.result);

    const std::string log = read_file(root_ + "/scp.log");
    EXPECT_EQ(log.find("password in environment"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_FALSE(fs::exists(plat::card_path(kUpgradeScriptFile)));
    EXPECT_FALSE(fs::exists(plat::card_path(kUpgradeDigestFile)));
    if (c.result == 0) {
      EXPECT_NE(log.find(
                    "args: -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + plat::card_path(kKnownHostsFile) +
                    " ccom_user@192.168.250.10:/tmp/upgrade.bz2 " + plat::card_path(kUpgradeFile)),
                std::string::npos)
          << log;
      EXPECT_EQ(read_file(plat::card_path(kUpgradeFile)), kImage);
    } else {
      EXPECT_FALSE(fs::exists(plat::card_path(kUpgradeFile)));
    }
  }
}

}  // namespace
}  // namespace paramdb
