// The IPv6 probe's grandmaster resolution against the kernel's real neighbour table: eth2
// (fd00:77::1/64) in a network namespace of the test's own, its veth peer (fd00:77::2, MAC
// 02:77:00:00:00:02) in a second one as the grandmaster or as the gateway towards one.
#include <gtest/gtest.h>

#include <array>

#include "kit/ipv6.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "probe/gm_address6.h"

namespace probe {
namespace {

constexpr int kWaitMs = 10000;
constexpr std::array<std::uint8_t, 6> kPeerMac = {0x02, 0x77, 0x00, 0x00, 0x00, 0x02};

TEST(ProbeNet6Netns, TheEchoFillsTheTableAndTheLookupFindsTheNextHop) {
  kit::Ipv6PeerNetns net;
  if (!net.ok()) {
    GTEST_SKIP() << net.reason();
  }
  ProbeIfaceTable6 table;
  table.rows[0].state = 1;
  std::snprintf(table.rows[0].name, sizeof table.rows[0].name, "eth2");
  table.rows[0].address = kit::ipv6_address("fd00:77::1");
  table.rows[0].netmask = kit::ipv6_address("ffff:ffff:ffff:ffff::");
  table.rows[0].gateway = kit::ipv6_address("fd00:77::2");
  const bool debug = false;
  ProbeNet6 resolver(table, debug);

  // Nothing known yet: the check sends the echo; the answer makes the peer known.
  std::array<std::uint8_t, 6> mac{};
  std::uint8_t same = 9;
  EXPECT_EQ(resolver.getGrandmasterMac(0, kit::ipv6_address("fd00:77::2"), mac.data(), &same), -1);
  ASSERT_TRUE(
      kit::wait_until([&] { return resolver.checkGrandmasterReachable(0, kit::ipv6_address("fd00:77::2")) == 0; },
                      kWaitMs));
  struct Case {
    const char* grandmaster;
    std::uint8_t sameSubnet;
  };
  for (const Case& c : {Case{"fd00:77::2", 1}, Case{"2001:db8::100", 0}}) {
    SCOPED_TRACE(c.grandmaster);
    mac = {};
    EXPECT_EQ(resolver.getGrandmasterMac(0, kit::ipv6_address(c.grandmaster), mac.data(), &same), 0);
    EXPECT_EQ(mac, kPeerMac);
    EXPECT_EQ(same, c.sameSubnet);
  }
  // An address on the subnet that nobody answers stays unresolved.
  EXPECT_EQ(resolver.checkGrandmasterReachable(0, kit::ipv6_address("fd00:77::9")), -1);
}

}  // namespace
}  // namespace probe
