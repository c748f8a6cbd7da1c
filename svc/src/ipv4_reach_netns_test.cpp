// The real ARP cache and ICMP echo, in the test kit's namespaces: eth2 in the test thread's own, a
// veth pair to a peer in a second one (10.77.0.0/24), so nothing outside them is touched.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

#include "kit/netns.h"
#include "kit/wait.h"
#include "platform/cmd.h"
#include "svc/ipv4_reach.h"

namespace svc {
namespace {

using Mac = std::array<std::uint8_t, 6>;
constexpr Mac kPeerMac = {0x02, 0x77, 0, 0, 0, 0x02};

class NoOwnAddress : public OwnAddressTest {
 public:
  int isOwnIpAddress(const char*) override { return 0; }
};

// A counter of the Icmp lines of /proc/net/snmp (a line of names, then one of values); -1 when absent.
long icmpCounter(const std::string& snmp, const std::string& name) {
  std::istringstream lines(snmp);
  std::string names;
  std::string values;
  while (std::getline(lines, names)) {
    if (names.rfind("Icmp: ", 0) != 0 || !std::getline(lines, values)) {
      continue;
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string word;
    std::string value;
    while (n >> word && v >> value) {
      if (word == name) {
        return std::stol(value);
      }
    }
  }
  return -1;
}

class Ipv4ReachNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) {
      GTEST_SKIP() << net_.reason();
    }
    // Beside the fixture's incomplete entry, a complete one that nobody answers for.
    ASSERT_TRUE(plat::run_command({"ip", "neigh", "add", "10.77.0.8", "dev", "eth2", "lladdr", "02:77:00:00:00:08",
                                   "nud", "permanent"})
                    .ok());
  }

  kit::Ipv4PeerNetns net_;
  NoOwnAddress own_;
};

TEST_F(Ipv4ReachNetns, ArpCacheAndEcho) {
  Ipv4Reach reach(realIpv4NetSystem(), own_);
  Mac mac{};
  // A complete entry answers at once; an incomplete one (the kernel gives an all-zero MAC) and an
  // address without an entry are misses, also after retries.
  EXPECT_EQ(reach.lookupArp("eth2", "10.77.0.8", mac.data(), 0), 0);
  EXPECT_EQ(mac, (Mac{0x02, 0x77, 0, 0, 0, 0x08}));
  mac = {};
  EXPECT_EQ(reach.lookupArp("eth2", "10.77.0.9", mac.data(), 2), -1);
  EXPECT_EQ(reach.lookupArp("eth2", "10.77.0.2", mac.data(), 0), -1);
  EXPECT_EQ(mac, Mac{});

  // The echo makes the kernel resolve the peer, whose kernel answers the request.
  ASSERT_EQ(reach.sendIcmpEcho("10.77.0.2"), 0);
  EXPECT_TRUE(kit::wait_until([&] { return reach.lookupArp("eth2", "10.77.0.2", mac.data(), 0) == 0; }, 5000));
  EXPECT_EQ(mac, kPeerMac);
  // The peer's kernel took it as a valid echo request (a bad checksum counts elsewhere).
  const std::string snmp = plat::run_command({"ip", "netns", "exec", net_.far(), "cat", "/proc/net/snmp"}).output;
  EXPECT_EQ(icmpCounter(snmp, "InEchos"), 1);
  EXPECT_EQ(icmpCounter(snmp, "InCsumErrors"), 0);
}

}  // namespace
}  // namespace svc
