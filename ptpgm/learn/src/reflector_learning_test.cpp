// Client address learning of the IPv6 reflector: its client-MAC thread reads the neighbour table
// once and then only waits, and in VLAN mode its raw MAC-learning thread learns only frames of the
// PTP interface's VLAN (every frame is still counted).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/codec.h"
#include "ptpgm/client_mac.h"
#include "testing/fake_learn_env.h"

namespace ptpgm::test {
namespace {

constexpr std::int64_t kS = 1'000'000'000;

TEST(ReflectorLearning, ClientMacThreadReadsTheNeighbourTableOnceAndThenOnlyWaits) {
  FakeLearnEnv env;
  env.setRow(1, "eth2", "fd00:1::5", 64, "fd00:1::1");
  ClientMacLearner learner(env);
  env.stopAtNs = env.clock().now_ns() + 200 * kS;
  learner.clientMacThread();
  // Past several 25-second cycles and the ageing: no snapshot, no pass, no command, no echo.
  EXPECT_EQ(env.runner_.lines(), std::vector<std::string>{"ip -6 neigh show"});
  EXPECT_EQ(env.snapshotRequests, 0);
  EXPECT_TRUE(env.commands.empty());
  EXPECT_TRUE(env.pings.empty());
  EXPECT_EQ(learner.loops(), 0u);
}

// An ICMPv6 Echo Reply from fd00:64::30 with VLAN tag `vlan` (0: untagged).
std::vector<std::uint8_t> echoReply(std::uint16_t vlan) {
  const std::size_t tag = vlan != 0 ? 4 : 0;
  std::vector<std::uint8_t> f(80 + tag, 0);
  const std::uint8_t mac[6] = {0x02, 9, 9, 9, 9, 9};
  std::copy_n(mac, 6, f.begin() + 6);
  if (vlan != 0) {
    plat::put_be16(&f[12], 0x8100);
    plat::put_be16(&f[14], vlan);
  }
  plat::put_be16(&f[12 + tag], 0x86DD);
  f[14 + tag + 6] = 58;
  const auto client = addr("fd00:64::30");
  std::copy(client.begin(), client.end(), f.begin() + 14 + tag + 8);
  f[14 + tag + 40] = 129;
  return f;
}

TEST(ReflectorLearning, InVlanModeOnlyFramesOfThePtpInterfacesVlanAreLearnt) {
  struct Case {
    const char* name;
    bool vlanMode;
    int rowOneVlan;  // -1: row 1 cannot be read
    std::uint16_t frameVlan;
    bool learnt;
  };
  const Case cases[] = {
      {"vlan mode, the PTP VLAN", true, 100, 100, true},     {"vlan mode, another VLAN", true, 100, 200, false},
      {"vlan mode, row 1 unreadable", true, -1, 100, false}, {"plain mode, untagged", false, 100, 0, true},
      {"plain mode, row 1 unreadable", false, -1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLearnEnv env;
    if (c.rowOneVlan >= 0) {
      env.vlans[1] = static_cast<std::uint16_t>(c.rowOneVlan);
    }
    ClientMacLearner learner(env);
    const auto learned = classifyFrame(echoReply(c.frameVlan), c.vlanMode);
    ASSERT_TRUE(learned.has_value());
    learner.learnFrame(*learned, c.vlanMode, false);
    EXPECT_EQ(learner.cache().stats().echoReplies, 1u) << "every frame is counted";
    EXPECT_EQ(learner.cache().usedRows(), c.learnt ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ptpgm::test
