#include "cardlink/channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cardlink/testing/fake_env.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace cardlink {
namespace {

std::string text_of(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string text_of(const std::optional<Endpoint>& e) {
  return e ? e->own_addr + ":" + std::to_string(e->own_port) + " -> " + e->peer_addr + ":" +
                 std::to_string(e->peer_port) + (e->server ? " server" : " client")
           : "none";
}

class ChannelsTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  kit::LogCapture logs_;
  testing::FakeEnv fake_;
  CardLink cl_{fake_.env};
};

// The two cases of the address and port tables: IOC1 on IP set 1 and IOC2 on IP set 0.
TEST_F(ChannelsTest, AddressesAndPortsByRoleAndIpSet) {
  struct Case {
    int role;
    int ip_set;
    const char* eth0;
    const char* eth1;
    const char* probe1;
    const char* probe2;
  };
  const Case cases[] = {
      {1, 1, "172.16.250.11:60003 -> 172.16.250.10:60000 client", "172.16.250.41:60001 -> 172.16.250.42:60004 server",
       "172.16.250.11:60020 -> 172.16.250.10:60010 client", "172.16.250.11:60021 -> 172.16.250.10:60011 client"},
      {2, 0, "10.0.250.22:60003 -> 10.0.250.20:60001 client", "10.0.250.42:60004 -> 10.0.250.41:60001 client",
       "10.0.250.22:60030 -> 10.0.250.20:60012 client", "10.0.250.22:60031 -> 10.0.250.20:60013 client"},
      {0, 2, "192.168.250.10:60000 -> 192.168.250.11:60003 server",
       "192.168.250.20:60001 -> 192.168.250.22:60003 server", "192.168.250.10:60010 -> 192.168.250.11:60020 server",
       "192.168.250.10:60011 -> 192.168.250.11:60021 server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(data_channel_end(c.role, 0, c.ip_set)), c.eth0);
    EXPECT_EQ(text_of(data_channel_end(c.role, 1, c.ip_set)), c.eth1);
    EXPECT_EQ(text_of(probe_slot_end(c.role, 0, 1, c.ip_set)), c.probe1);
    EXPECT_EQ(text_of(probe_slot_end(c.role, 0, 2, c.ip_set)), c.probe2);
  }
  EXPECT_EQ(text_of(probe_slot_end(1, 1, 1, 1)), "none");  // an I/O card has no eth1 probe slots
  EXPECT_EQ(text_of(data_channel_end(1, 0, 3)), "none");
  EXPECT_STREQ(channel_mac_addr(2, 1), "0A:7C:3E:01:32:7F");
  EXPECT_EQ(channel_mac_addr(3, 0), nullptr);
}

// The set-up restarts the interface with the set's address and stores the peers, also when the
// socket cannot be made (the inter-card addresses do not exist here).
TEST_F(ChannelsTest, SetUpRestartsTheInterfaceAndStoresThePeers) {
  cl_.role = 1;
  EXPECT_EQ(ccom_eth0_channel_init(cl_, 1), -1);
  EXPECT_EQ(runner_.lines(),
            (std::vector<std::string>{"netifcfg -d eth0", "netifcfg -s eth0 address 172.16.250.11",
                                      "netifcfg -s eth0 netmask 255.255.255.248", "netifcfg -u eth0"}));
  EXPECT_TRUE(logs_.contains("!!!!! Interface ETH0 Restart \n"));
  EXPECT_EQ(text_of(cl_.channels[0].peer()), "172.16.250.10:60000");
  EXPECT_EQ(text_of(cl_.probes[probe_slot_index(0, 2)].peer()), "172.16.250.10:60011");

  // An I/O card's eth1 set-up makes no probe slots, and says so.
  runner_.clear();
  EXPECT_EQ(ccom_eth1_channel_init(cl_, 1), -1);
  EXPECT_EQ(text_of(cl_.channels[1].peer()), "172.16.250.42:60004");
  EXPECT_EQ(probe_eth1_channel_init(cl_, 1, 1), 0);
  EXPECT_EQ(probe_eth1_channel_init(cl_, 7, 1), 0);
  EXPECT_TRUE(logs_.contains("CCOM::Eth1 Probe Channel::Can not setup the socket for eth1 between IOC1 and IOC2\n"));
  EXPECT_EQ(cl_.probes[probe_slot_index(1, 1)].handle.load(), -1);
}

TEST_F(ChannelsTest, IpSetWithoutAddressesFailsEverySetUpWithoutTouchingTheInterface) {
  cl_.role = 2;
  EXPECT_EQ(ccom_eth0_channel_init(cl_, 3), -1);
  EXPECT_EQ(ccom_eth1_channel_init(cl_, 3), -1);
  EXPECT_EQ(probe_eth0_channel_init(cl_, 3, 1), -1);
  EXPECT_TRUE(runner_.lines().empty());
  EXPECT_TRUE(logs_.contains("ccom_eth0_channel_init, channel_interface_restart failed\n"));
}

// A netifcfg that runs but fails counts as done; its exit status is logged.
TEST_F(ChannelsTest, InterfaceCommandsThatRunButFailCountAsDone) {
  runner_.on({"netifcfg", "-s"}, 3);
  EXPECT_EQ(channel_interface_restart(0, 1, 1), 0);
  EXPECT_TRUE(logs_.contains("CCOM: \"netifcfg -s eth0 address 172.16.250.11\" ended with status 3"));
}

TEST_F(ChannelsTest, ReCreationClosesTheSocketWaitsAndRestartsTheInterface) {
  cl_.role = 1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  cl_.channels[1].handle.store(fd);
  const std::int64_t before = plat::mono_ms();
  (void)ccom_eth1_channel_init(cl_, 1);
  EXPECT_GE(plat::mono_ms() - before, 400);
  EXPECT_EQ(cl_.channels[1].handle.load(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_EQ(runner_.lines().front(), "netifcfg -d eth1");
}

}  // namespace
}  // namespace cardlink
