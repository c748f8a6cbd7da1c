// The real ARP cache and ICMP echo: the test thread moves into a network namespace of its own whose
// eth2 is a veth pair with a peer in a second namespace (10.77.0.0/24), so nothing outside them is
// touched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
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
    netns_ = std::make_unique<kit::PrivateNetns>();
    ASSERT_TRUE(netns_->ok()) << netns_->reason();
    far_ = "r4" + std::to_string(::getpid());
    const std::string failed = kit::run_commands({
        {"ip", "netns", "add", far_},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "peer"},
        {"ip", "link", "set", "peer", "netns", far_},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "eth2"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "-n", far_, "link", "set", "peer", "address", "02:77:00:00:00:02"},
        {"ip", "-n", far_, "addr", "add", "10.77.0.2/24", "dev", "peer"},
        {"ip", "-n", far_, "link", "set", "peer", "up"},
        {"ip", "neigh", "add", "10.77.0.9", "dev", "eth2", "nud", "incomplete"},
        {"ip", "neigh", "add", "10.77.0.8", "dev", "eth2", "lladdr", "02:77:00:00:00:08", "nud", "permanent"},
    });
    farMade_ = true;
    ASSERT_EQ(failed, "") << "cannot build the test network";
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
  const std::string snmp = plat::run_command({"ip", "netns", "exec", far_, "cat", "/proc/net/snmp"}).output;
  EXPECT_EQ(icmpCounter(snmp, "InEchos"), 1);
  EXPECT_EQ(icmpCounter(snmp, "InCsumErrors"), 0);
}

}  // namespace
}  // namespace svc
