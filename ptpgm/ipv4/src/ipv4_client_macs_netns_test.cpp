// The IPv4 client MACs against the real ARP cache, in the test kit's namespaces: eth2 in the test
// thread's own, a veth pair to a client in a second one (10.77.0.0/24), so nothing outside them
// is touched.
#include <gtest/gtest.h>

#include <array>

#include "kit/netns.h"
#include "kit/wait.h"
#include "ptpgm/ipv4_client_macs.h"
#include "ptpgm/testing/learn_env_double.h"

namespace ptpgm::testing {
namespace {

using Mac = std::array<std::uint8_t, 6>;

class Ipv4MacsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) {
      GTEST_SKIP() << net_.reason();
    }
    env_.setRow(1, "eth2", "10.77.0.1", "255.255.255.0", "10.77.0.254");
  }

  kit::Ipv4PeerNetns net_;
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
