// The simulated card with IPv4 packet ports (scripts/card-sim --net --ipv4) serving a real PTP
// client: ptp4l (linuxptp, UDPv4, free_running 1: it never touches a clock) in the client
// namespace asks port 0's 192.168.1.11 for unicast service. The card's IPv4 grandmaster (ucgm4,
// process ucgm40) must grant Announce, Sync and Delay_Resp, and the packet engine's frames must
// bring the client to SLAVE with its offset within 1 ms for 30 s. With profile 1 set through
// paramd the grandmaster serves multicast, and a multicast UDPv4 ptp4l follows the card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "card_sim_fixture.h"
#include "kit/program.h"
#include "kit/ptp4l.h"
#include "kit/wait.h"

namespace {

// The packet engine's response count (Delay_Resp answered) of engine 0 in the card's FPGA model.
unsigned long response_count(const std::string& root) {
  const plat::CommandResult r =
      kit::run_program({kit::program("fpgasim"), "--root", root, "get", "word", "0", "0x30"}, {}, {}, 10000);
  return r.ok() ? std::strtoul(r.output.c_str(), nullptr, 0) : 0;
}

using CardSimIpv4Ptp4l = card_sim_test::CardSimTest;

TEST_F(CardSimIpv4Ptp4l, Ptp4lOverUdpv4IsServedByUcgm4AndFollowsTheCard) {
  ASSERT_TRUE(start_card({"--ipv4"})) << card_.log();
  ptp4l_transport_ = "UDPv4";
  ptp4l_master_ = "192.168.1.11";

  kit::ChildProgram ptp4l;
  ASSERT_TRUE(start_served_ptp4l(ptp4l, ClientStart::kParamdAnswers))
      << kit::read_file(card_root_ + "/tmp/.sim_service.log");
  auto context = [&] {
    return "ptp4l:\n" + ptp4l.log() + "\ncard-sim:\n" + card_.log() + "\nservices:\n" +
           kit::read_file(card_root_ + "/tmp/.sim_service.log");
  };
  // The grants came from the IPv4 grandmaster, not an IPv6 one.
  EXPECT_NE(service_pid("ucgm40"), 0) << context();
  EXPECT_EQ(service_pid("ucgm60"), 0);

  // Until paramd has told the grandmaster that the card's time is valid, its Announce leaves the
  // UTC offset unmarked and the client compares the card's PTP time with its UTC clock (37 s
  // apart): the 30 s start once ten offsets in a row show one timescale.
  const std::size_t slave_at = ptp4l.log().size();
  ASSERT_TRUE(kit::wait_until(
      [&] {
        std::istringstream lines{ptp4l.log().substr(slave_at)};
        std::string line;
        int steady = 0;
        while (std::getline(lines, line)) {
          if (line.find("master offset") == std::string::npos) {
            continue;
          }
          steady = kit::ptp4l_offsets(line, 1'000'000).beyond.empty() ? steady + 1 : 0;
        }
        return steady >= 10;
      },
      180000))
      << context();

  // 30 s at ptp4l's default Sync interval of 1 s: 30 offsets, which a gap in the service would
  // delay past the wait's limit.
  const unsigned long answered_before = response_count(card_root_);
  const std::size_t from = ptp4l.log().size();
  ASSERT_TRUE(
      kit::wait_until([&] { return kit::ptp4l_offsets(ptp4l.log().substr(from), 1'000'000).count >= 30; }, 45000))
      << context();
  const std::string window = ptp4l.log().substr(from);
  const kit::Ptp4lOffsets offsets = kit::ptp4l_offsets(window, 1'000'000);
  EXPECT_TRUE(kit::ptp4l_follows(offsets, 1'000'000)) << window;
  RecordProperty("largest_offset_ns", std::to_string(offsets.largest_ns));
  EXPECT_EQ(window.find("ANNOUNCE_RECEIPT_TIMEOUT"), std::string::npos) << window;
  EXPECT_EQ(window.find("to LISTENING"), std::string::npos) << "the client left SLAVE";
  EXPECT_EQ(window.find("to MASTER"), std::string::npos) << "the client lost the card";
  // Its Delay_Req were answered by the engine all along.
  EXPECT_GT(response_count(card_root_), answered_before + 10);
  EXPECT_TRUE(card_.running()) << card_.log();
}

// Profile 1 restarts port 0's grandmaster in multicast addressing: a UDPv4 ptp4l without a
// unicast master table, which asks for no service, follows the engine's multicast frames.
TEST_F(CardSimIpv4Ptp4l, Profile1ServesAMulticastUdpv4Slave) {
  ASSERT_TRUE(start_card({"--ipv4"})) << card_.log();
  const std::string services = card_root_ + "/tmp/.sim_service.log";
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm40") != 0; }, 180000)) << kit::read_file(services);
  ASSERT_TRUE(kit::wait_until([&] { return paramcli("2 1000 0 0 0").find("Param is:") != std::string::npos; }, 120000));
  const std::string set = paramcli("1 1024 0 0 0 1");
  ASSERT_NE(set.find("Param set to: 1"), std::string::npos) << set;

  const std::string cfg = root_.path() + "/ptp4l-mc.cfg";
  std::ofstream(cfg) << "[global]\n"
                        "network_transport UDPv4\n"
                        "time_stamping software\n"
                        "free_running 1\n"
                        "slaveOnly 1\n"
                        "logging_level 7\n"
                        "summary_interval -10\n"
                        "freq_est_interval 0\n"
                        "uds_address "
                     << ptp4l_uds() << "\n";
  kit::ChildProgram ptp4l;
  ASSERT_TRUE(ptp4l.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg,
                           "-i", "ioc1e2", "-m"},
                          {}, root_.path() + "/ptp4l.log"));
  auto context = [&] {
    return "ptp4l:\n" + ptp4l.log() + "\ncard-sim:\n" + card_.log() + "\nservices:\n" + kit::read_file(services);
  };
  ASSERT_TRUE(ptp4l.wait_for_log("to UNCALIBRATED", 180000)) << context();
  ASSERT_TRUE(ptp4l_may_report_slave());
  ASSERT_TRUE(ptp4l.wait_for_log("to SLAVE", 30000)) << context();
  // Ten offsets in a row within 1 ms once the card's time is marked valid.
  const std::size_t slave_at = ptp4l.log().size();
  EXPECT_TRUE(kit::wait_until(
      [&] {
        std::istringstream lines{ptp4l.log().substr(slave_at)};
        std::string line;
        int steady = 0;
        while (std::getline(lines, line)) {
          if (line.find("master offset") == std::string::npos) {
            continue;
          }
          steady = kit::ptp4l_offsets(line, 1'000'000).beyond.empty() ? steady + 1 : 0;
        }
        return steady >= 10;
      },
      180000))
      << context();
  EXPECT_NE(service_pid("ucgm40"), 0) << kit::read_file(services);
}

}  // namespace
