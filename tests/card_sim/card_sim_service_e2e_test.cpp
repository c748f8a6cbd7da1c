// A simulated card's packet service changed at run time: scripts/card-sim --net, whose paramd
// starts port 0's PTP grandmaster through the service command at its start; a SET of port 0's
// "Packet Service" to NTP server (2) then really stops the grandmaster and starts the NTP daemon,
// each found by its process name as the card's pidof finds it (the simulated card's ports are
// IPv6 ones: ucgm60 and ntpsrv60).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "card_sim_fixture.h"
#include "kit/wait.h"

namespace {

using CardSimService = card_sim_test::CardSimTest;

TEST_F(CardSimService, PacketServiceChangeStopsTheGrandmasterAndStartsTheNtpDaemon) {
  ASSERT_TRUE(start_card()) << card_logs();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm60") != 0; }, 120000)) << card_logs();
  const pid_t grandmaster = service_pid("ucgm60");
  EXPECT_EQ(service_pid("ntpsrv60"), 0);

  const std::string reply = paramcli("1 1075 0 0 0 2");
  EXPECT_NE(reply.find("Param set to"), std::string::npos) << reply << "\n" << card_logs();
  EXPECT_TRUE(kit::wait_until([&] { return ::kill(grandmaster, 0) != 0 && service_pid("ucgm60") == 0; }, 60000))
      << card_logs();
  EXPECT_TRUE(kit::wait_until([&] { return service_pid("ntpsrv60") != 0; }, 120000)) << card_logs();
  EXPECT_TRUE(card_.wait_for_log("port 0 serves NTP", 60000)) << card_logs();
  EXPECT_NE(paramcli("2 1075 0 0 0").find("Param is: 2"), std::string::npos);
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
