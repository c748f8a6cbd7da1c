// The IPv4 client MACs over a double of the kernel's ARP cache and echo: which address is looked
// up where, the special addresses, the echo limit, and the cycle over the real resolver.
#include "ptpgm/ipv4_client_macs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ptpgm/testing/learn_env_double.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_ipv4_daemon.h"
#include "ptpnet/udp4_transport.h"

namespace ptpgm::testing {
namespace {

using Mac = std::array<std::uint8_t, 6>;
constexpr std::int64_t kS = 1'000'000'000;
constexpr Mac kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};

// The ARP cache as the test writes it (an all-zero MAC is an incomplete entry).
class FakeArp : public svc::Ipv4NetSystem {
 public:
  int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) override {
    char text[INET_ADDRSTRLEN];
    const in_addr a{address};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    lookups.push_back(std::string(ifName) + " " + text + " " + std::to_string(retries));
    const auto it = table.find(text);
    if (it == table.end() || it->second == Mac{}) {
      return -1;
    }
    std::copy(it->second.begin(), it->second.end(), mac);
    return 0;
  }
  int icmpEcho(const char* host) override {
    echoes.emplace_back(host);
    return 0;
  }
  std::map<std::string, Mac> table;
  std::vector<std::string> lookups;
  std::vector<std::string> echoes;
};

struct Ipv4MacsFixture : ::testing::Test {
  Ipv4MacsFixture() {
    env.setRow(0, "eth2", "10.0.0.5", "255.255.255.0", "10.0.0.1");
    env.setRow(1, "eth2", "10.0.0.5", "255.255.255.0", "10.0.0.1");
    arp.table = {{"10.0.0.1", gateway}, {"10.0.0.7", neighbour}, {"10.0.0.8", {}}};
  }
  const Mac gateway{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  const Mac neighbour{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x07};
  LearnEnvDouble env;
  FakeArp arp;
  Ipv4ClientMacs macs{env, arp};
};

TEST_F(Ipv4MacsFixture, ClientMacTable) {
  struct Case {
    const char* client;
    std::uint8_t mode;
    std::uint16_t slot;
    int result;
    Mac mac;
    std::uint8_t isLocal;
    const char* lookup;  // "" for none
  };
  const Case cases[] = {
      {"224.0.1.129", 0, 1, 0, kMulticast, 1, ""},
      {"10.0.0.5", 2, 1, 0, kMulticast, 1, ""},                // the own address in Hybrid
      {"10.0.0.5", 0, 1, -1, {}, 1, "eth2 10.0.0.5 0"},        // not own in Unicast: looked up
      {"10.0.0.7", 0, 1, 0, neighbour, 1, "eth2 10.0.0.7 0"},  // on the subnet: its own MAC
      {"10.0.9.7", 0, 1, 0, gateway, 0, "eth2 10.0.0.1 0"},    // elsewhere: the gateway's
      {"10.0.0.8", 0, 1, -1, {}, 1, "eth2 10.0.0.8 0"},        // an incomplete entry is a miss
      {"10.0.0.300", 0, 1, -1, {}, 9, ""},                     // does not parse
      {"10.0.0.7", 0, 4, -1, {}, 9, ""},                       // a slot not in use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " mode " + std::to_string(c.mode));
    env.mode = c.mode;
    arp.lookups.clear();
    Mac mac{};
    std::uint8_t isLocal = 9;
    EXPECT_EQ(macs.getClientMac(c.slot, c.client, mac.data(), &isLocal), c.result);
    EXPECT_EQ(mac, c.mac);
    EXPECT_EQ(isLocal, c.isLocal);
    EXPECT_EQ(arp.lookups, *c.lookup != '\0' ? std::vector<std::string>{c.lookup} : std::vector<std::string>{});
  }
  EXPECT_TRUE(arp.echoes.empty());
}

TEST_F(Ipv4MacsFixture, OwnAddressOnlyInHybridAddressing) {
  for (const std::uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    env.mode = mode;
    EXPECT_EQ(macs.isOwnIpAddress("10.0.0.5"), mode == 2 ? 1 : 0);
    EXPECT_EQ(macs.isOwnIpAddress("10.0.0.6"), 0);
  }
}

TEST_F(Ipv4MacsFixture, ReachabilityEchoesAtMostOncePerTargetAndSecond) {
  // Found at once: no echo.
  EXPECT_EQ(macs.checkClientReachable(1, "10.0.0.7", 2), 0);
  EXPECT_EQ(macs.checkClientReachable(1, "224.0.1.129", 2), 0);
  EXPECT_TRUE(arp.echoes.empty());
  // A silent sender: one echo, then the lookup with the retries; again in the same second only
  // the lookups.
  arp.lookups.clear();
  EXPECT_EQ(macs.checkClientReachable(1, "10.0.0.9", 2), -1);
  EXPECT_EQ(arp.lookups, (std::vector<std::string>{"eth2 10.0.0.9 0", "eth2 10.0.0.9 2"}));
  EXPECT_EQ(macs.checkClientReachable(1, "10.0.0.9", 2), -1);
  EXPECT_EQ(macs.checkClientReachable(1, "10.0.0.10", 300), -1);  // another target has its own
  EXPECT_EQ(arp.echoes, (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));
  env.clock_.advance_ns(kS);
  EXPECT_EQ(macs.checkClientReachable(1, "10.0.0.9", 2), -1);
  EXPECT_EQ(arp.echoes.back(), "10.0.0.9");
  EXPECT_EQ(arp.echoes.size(), 3u);
  // Behind a silent gateway the gateway is asked.
  arp.table.erase("10.0.0.1");
  EXPECT_EQ(macs.checkClientReachable(1, "10.0.9.7", 300), -1);
  EXPECT_EQ(arp.echoes.back(), "10.0.0.1");
  EXPECT_EQ(arp.lookups.back(), "eth2 10.0.0.1 300");
}

TEST_F(Ipv4MacsFixture, CycleOverTheArpCacheEchoesEachGatewayOncePerPass) {
  env.setRow(2, "eth2.100", "10.1.0.5", "255.255.255.0", "10.1.0.1");
  arp.table.erase("10.0.0.1");
  ClientMacCycle cycle(env, macs);
  cycle.beginSnapshot();
  std::vector<ClientMacRecord> nodes(3);
  nodes[0].address = addr("10.9.0.1");
  nodes[1].address = addr("10.9.0.2");
  nodes[2].address = addr("10.9.0.3");
  nodes[0].ifIndex = nodes[1].ifIndex = 1;
  nodes[2].ifIndex = 2;
  cycle.fillSnapshot(nodes);
  for (int pass = 1; pass <= 5; ++pass) {
    EXPECT_EQ(cycle.pass(), pass < 5 ? -1 : 0);
    env.clock_.advance_ns(kS);
  }
  std::vector<std::string> echoes;
  for (int pass = 0; pass < 5; ++pass) {
    echoes.insert(echoes.end(), {"10.0.0.1", "10.1.0.1"});
  }
  EXPECT_EQ(arp.echoes, echoes);
  EXPECT_EQ(env.commands.size(), 3u);
}

// The learning as the UDP/IPv4 transport's reachability check: every unicast frame from a sender
// whose ARP entry (or whose gateway's) is missing is still posted, and a burst of them costs one
// echo per target and second.
TEST_F(Ipv4MacsFixture, TransportPostsFramesOfSilentSendersWithOneEchoPerTargetAndSecond) {
  ptp2::testing::FakeIpv4Daemon daemon(BuildTraits::kIfaceSlots);
  ptp2::ScopedDaemonApi stack(daemon);
  ptp2::net::Udp4Transport transport(BuildTraits::kIfaceSlots, macs);
  ptp2::net::PortItf port(transport, {BuildTraits::kReceivePacingFrames, BuildTraits::kReceivePacingPauseMs});
  arp.table.erase("10.0.0.1");
  const std::uint8_t frame[44] = {0x01, 0x02};  // a Delay_Req header's first octets
  // A local sender and two behind the silent gateway.
  const char* const senders[] = {"10.0.0.9", "10.0.9.7", "10.0.9.8"};
  const auto burst = [&] {
    for (int round = 0; round < 20; ++round) {
      for (const char* sender : senders) {
        PortAddress source{};
        source.networkProtocol = 1;
        source.addressLength = static_cast<std::uint16_t>(std::strlen(sender));
        std::memcpy(source.address, sender, source.addressLength);
        transport.postReceivedFrame(port, 1, frame, source);
        auto ev = daemon.take(std::chrono::milliseconds(0));
        ASSERT_TRUE(ev.has_value()) << sender;
        EXPECT_EQ(ev->eventType, PTP2_ENV_EVENT_UNICAST_FRAME);
        EXPECT_EQ(ev->id, 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(ev->message.address.address), sender);
        PTP2_Message_free(&ev->message);
      }
    }
  };
  burst();
  EXPECT_EQ(arp.echoes, (std::vector<std::string>{"10.0.0.9", "10.0.0.1"}));
  env.clock_.advance_ns(kS);
  burst();
  EXPECT_EQ(arp.echoes, (std::vector<std::string>{"10.0.0.9", "10.0.0.1", "10.0.0.9", "10.0.0.1"}));
}

}  // namespace
}  // namespace ptpgm::testing
