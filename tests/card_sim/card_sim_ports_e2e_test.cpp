// Port 0's grandmaster on a simulated card, seen from outside (one card start): it starts with the
// port's link speed as the card's driver reports it, and hears of a renegotiated speed from
// paramd's supervision loop; its thread counters (management request 42) follow its client MAC
// thread and the frames its port receives; and an IPv6 static client set through paramcli joins
// its client list, while an IPv4 address is refused on that IPv6 port.
// card-sim runs with --debug so that paramd's log lines reach its output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "korv_ptp.h"
#include "platform/codec.h"

namespace {

constexpr std::uint16_t kPort0 = 2;  // the grandmaster of eth2

class CardSimPorts : public card_sim_test::CardSimTest {
 protected:
  // The link speed code the grandmaster keeps (request 61); -1 while it does not answer.
  static int link_speed() {
    std::uint32_t code = 0;
    return PTP_getEthLinkSpeed(kPort0, &code) == 0 ? static_cast<int>(code) : -1;
  }
  // Request 42's six counters (offsets 8 to 19 of the reply: dispatcher, timer, client MAC, two
  // reserved, receive); false when the grandmaster does not answer.
  static bool thread_counters(std::uint16_t (&words)[6]) {
    std::uint8_t info[12] = {};
    if (PTP_getThreadsInfo(kPort0, info) != 0) {
      return false;
    }
    for (std::size_t i = 0; i < 6; ++i) {
      words[i] = plat::get_be16(info + 2 * i);
    }
    return true;
  }
  // The static clients in the grandmaster's client list, walked as a caller does (lock, count,
  // each record by its index from 1, unlock); nullopt while the grandmaster does not answer.
  static std::optional<std::vector<PtpClientRecord>> static_clients() {
    if (PTP_lockClientList(kPort0) != 0) {
      return std::nullopt;
    }
    std::optional<std::vector<PtpClientRecord>> list;
    std::uint32_t count = 0;
    if (PTP_getCurrentAssocClientsNum(kPort0, &count) == 0) {
      list.emplace();
      for (std::uint32_t index = 1; index <= count; ++index) {
        PtpClientRecord record{};
        if (PTP_getClientListByIndex(kPort0, index, &record) != 0) {
          list.reset();
          break;
        }
        if (record.isStatic != 0) {
          list->push_back(record);
        }
      }
    }
    (void)PTP_unlockClientList(kPort0);
    return list;
  }
  // Replaces a model file of the card whole (a reader sees the old text or the new, never a part).
  void write_card_file(const std::string& card_path, const std::string& text) const {
    const std::string path = card_root_ + card_path;
    {
      std::ofstream out(path + ".new", std::ios::trunc);
      out << text;
    }
    std::filesystem::rename(path + ".new", path);
  }
  // Alarms raised now with this id ("id instance value" lines of the alarm stand-in).
  bool alarm_raised(int id) const {
    std::istringstream lines(kit::read_file(card_root_ + "/tmp/.alarm_state"));
    std::string line;
    while (std::getline(lines, line)) {
      if (std::atoi(line.c_str()) == id) {
        return true;
      }
    }
    return false;
  }
  // Sends `frames` PTP Signaling headers from the client namespace to the card's port 0
  // (its configured fd00:1::111), one every interval_ms; the number sent.
  int send_frames(int frames, int interval_ms) const {
    int sent = 0;
    (void)kit::in_netns(lan_ns_, [&] {
      plat::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(320);
      if (!s || ::inet_pton(AF_INET6, "fd00:1::111", &to.sin6_addr) != 1) {
        return;
      }
      std::uint8_t frame[44] = {0x0C, 0x02, 0x00, 44};  // Signaling, version 2, length 44
      for (int i = 0; i < frames; ++i) {
        frame[31] = static_cast<std::uint8_t>(i);  // sequenceId
        if (::sendto(s.get(), frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof frame)) {
          ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      }
    });
    return sent;
  }
};

TEST_F(CardSimPorts, LinkSpeedThreadCountersAndAnIpv6StaticClient) {
  // Both ports on IPv6 (as card-sim's own factory configuration has them), port 0 on the
  // unique-local prefix of the client side's fd00:1::100, so that a static client there is on the
  // port's subnet.
  ASSERT_NO_FATAL_FAILURE(
      write_factory("1177\t0\t0\t0\t1\n"
                    "1177\t0\t1\t0\t1\n"
                    "1178\t0\t0\t0\tFD000001000000000000000000000111,64,00000000000000000000000000000000\n"));
  ASSERT_TRUE(start_card({"--debug"})) << card_logs();
  ASSERT_TRUE(kit::run_program({kit::find_program("ip"), "-n", lan_ns_, "addr", "add", "fd00:1::100/64", "dev",
                                "ioc1e2", "nodad"},
                               {}, {}, 10000)
                  .ok());
  plat::set_card_root(card_root_);
  // Once started, paramd applies each port's IP configuration and starts the port's protocol
  // daemon again; that has ended for port 0 when port 1's address is given.
  ASSERT_TRUE(kit::wait_until(
      [&] {
        return kit::read_file(card_root_ + "/tmp/.sim_commands").find("ip -6 addr add fe80::211/64 dev eth3") !=
               std::string::npos;
      },
      180000))
      << card_logs();
  // The grandmaster starts with the port's speed as paramd reads it: 1000 Mbit/s, code 2.
  ASSERT_TRUE(kit::wait_until([&] { return link_speed() == 2 || !card_.running(); }, 180000)) << card_logs();
  ASSERT_EQ(link_speed(), 2) << card_logs();

  // The link renegotiates at 100 Mbit/s: its supervision loop reads the driver every fifth second
  // and passes the new code (1) on to the grandmaster, once the loop's quiet steps run again after
  // port 1's restart.
  ASSERT_TRUE(card_.wait_for_log("istate_act_ip_restart, ok, ind=0,1", 180000)) << card_logs();
  // On an idle machine the new code arrives within 10 s; in a loaded test stage the loop's passes
  // after the restarts (the configuration save among them) can hold its quiet steps longer, so
  // the test waits up to a minute and records the delay.
  write_card_file("/sys/class/net/eth2/speed", "100\n");
  const auto changed = std::chrono::steady_clock::now();
  EXPECT_TRUE(kit::wait_until([&] { return link_speed() == 1; }, 60000)) << "code " << link_speed() << "\n"
                                                                         << card_logs();
  RecordProperty(
      "link_speed_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed).count()));
  EXPECT_EQ(card_.log().find("istate_check_curr_link_speed, 0, failed"), std::string::npos) << card_logs();

  // Request 42 while a client sends ten frames: the client MAC thread's word grows by its passes
  // (one a second) and the receive word by the frames received, once the last of them has passed
  // the engine and the receive thread.
  std::uint16_t before[6] = {};
  std::uint16_t after[6] = {};
  ASSERT_TRUE(thread_counters(before));
  const int frames = send_frames(10, 200);
  ASSERT_EQ(frames, 10);
  const auto grew = [&](int i) { return static_cast<std::uint16_t>(after[i] - before[i]); };
  EXPECT_TRUE(kit::wait_until([&] { return thread_counters(after) && grew(2) >= 1 && grew(5) >= frames; }, 30000))
      << "client MAC passes " << grew(2) << ", frames received " << grew(5);
  EXPECT_EQ(after[3], 0);  // the two reserved words
  EXPECT_EQ(after[4], 0);

  // An IPv6 static client of port 0 (an IPv6 port): its address, clock identity and state.
  const std::string address = "fd00:1::100";
  for (const std::string& request : {"1 1041 0 0 0 " + address, std::string("1 1043 0 0 0 00:1b:19:ff:fe:00:00:05")}) {
    const std::string reply = paramcli(request);
    EXPECT_NE(reply.find("Param set to:"), std::string::npos) << request << "\n" << reply;
  }
  EXPECT_NE(paramcli("2 1041 0 0 0").find("Param is: " + address), std::string::npos);
  // Switched on, the node is served without negotiation: a static entry of the client list with
  // that address and clock identity.
  const std::string on = paramcli("1 1040 0 0 0 1");
  EXPECT_NE(on.find("Param set to:"), std::string::npos) << on;
  std::uint8_t binary[16] = {};
  ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), binary), 1);
  std::optional<std::vector<PtpClientRecord>> clients;
  const auto listed = [&] {
    clients = static_clients();
    for (const PtpClientRecord& r : clients.value_or(std::vector<PtpClientRecord>{})) {
      static constexpr std::uint8_t kClockId[8] = {0x00, 0x1b, 0x19, 0xff, 0xfe, 0x00, 0x00, 0x05};
      if (r.address.networkProtocol == 2 && r.address.addressLength == 16 &&
          std::memcmp(r.address.address, binary, sizeof binary) == 0 &&
          std::memcmp(r.clockIdentity, kClockId, sizeof kClockId) == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(kit::wait_until(listed, 10000))
      << (clients ? std::to_string(clients->size()) + " static clients" : "no client list") << "\n"
      << card_logs();
  EXPECT_FALSE(alarm_raised(43)) << kit::read_file(card_root_ + "/tmp/.alarm_state");

  // An IPv4 address on the IPv6 port: refused by the validator, nothing stored.
  const std::string refused = paramcli("1 1041 0 0 1 10.1.2.3");
  EXPECT_NE(refused.find("Invalid value"), std::string::npos) << refused;
  EXPECT_NE(paramcli("2 1041 0 0 1").find("Param is: 0.0.0.0"), std::string::npos);
  EXPECT_TRUE(card_.wait_for_log("istate_check_unicast_addr, failed, 10.1.2.3", 10000)) << card_logs();
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
