// The IPv4 client MACs against the real ARP cache: the test thread moves into a network namespace
// of its own whose eth2 is a veth pair with a client in a second namespace (10.77.0.0/24), so
// nothing outside them is touched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/netns.h"
#include "kit/wait.h"
#include "platform/cmd.h"
#include "ptpgm/ipv4_client_macs.h"
#include "ptpgm/testing/learn_env_double.h"

namespace ptpgm::testing {
namespace {

using Mac = std::array<std::uint8_t, 6>;

class Ipv4MacsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<kit::PrivateNetns>();
    ASSERT_TRUE(netns_->ok()) << netns_->reason();
    far_ = "g4" + std::to_string(::getpid());
    const std::string failed = kit::run_commands({
        {"ip", "netns", "add", far_},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "client"},
        {"ip", "link", "set", "client", "netns", far_},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "eth2"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "-n", far_, "link", "set", "client", "address", "02:77:00:00:00:02"},
        {"ip", "-n", far_, "addr", "add", "10.77.0.2/24", "dev", "client"},
        {"ip", "-n", far_, "link", "set", "client", "up"},
        {"ip", "neigh", "add", "10.77.0.9", "dev", "eth2", "nud", "incomplete"},
    });
    farMade_ = true;
    ASSERT_EQ(failed, "") << "cannot build the test network";
    env_.setRow(1, "eth2", "10.77.0.1", "255.255.255.0", "10.77.0.254");
  }
  void TearDown() override {
    if (farMade_) {
      (void)plat::run_command({"ip", "netns", "del", far_});
    }
    netns_.reset();
  }

  std::unique_ptr<kit::PrivateNetns> netns_;
  bool farMade_ = false;
  std::string far_;
  LearnEnvDouble env_;
};

TEST_F(Ipv4MacsNetns, IncompleteEntryIsAMissAndTheClientsAnswerFillsTheCache) {
  Ipv4ClientMacs macs(env_, svc::realIpv4NetSystem());
  Mac mac{};
  std::uint8_t isLocal = 0;
  // The kernel has an entry for 10.77.0.9, but without a MAC yet.
  EXPECT_EQ(macs.lookupArpMac("eth2", "10.77.0.9", mac.data(), 2), -1);
  EXPECT_EQ(macs.getClientMac(1, "10.77.0.9", mac.data(), &isLocal), -1);
  EXPECT_EQ(isLocal, 1);
  EXPECT_EQ(mac, Mac{});

  // The echo makes the kernel resolve the client, whose kernel answers it.
  (void)macs.checkClientReachable(1, "10.77.0.2", 300);
  EXPECT_TRUE(kit::wait_until([&] { return macs.getClientMac(1, "10.77.0.2", mac.data(), &isLocal) == 0; }, 5000));
  EXPECT_EQ(mac, (Mac{0x02, 0x77, 0, 0, 0, 0x02}));
  EXPECT_EQ(macs.checkClientReachable(1, "10.77.0.2", 0), 0);
}

}  // namespace
}  // namespace ptpgm::testing
