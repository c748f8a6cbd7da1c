// Learning on real interfaces: the test thread moves into a network namespace of its own whose
// eth2 is a veth pair with a client in a second namespace (fd00:77::/64), so nothing outside
// them is touched. The raw-frame thread fills the MAC cache from the client's real Echo Replies,
// and the neighbour table of the kernel answers for it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/netns.h"
#include "kit/wait.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "ptpgm/client_mac.h"
#include "ptpgm/icmp_echo.h"
#include "testing/fake_learn_env.h"

namespace ptpgm::test {
namespace {

using Mac = std::array<std::uint8_t, 6>;
constexpr Mac kClientMac = {0x02, 0x77, 0, 0, 0, 0x02};

// The fake's table and commands, with real Echo Requests, the real runner and a stop flag.
class NetnsLearnEnv : public FakeLearnEnv {
 public:
  int sendEchoRequest(const char* ifName, const std::uint8_t* address) override {
    return ptpgm::sendEchoRequest(ifName, address, sequence++, false);
  }
  bool stopping() override { return stop.load(); }
  plat::CommandRunner& runner() override { return real; }
  std::atomic<bool> stop{false};
  std::uint16_t sequence = 0;
  plat::SystemRunner real;
};

class LearnNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<kit::Ipv6PeerNetns>();
    if (!net_->ok()) {
      GTEST_SKIP() << net_->reason();
    }
  }
  // Leaving drops the namespace's last reference: it goes with its interfaces.
  void TearDown() override { net_.reset(); }

  std::unique_ptr<kit::Ipv6PeerNetns> net_;
};

TEST_F(LearnNetns, EchoRepliesFillTheCacheAndTheNeighbourTableAnswers) {
  NetnsLearnEnv env;
  env.setRow(1, "eth2", "fd00:77::1", 64, "fd00:77::99");
  ClientMacLearner learner(env);
  std::thread pak([&] { learner.pakMacThread(); });
  const auto client = addr("fd00:77::2");
  Mac mac{};
  std::uint8_t local = 0;
  // The first Echo Request waits for neighbour discovery (and the new addresses for duplicate
  // detection, slow on a loaded machine); each try sends another.
  const bool learned =
      kit::wait_until([&] { return learner.getClientMac(1, client.data(), mac.data(), &local) == 0; }, 30000);
  env.stop = true;
  pak.join();
  ASSERT_TRUE(learned);
  EXPECT_EQ(mac, kClientMac);
  EXPECT_EQ(local, 1);
  EXPECT_GE(learner.cache().stats().echoReplies, 1u);

  // The kernel learnt the client too: the neighbour table gives the same MAC, and the client is
  // reachable; an address nobody holds is not.
  Mac fromTable{};
  EXPECT_EQ(learner.neighbours().lookup("eth2", client.data(), fromTable.data(), 0, 1), 0);
  EXPECT_EQ(fromTable, kClientMac);
  EXPECT_EQ(learner.checkClientReachable(1, client.data(), 1), 0);
  EXPECT_EQ(learner.checkClientReachable(1, addr("fd00:77::55").data(), 0), -1);
}

}  // namespace
}  // namespace ptpgm::test
