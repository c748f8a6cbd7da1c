// The fake card-communication daemon as a program: two card roots bridged in another process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korv_ccom.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

class FakeCardLinkdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string* r : {&root1_, &root2_}) {
      char tmpl[] = "/tmp/fcpXXXXXX";
      *r = mkdtemp(tmpl);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    plat::set_card_root("");
    std::filesystem::remove_all(root1_);
    std::filesystem::remove_all(root2_);
  }

  // Start the program and wait (bounded) for its "ready" line.
  bool start(std::vector<std::string> args) {
    const char* build = std::getenv("CARD_BUILD_DIR");
    std::string prog = std::string(build != nullptr ? build : ".") + "/bin/fake_cardlinkd";
    args.insert(args.begin(), prog);
    int out[2];
    if (::pipe(out) != 0) {
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    plat::UniqueFd rd(out[0]);
    pollfd p{rd.get(), POLLIN, 0};
    char buf[16] = {};
    return ::poll(&p, 1, 10000) > 0 && ::read(rd.get(), buf, sizeof buf - 1) > 0 &&
           std::string(buf).starts_with("ready");
  }

  std::string root1_;
  std::string root2_;
  pid_t pid_ = -1;
};

TEST_F(FakeCardLinkdProgram, BridgesTwoCardRoots) {
  ASSERT_TRUE(start({"--card", "1=" + root1_, "--card", "2=" + root2_}));
  plat::set_card_root(root2_);
  plat::UniqueFd paramd = plat::unix_listen("/tmp/.paramd", 5, 0600);
  ASSERT_TRUE(paramd);

  plat::set_card_root(root1_);
  const std::uint8_t payload[] = {0x10, 0x20, 0x30};
  std::uint8_t out = 0xEE;
  ASSERT_EQ(ccom_forward(2, 3, payload, sizeof payload, &out), 0);
  EXPECT_EQ(out, 0);

  pollfd p{paramd.get(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  plat::UniqueFd conn(::accept(paramd.get(), nullptr, nullptr));
  std::array<std::uint8_t, 16> buf{};
  ASSERT_EQ(plat::recv_exact(conn.get(), buf, 10000), 3);
  EXPECT_EQ(buf[0], 0x10);
  EXPECT_EQ(buf[2], 0x30);
}

TEST_F(FakeCardLinkdProgram, ChannelMarkedDownRefusesTheForward) {
  ASSERT_TRUE(start({"--card", "1=" + root1_, "--card", "2=" + root2_, "--down", "1-2"}));
  plat::set_card_root(root1_);
  const std::uint8_t payload[] = {1};
  std::uint8_t out = 0xEE;
  EXPECT_EQ(ccom_forward(2, 3, payload, 1, &out), -1);
}

}  // namespace
