/*
 * Checks how the card root changes file paths, IPC names and keys, and whether the network may be
 * changed. The tests set the root with set_card_root() and then call the helpers, which pick it up
 * through the CARD_ROOT environment variable. As that variable belongs to the whole process, the
 * fixture sets it back to empty after each test.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace plat {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void TearDown() override { set_card_root(""); }
};

TEST_F(PathsTest, RealCardKeepsNamesAsTheyAre) {
  set_card_root("");
  EXPECT_EQ(card_path("/tmp/.paramd"), "/tmp/.paramd");
  EXPECT_EQ(ipc_name("/IstateExtPktQueue"), "/IstateExtPktQueue");
  EXPECT_EQ(ipc_key(12345), 12345);
  EXPECT_EQ(root_tag(), "");
}

TEST_F(PathsTest, RootPrefixesAbsolutePathsOnly) {
  set_card_root("/tmp/c1/");
  EXPECT_EQ(card_path("/tmp/.paramd"), "/tmp/c1/tmp/.paramd");
  EXPECT_EQ(card_path("relative"), "relative");
  EXPECT_STREQ(std::getenv("CARD_ROOT"), "/tmp/c1");
}

TEST_F(PathsTest, TwoRootsNeverShareIpcNames) {
  set_card_root("/tmp/c1");
  std::string q1 = ipc_name("/IstateExtPktQueue");
  key_t k1 = ipc_key(12345);
  set_card_root("/tmp/c2");
  std::string q2 = ipc_name("/IstateExtPktQueue");
  key_t k2 = ipc_key(12345);
  EXPECT_NE(q1, q2);
  EXPECT_NE(k1, k2);
  EXPECT_NE(k1, 12345);
  EXPECT_GT(k1, 0);
  EXPECT_EQ(q1.find('/', 1), std::string::npos);  // still a valid queue name
}

TEST_F(PathsTest, FixedBufferRefusesWhatDoesNotFit) {
  set_card_root("/tmp/abc");
  char buf[16];
  // The root's 8 characters, the path's 7 and the terminating null fill the 16 bytes exactly; the
  // longer path below needs 21 and leaves an empty string.
  EXPECT_TRUE(card_path_into("/tmp/.x", buf, sizeof buf));
  EXPECT_STREQ(buf, "/tmp/abc/tmp/.x");
  EXPECT_FALSE(card_path_into("/tmp/.paramd", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

// A simulated card changes interfaces only from a network namespace of its own.
TEST_F(PathsTest, SimulatedCardTouchesOnlyItsOwnNetwork) {
  EXPECT_TRUE(may_change_network());
  set_card_root("/tmp/abc");
  // This test runs in the machine's own network.
  EXPECT_FALSE(may_change_network());

  // unshare() moves the calling process to a new network namespace, so a child does it and the
  // test process keeps its own. The child leaves through _exit() with 0 or 1 for the answer and 2
  // when the namespace is refused.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      ::_exit(2);
    }
    ::_exit(may_change_network() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no network namespace of its own may be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plat
