// The simulated card with IPv4 packet ports (scripts/card-sim --net --ipv4): its factory
// configuration puts both ports on IPv4, paramd gives them the addresses of their default IP
// configuration, and a ping from the client namespace reaches the card's 192.168.1.11 through
// the packet-engine stand-in and is answered by the card's kernel. The IPv4 grandmaster's service
// word starts ucgm4 (process ucgm40), which reads its start-up values and serves its management
// socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "card_sim_fixture.h"
#include "kit/program.h"
#include "kit/wait.h"

namespace {

using CardSimIpv4 = card_sim_test::CardSimTest;

TEST_F(CardSimIpv4, LanReachesThePortsIpv4AddressThroughTheEngine) {
  ASSERT_TRUE(start_card({"--ipv4"})) << card_logs();
  const std::string ip = kit::find_program("ip");
  auto addresses = [&](const std::string& ns, const std::string& dev) {
    return kit::run_program({ip, "-n", ns, "-4", "-o", "addr", "show", "dev", dev}, {}, {}, 10000).output;
  };
  EXPECT_NE(addresses(lan_ns_, "ioc1e2").find("192.168.1.100/24"), std::string::npos);
  EXPECT_NE(addresses(lan_ns_, "ioc1e3").find("192.168.2.100/24"), std::string::npos);

  // paramd gives the ports their addresses once it has started; the first answered ping is the
  // card's kernel on port 0's address.
  const bool answered = kit::wait_until(
      [&] {
        return kit::run_program({ip, "netns", "exec", lan_ns_, kit::find_program("ping"), "-c", "1", "-W", "1",
                                 "192.168.1.11"},
                                {}, {}, 10000)
            .ok();
      },
      180000);
  ASSERT_TRUE(answered) << card_logs() << "\ncommands:\n" << kit::read_file(card_root_ + "/tmp/.sim_commands");
  EXPECT_NE(addresses(card_ns_, "eth2").find("192.168.1.11/24"), std::string::npos) << addresses(card_ns_, "eth2");
  EXPECT_NE(paramcli("2 1177 0 0 0").find("Param is: 0"), std::string::npos) << "port 0 on IPv4";
  EXPECT_NE(paramcli("2 1177 0 1 0").find("Param is: 0"), std::string::npos) << "port 1 on IPv4";

  // Port 0's grandmaster is the IPv4 build's service word: ucgm4 runs for it and listens on its
  // management socket.
  EXPECT_NE(kit::read_file(card_root_ + "/tmp/.sim_commands").find("service start ucgm40"), std::string::npos);
  const std::string socket = card_root_ + "/tmp/.gmbase2";
  EXPECT_TRUE(kit::wait_until([&] { return service_pid("ucgm40") != 0 && std::filesystem::exists(socket); }, 180000))
      << card_logs();
  EXPECT_EQ(service_pid("ucgm60"), 0) << "no IPv6 grandmaster on an IPv4 port";
}

}  // namespace
