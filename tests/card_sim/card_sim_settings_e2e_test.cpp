// Settings SET on paramd of a simulated card (scripts/card-sim --net --ntp) reach the running
// daemons: the NTP DSCP of port 0 reaches ntpsrv6 shifted into the type-of-service byte once its
// state is on, and an I/O connector made an output reaches the timing engine (rtesim behind the
// link daemon enginelinkd) together with its input switched off, in the engine and in paramd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/wait.h"
#include "korv_ntp.h"
#include "platform/paths.h"

namespace {

constexpr std::uint16_t kPort = 2;  // eth2, the NTP server's request socket "/tmp/.ntpsrv42"

class CardSimSettings : public card_sim_test::CardSimTest {
 protected:
  // SETs the parameter until paramd takes it (its daemons may still be starting).
  bool set_param(const std::string& args, std::string& out) {
    return kit::wait_until(
        [&] {
          out = paramcli("1 " + args);
          return out.find("Param set to") != std::string::npos;
        },
        120000);
  }
  std::string engine_value(const std::string& id, const std::string& i1) {
    return tool({"enginecli", "--readistate", id, i1, "0"}).output;
  }
};

TEST_F(CardSimSettings, NtpDscpAndConnectorReachTheRunningDaemons) {
  ASSERT_TRUE(start_card({"--ntp"})) << card_logs();
  ASSERT_TRUE(card_.wait_for_log("port 0 serves NTP", 120000)) << card_logs();
  plat::set_card_root(card_root_);

  std::string out;
  // The DSCP waits for its state: stored, then sent as 46 x 4 when the state goes on.
  ASSERT_TRUE(set_param("1121 0 0 0 46", out)) << out << card_logs();
  ASSERT_TRUE(set_param("1122 0 0 0 1", out)) << out << card_logs();
  std::uint8_t tos = 0;
  ASSERT_EQ(NTP_getDiffServCodePoint(kPort, &tos), 0);
  EXPECT_EQ(tos, 184);

  // Connector 1 made an output: the engine's IO config and its input 4 (off) in the engine and
  // in paramd's store.
  ASSERT_TRUE(set_param("2004 1 0 0 1", out)) << out << card_logs();
  EXPECT_EQ(engine_value("15", "1"), "Read Istate id 15 Index1=1 Index2=0 Value= 1\nStatus=0\n");
  EXPECT_EQ(engine_value("50", "4"), "Read Istate id 50 Index1=4 Index2=0 Value= 0\nStatus=0\n");
  EXPECT_NE(paramcli("2 2006 4 0 0").find("Param is: 0\n"), std::string::npos);
}

}  // namespace
