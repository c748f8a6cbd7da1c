// A simulated card serving NTP on a network, as a person runs it: scripts/card-sim --net with
// port 0's packet service NTP server (ntpsrv6 programs the packet engine; the packet-engine
// stand-in in line on the port answers), and a real chronyd (-Q: it measures and never touches a
// clock) in the client namespace. Once the card is told it is locked to GPS with a valid time,
// chronyd's measurements of the card show leap indicator normal, stratum 1, reference id "GPS",
// every packet test passed and the card's time in UTC.
//
// chronyd 4.3 cannot name a link-local server with its interface, so the card's port carries
// the unique-local address fd00::111 (its configuration and its interface) for this client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "card_sim_peers.h"
#include "kit/wait.h"
#include "korv_ntp.h"
#include "platform/paths.h"

namespace {

constexpr std::uint16_t kPort = 2;  // eth2: the request socket "/tmp/.ntpsrv42"

class CardSimNtp : public card_sim_test::CardSimTest {
 protected:
  void TearDown() override {
    chronyd_.stop();
    CardSimTest::TearDown();
  }

  kit::ChildProgram chronyd_;
};

TEST_F(CardSimNtp, ChronydMeasuresTheCardAsAStratumOneServer) {
  // The card's factory configuration: port 0 on IPv6 (the NTP daemon ntpsrv6), an NTP server on
  // fd00::111.
  ASSERT_NO_FATAL_FAILURE(
      write_factory("1177\t0\t0\t0\t1\n"
                    "1075\t0\t0\t0\t2\n"
                    "1178\t0\t0\t0\tFD000000000000000000000000000111,64,00000000000000000000000000000000\n"));
  ASSERT_TRUE(start_card()) << card_logs();
  const std::string ip = kit::find_program("ip");
  for (const auto& step : std::vector<std::vector<std::string>>{
           {ip, "-n", card_ns_, "addr", "add", "fd00::111/64", "dev", "eth2", "nodad"},
           {ip, "-n", lan_ns_, "addr", "add", "fd00::100/64", "dev", "ioc1e2", "nodad"},
       }) {
    ASSERT_TRUE(kit::run_program(step, {}, {}, 10000).ok());
  }

  // The daemon serves its request socket once it has started; then the card is locked to GPS.
  plat::set_card_root(card_root_);
  ASSERT_TRUE(kit::wait_until([&] { return card_.log().find("port 0 serves NTP") != std::string::npos; }, 120000))
      << card_logs();
  ASSERT_TRUE(kit::wait_until([&] { return NTP_setTimeValid(kPort, 1) == 0; }, 60000)) << card_logs();
  ASSERT_EQ(NTP_setTimeSource(kPort, 2), 0);
  ASSERT_EQ(NTP_setSystemMode(kPort, 4), 0);
  std::uint8_t stratum = 0;
  ASSERT_EQ(NTP_getStratum(kPort, &stratum), 0);
  ASSERT_EQ(stratum, 1);

  const std::string dir = root_.path() + "/chrony";
  const std::string cfg =
      card_sim_test::write_chrony_config(dir,
                                         "server fd00::111 iburst minpoll -2 maxpoll -2\nport 0\nlog measurements\n");
  ASSERT_TRUE(chronyd_.start({ip, "netns", "exec", lan_ns_, kit::find_program("chronyd"), "-x", "-u", "root", "-d",
                              "-Q", "-f", cfg},
                             {}, root_.path() + "/chronyd.out"));
  ASSERT_TRUE(kit::wait_until([&] { return !chronyd_.running(); }, 60000)) << chronyd_.log();

  const auto samples = card_sim_test::chrony_measurements(kit::read_file(dir + "/measurements.log"), "fd00::111");
  for (const card_sim_test::ChronyMeasurement& m : samples) {
    EXPECT_EQ(m.leap, "N") << m.line;
    EXPECT_EQ(m.stratum, "1") << m.line;
    EXPECT_EQ(m.tests123, "111") << m.line;
    EXPECT_EQ(m.tests567, "111") << m.line;
    EXPECT_EQ(m.refid, "47505300") << m.line;
    EXPECT_LT(std::fabs(m.offset_s), 0.1) << "offset of " << m.line;
  }
  EXPECT_GE(samples.size(), 2u) << kit::read_file(dir + "/measurements.log") << chronyd_.log() << card_logs();
  EXPECT_NE(chronyd_.log().find("System clock wrong by"), std::string::npos) << chronyd_.log();
}

}  // namespace
