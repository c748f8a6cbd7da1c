// Three card-communication daemons, the management card (imccard) and the two I/O cards
// (cardlinkd), each in a network namespace of this test, joined as in the chassis by veth pairs
// named eth0 and eth1:
//
//   IMC eth0 - IOC1 eth0,   IMC eth1 - IOC2 eth0,   IOC1 eth1 - IOC2 eth1
//
// The daemons configure the links themselves (the interface stand-ins apply their commands in
// these namespaces only) and ping for real. The cards' clocks run CARD_TIME_SCALE times faster.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "paramdb/packet.h"
#include "platform/alarm_store.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

using kit::ChildProgram;
using kit::program;

constexpr const char* kScale = "20";
constexpr int kGenerous = 90000;

int ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return kit::run_program(std::move(args)).exit_code;
}

class Chassis : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(base_.ok());
    const std::string tag = std::to_string(::getpid());
    for (int c = 0; c < 3; ++c) {
      ns_[c] = "cc" + std::to_string(c) + "-" + tag;
      root_[c] = base_.path() + "/" + std::to_string(c);
      std::filesystem::create_directories(root_[c] + "/tmp");
      ASSERT_EQ(ip({"netns", "add", ns_[c]}), 0);
      made_[c] = true;
      ip({"-n", ns_[c], "link", "set", "lo", "up"});
    }
    // The three links, each a veth pair named as the card's interfaces.
    const struct {
      int a;
      const char* a_if;
      int b;
      const char* b_if;
    } links[] = {{0, "eth0", 1, "eth0"}, {0, "eth1", 2, "eth0"}, {1, "eth1", 2, "eth1"}};
    for (const auto& l : links) {
      ASSERT_EQ(ip({"-n", ns_[l.a], "link", "add", l.a_if, "type", "veth", "peer", "name", l.b_if, "netns", ns_[l.b]}),
                0);
    }
    // The I/O cards' FPGA models: slots IOC1 and IOC2, the peer card present.
    set_status(1, plat::fpga::kStatusPeerPresent);
    set_status(2, plat::fpga::kStatusPeerPresent | plat::fpga::kStatusSlotIoc2);
  }

  void TearDown() override {
    for (ChildProgram& p : procs_) {
      p.stop(2000);
    }
    plat::set_card_root("");
    for (int c = 0; c < 3; ++c) {
      if (made_[c]) {
        ip({"netns", "del", ns_[c]});
      }
    }
  }

  void set_status(int card, std::uint32_t word) {
    plat::set_card_root(root_[card]);
    plat::fpga::Model* m = plat::fpga::Model::attach();
    ASSERT_NE(m, nullptr);
    m->set_status_word(word);
    plat::set_card_root("");
  }

  // The management card's daemon (on its IP set, with the I/O cards named present) or an I/O
  // card's.
  void start(int card, const std::string& imc_ip_set = "1", const std::string& iocs = "12") {
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", ns_[card]};
    if (card == 0) {
      argv.insert(argv.end(), {program("imccard"), "-f", imc_ip_set, iocs});
    } else {
      argv.insert(argv.end(), {program("cardlinkd"), "-f", std::to_string(card)});
    }
    ASSERT_TRUE(procs_[card].start(
        argv, {{"CARD_ROOT", root_[card]}, {"CARD_BIN_DIR", kit::build_dir() + "/bin"}, {"CARD_TIME_SCALE", kScale}},
        base_.path() + "/card" + std::to_string(card) + ".out"));
  }

  // The status of a far card as a card's client sees it (255 while the channel is down).
  int status_of(int from, std::uint8_t card) {
    plat::set_card_root(root_[from]);
    std::uint8_t status = 0xAA;
    const int rc = ccom_get_status(card, &status);
    plat::set_card_root("");
    return rc == 0 ? status : -1;
  }
  bool linked(int from, std::uint8_t card) {
    return kit::wait_until([&] { return status_of(from, card) == 0; }, kGenerous);
  }
  std::string log(int card) { return kit::read_file(base_.path() + "/card" + std::to_string(card) + ".out"); }

  std::vector<plat::alarm::Event> alarm_events(int card, std::uint32_t instance) {
    plat::set_card_root(root_[card]);
    std::vector<plat::alarm::Event> out;
    for (const plat::alarm::Event& e : plat::alarm::events()) {
      if (e.id == 0 && e.instance == instance) {
        out.push_back(e);
      }
    }
    plat::set_card_root("");
    return out;
  }

  kit::TempCardRoot base_;
  std::string ns_[3];
  std::string root_[3];
  bool made_[3] = {false, false, false};
  ChildProgram procs_[3];
};

TEST_F(Chassis, CardsJoinAndCarryRequestsRecordsAndStatistics) {
  for (int c = 0; c < 3; ++c) {
    start(c);
  }
  ASSERT_TRUE(linked(1, 0)) << log(1);
  ASSERT_TRUE(linked(2, 0)) << log(2);
  ASSERT_TRUE(linked(2, 1)) << log(2);
  // Each card sees the others once its own keep-alives have been answered, which on a loaded
  // machine comes after the far card saw it.
  ASSERT_TRUE(linked(0, 1)) << log(0);
  ASSERT_TRUE(linked(1, 2)) << log(1);

  // A parameter request of IOC1 to the management card is answered on IOC1's reply socket.
  plat::UniqueFd replies = plat::unix_listen(root_[1] + "/tmp/.paramd_r", 8, 0600);
  ASSERT_TRUE(replies);
  paramdb::ParamPacket get;
  ASSERT_TRUE(paramdb::make_param_request(get, paramdb::GET_PARAM, 92, 0, 0, 0, ""));
  get.sender_slot = 0;
  std::array<std::uint8_t, paramdb::kParamPacketMax> bytes{};
  const std::size_t len = paramdb::encode_param_packet(get, bytes);
  plat::set_card_root(root_[1]);
  std::uint8_t result = 0xAA;
  ASSERT_EQ(ccom_forward(0, CCOM_DAEMON_PARAMD, bytes.data(), static_cast<int>(len), &result), 0);
  EXPECT_EQ(result, 0);
  plat::set_card_root("");
  pollfd p{replies.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  plat::UniqueFd conn(::accept(replies.get(), nullptr, nullptr));
  std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
  const ssize_t n = plat::recv_some(conn.get(), buf, 5000);
  ASSERT_GT(n, 0);
  paramdb::ParamPacket reply;
  ASSERT_EQ(paramdb::decode_param_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), reply),
            paramdb::ParamDecode::kOk);
  EXPECT_EQ(reply.command, paramdb::GET_PARAM_RESP);
  EXPECT_EQ(reply.id, 92);
  EXPECT_EQ(paramdb::param_value_text(reply), "0");

  // The far card's statistics: IOC2 seen from IOC1 over their own link has sent keep-alive
  // answers on it.
  plat::set_card_root(root_[1]);
  std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
  ASSERT_EQ(ccom_get_statistic(2, record), 0);
  plat::set_card_root("");
  const std::uint32_t eth1_sent = (std::uint32_t{record[16]} << 24) | (std::uint32_t{record[17]} << 16) |
                                  (std::uint32_t{record[18]} << 8) | record[19];
  EXPECT_GT(eth1_sent, 0u);

  // A probe line of IOC2 reaches the management card's reader of probe 1. A line may be lost on
  // its way, so each try sends one. A read that gave up (5 s without a line) closed the
  // reader's connection, which the daemon notices only when its next write there fails, losing
  // that line: the reader then disables the channel, which closes the connection on the
  // daemon's side too, so that the next line waits for the reader's next connection.
  const char line[] = "f 1 2 3";
  std::array<char, 1024> got{};
  std::int32_t got_len = 0;
  const bool arrived = kit::wait_until(
      [&] {
        plat::set_card_root(root_[2]);
        (void)ccom_forward_probe(CCOM_DAEMON_PROBE, 1, line, sizeof line);
        plat::set_card_root(root_[0]);
        const int rc = ccom_get_probe_data(1, got.data(), &got_len);
        if (rc != 0) {
          (void)ccom_probe_disable(1);
        }
        plat::set_card_root("");
        return rc == 0 && got_len > 0;
      },
      kGenerous);
  ASSERT_TRUE(arrived) << log(0);
  EXPECT_STREQ(got.data(), line);
  plat::set_card_root(root_[0]);
  ccom_probe_disable(1);
  plat::set_card_root("");
}

// The management card's end of the link to IOC1 while IOC1 answers pings but no keep-alives:
// down once 37 keep-alives went unanswered, alarm 0 for IOC1 raised once; once IOC1's daemon
// answers, the link is up again and the 48th good tick clears the alarm, once.
TEST_F(Chassis, SilentFarEndRaisesTheLinkAlarmOnceAndGoodTicksClearIt) {
  ip({"-n", ns_[1], "addr", "add", "172.16.250.11/29", "dev", "eth0"});
  ip({"-n", ns_[1], "link", "set", "eth0", "up"});
  start(0, "1", "1");
  ASSERT_TRUE(
      kit::wait_until([&] { return !alarm_events(0, 1).empty() && alarm_events(0, 1).back().state == 1; }, kGenerous))
      << log(0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // more than 37 further ticks
  std::vector<plat::alarm::Event> raised = alarm_events(0, 1);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].state, 1u);

  start(1);
  ASSERT_TRUE(linked(1, 0)) << log(1);
  ASSERT_TRUE(kit::wait_until([&] { return alarm_events(0, 1).size() >= 2; }, kGenerous)) << log(0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<plat::alarm::Event> all = alarm_events(0, 1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].state, 0u);
}

// IOC1 starts on IP set 1 while the management card runs on set 0: with its pings unanswered it
// steps 1, 2, 0 and the link comes up on the management card's set.
TEST_F(Chassis, IoCardStepsToTheManagementCardsIpSet) {
  start(0, "0", "1");
  start(1);
  ASSERT_TRUE(kit::wait_until([&] { return log(0).size() > 0; }, kGenerous));
  plat::set_card_root(root_[1]);
  ASSERT_TRUE(kit::wait_until(
      [&] {
        std::uint8_t set = 0xFF;
        return ccom_get_ipaddr_set(&set) == 0 && set == 0;
      },
      kGenerous))
      << log(1);
  plat::set_card_root("");
  ASSERT_TRUE(linked(1, 0)) << log(1);
  const std::string commands = kit::read_file(root_[1] + "/tmp/.sim_commands");
  const std::size_t on2 = commands.find("netifcfg -s eth0 address 192.168.250.11");
  const std::size_t on0 = commands.find("netifcfg -s eth0 address 10.0.250.11");
  ASSERT_NE(on2, std::string::npos);
  ASSERT_NE(on0, std::string::npos);
  EXPECT_LT(on2, on0);
}

}  // namespace
