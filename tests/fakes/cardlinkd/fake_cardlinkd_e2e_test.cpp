// The fake card-communication daemon as a program: two card roots bridged in another process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "korv_ccom.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

class FakeCardLinkdProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    // pid() stays unset when a test fails before the launch, so there is nothing to stop then.
    // Otherwise the exit status must be 0, which main returns only after its signal wait and
    // bridge shutdown.
    if (program_.pid() > 0) {
      EXPECT_EQ(program_.stop(), 0) << program_.log();
    }
    plat::set_card_root("");
  }

  // Start the program and wait (bounded) for its "ready" line.
  bool start(std::vector<std::string> args) {
    args.insert(args.begin(), kit::program("fake_cardlinkd"));
    return program_.start(args, {}, scratch_.path() + "/fake_cardlinkd.out") && program_.wait_for_log("ready", 10000);
  }

  kit::TempCardRoot card1_;
  kit::TempCardRoot card2_;
  kit::TempCardRoot scratch_;
  const std::string root1_ = card1_.path();
  const std::string root2_ = card2_.path();
  kit::ChildProgram program_;
};

TEST_F(FakeCardLinkdProgram, BridgesTwoCardRoots) {
  ASSERT_TRUE(start({"--card", "1=" + root1_, "--card", "2=" + root2_}));
  // The card root is one setting for the whole test process, so it is switched by role: root2_
  // while the receiver's socket is created, then root1_ while this process acts as the sending
  // client.
  plat::set_card_root(root2_);
  plat::UniqueFd paramd = plat::unix_listen("/tmp/.paramd", 5, 0600);
  ASSERT_TRUE(paramd);

  plat::set_card_root(root1_);
  const std::uint8_t payload[] = {0x10, 0x20, 0x30};
  std::uint8_t out = 0xEE;
  ASSERT_EQ(ccom_forward(2, 3, payload, sizeof payload, &out), 0);
  EXPECT_EQ(out, 0);

  // The forward is answered before its payload is delivered, so the connection has to be waited
  // for.
  pollfd p{paramd.get(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  plat::UniqueFd conn(::accept(paramd.get(), nullptr, nullptr));
  std::array<std::uint8_t, 16> buf{};
  // The buffer is larger than the payload, so a result of exactly 3 also shows that no header or
  // trailer was added.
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
