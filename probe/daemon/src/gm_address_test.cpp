// The grandmaster's Ethernet address: multicast, own address, same subnet or through the
// gateway, and reachability with one echo.
#include "probe/gm_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "probe/testing/table_params.h"

namespace probe::testing {
namespace {

// The kernel's ARP table as a test writes it; an echo to a host fills its entry when `answers`.
class FakeNetSystem : public svc::Ipv4NetSystem {
 public:
  int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) override {
    char text[INET_ADDRSTRLEN];
    in_addr a{address};
    inet_ntop(AF_INET, &a, text, sizeof text);
    lookups.push_back(std::string(ifName) + " " + text + " " + std::to_string(retries));
    auto it = table.find(text);
    // An all-zero entry is treated like an absent one. On either, mac is left as the caller had
    // it, which lets the tests check for an untouched buffer.
    if (it == table.end() || it->second == std::array<std::uint8_t, 6>{}) {
      return -1;
    }
    std::copy(it->second.begin(), it->second.end(), mac);
    return 0;
  }
  // The return is 0 whether or not the host answers. An answer shows only as a new table entry, so
  // the caller has to look the address up again to learn of it.
  int icmpEcho(const char* host) override {
    echoes.emplace_back(host);
    if (answers) {
      table[host] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
    }
    return 0;
  }
  std::map<std::string, std::array<std::uint8_t, 6>> table;
  std::vector<std::string> lookups;
  std::vector<std::string> echoes;
  bool answers = false;
};

struct AddressFixture : ::testing::Test {
  AddressFixture() {
    TableParams p;
    p.byId = {{1011, "1"}, {1094, "10.0.0.5,255.255.255.0,10.0.0.1"}};
    table.selectProbeInterface(p, 2, 0, 0, false);
  }
  ProbeIfaceTable table;
  std::uint8_t mcastIndex = 0;
  FakeNetSystem system;
  ProbeNet net{table, mcastIndex, system};
};

TEST_F(AddressFixture, ResolutionTable) {
  const std::array<std::uint8_t, 6> gateway = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  const std::array<std::uint8_t, 6> neighbour = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x07};
  system.table = {{"10.0.0.1", gateway}, {"10.0.0.7", neighbour}, {"10.0.0.8", {}}};
  struct Case {
    const char* grandmaster;
    std::uint8_t mcastIndex;
    int result;
    std::array<std::uint8_t, 6> mac;
    std::uint8_t sameSubnet;
    const char* lookup;  // "" for none
  };
  const Case cases[] = {
      {"224.0.1.129", 0, 0, kL2MulticastMacs[0], 1, ""},
      {"224.0.1.129", 1, 0, kL2MulticastMacs[1], 1, ""},
      {"10.0.0.5", 0, 0, kL2MulticastMacs[0], 1, ""},  // the probe's own address
      {"10.0.0.7", 0, 0, neighbour, 1, "eth2 10.0.0.7 300"},
      {"10.0.1.7", 0, 0, gateway, 0, "eth2 10.0.0.1 300"},
      {"10.0.0.8", 0, -1, {}, 1, "eth2 10.0.0.8 300"},  // an all-zero entry counts as missing
      {"not.an.address", 0, -1, {}, 9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grandmaster);
    mcastIndex = c.mcastIndex;
    system.lookups.clear();
    std::array<std::uint8_t, 6> mac{};
    // 9 is neither of the real answers, so it shows that text which is no address leaves the flag
    // unwritten.
    std::uint8_t same = 9;
    EXPECT_EQ(net.grandmasterMacResolver(0, c.grandmaster, mac.data(), &same), c.result);
    EXPECT_EQ(mac, c.mac);
    EXPECT_EQ(same, c.sameSubnet);
    // Comparing the whole list proves there was exactly one lookup, or none for multicast and the
    // probe's own address.
    EXPECT_EQ(system.lookups, *c.lookup != '\0' ? std::vector<std::string>{c.lookup} : std::vector<std::string>{});
  }
  std::array<std::uint8_t, 6> mac{};
  std::uint8_t same = 0;
  EXPECT_EQ(net.grandmasterMacResolver(1, "10.0.0.7", mac.data(), &same), -1);  // row not in use
}

TEST_F(AddressFixture, SubnetTest) {
  EXPECT_EQ(net.isSameSubnet("10.0.0.5", "255.255.255.0", "10.0.0.200"), 1);
  EXPECT_EQ(net.isSameSubnet("10.0.0.5", "255.255.255.0", "10.0.1.7"), 0);
  EXPECT_EQ(net.isSameSubnet("10.0.0.5", "255.255.255.255", "10.0.0.5"), 1);  // own address
  // Under a full mask only the own address matches; another one gives -1 here, not the 0 of an
  // ordinary subnet miss.
  EXPECT_EQ(net.isSameSubnet("10.0.0.5", "255.255.255.255", "10.0.0.6"), -1);
  EXPECT_EQ(net.isSameSubnet("10.0.0.5", "255.255.255.0", "224.0.1.129"), 1);
}

TEST_F(AddressFixture, ReachabilityAsksOnceThenEchoes) {
  system.table = {{"10.0.0.7", {0, 1, 2, 3, 4, 5}}};
  EXPECT_EQ(net.checkGrandmasterReachable(0, "10.0.0.7"), 0);
  EXPECT_TRUE(system.echoes.empty());
  EXPECT_EQ(net.checkGrandmasterReachable(0, "224.0.1.129"), 0);
  EXPECT_EQ(system.lookups.size(), 1u);

  EXPECT_EQ(net.checkGrandmasterReachable(0, "10.0.0.9"), -1);
  EXPECT_EQ(system.echoes, std::vector<std::string>{"10.0.0.9"});
  system.answers = true;
  EXPECT_EQ(net.checkGrandmasterReachable(0, "10.0.2.9"), 0);  // through the gateway
  EXPECT_EQ(system.echoes.back(), "10.0.0.1");
  EXPECT_EQ(system.lookups.back(), "eth2 10.0.0.1 300");
}

}  // namespace
}  // namespace probe::testing
