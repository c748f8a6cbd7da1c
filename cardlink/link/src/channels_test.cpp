#include "cardlink/channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "cardlink/testing/fake_env.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/netns.h"
#include "kit/wait.h"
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

// The link monitor's set-up of a probe slot closes the slot and waits before it binds again; the
// slot's receive thread, seeing the slot closed meanwhile, sets it up at once. Whatever the
// order, the slot ends with a socket and no other socket holds its port (a second bind there
// would be refused for good).
TEST(ProbeSlotSetUp, OverlappingSetUpsLeaveTheSlotTheOnlyHolderOfItsPort) {
  kit::PrivateNetns ns;
  if (!ns.ok()) {
    GTEST_SKIP() << ns.reason();
  }
  const std::optional<Endpoint> end = probe_slot_end(0, 0, 1, 0);
  ASSERT_TRUE(end);
  ASSERT_EQ(kit::run_commands({{"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"},
                               {"ip", "addr", "add", end->own_addr + "/29", "dev", "eth0"}}),
            "");
  kit::ScopedCardRoot root;
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped_clock(clock);
  kit::LogCapture logs;
  testing::FakeEnv fake;
  CardLink cl(fake.env);
  CardLinkProbeSlot& slot = cl.probes[probe_slot_index(0, 1)];
  slot.handle.store(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GT(slot.handle.load(), 0);

  std::thread monitor([&] { (void)probe_eth0_channel_init(cl, 0, 1); });
  clock.wait_for_sleepers(1);  // the slot is closed and the monitor waits
  std::atomic<bool> retried{false};
  std::thread receiver([&] {
    (void)probe_eth0_channel_init(cl, 0, 1);
    retried = true;
  });
  // Only a set-up that ignores the one under way gets through before the clock moves.
  (void)kit::wait_until([&] { return retried.load(); }, 300);
  clock.advance_ms(400);
  monitor.join();
  if (!retried.load()) {
    clock.wait_for_sleepers(1);  // the receive thread's own close and wait
    clock.advance_ms(400);
  }
  receiver.join();

  EXPECT_GT(slot.handle.load(), 0);
  ::close(slot.handle.exchange(-1));
  plat::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in port = set_channel_addr(end->own_addr, end->own_port);
  EXPECT_EQ(::bind(probe.get(), reinterpret_cast<const sockaddr*>(&port), sizeof port), 0)
      << "a socket left over still holds " << text_of(port) << ": " << std::strerror(errno);
}

}  // namespace
}  // namespace cardlink
