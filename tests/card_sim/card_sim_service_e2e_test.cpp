// A simulated card's packet service changed at run time: scripts/card-sim --net, whose paramd
// starts port 0's PTP grandmaster through the service command at its start; a SET of port 0's
// "Packet Service" to NTP server (2) then really stops the grandmaster and starts the NTP daemon,
// each found by its process name as the card's pidof finds it (the simulated card's ports are
// IPv6 ones: ucgm60 and ntpsrv60).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"

namespace {

class CardSimService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(root_.ok());
    suffix_ = "cs" + std::to_string(::getpid());
    card_root_ = root_.path() + "/card";
  }
  void TearDown() override {
    if (::geteuid() != 0) {
      return;
    }
    card_.stop();
    // card-sim removes its namespaces when it stops; whatever a failed run left goes here.
    for (const char* prefix : {"lan-", "ioc1-", "ioc1-fpga-", "imc1-"}) {
      (void)kit::run_program({kit::find_program("ip"), "netns", "del", prefix + suffix_}, {}, {}, 10000);
    }
  }
  // The process id the service stand-in keeps for a process name, when that process runs.
  pid_t running(const std::string& name) const {
    const std::string text = kit::read_file(card_root_ + "/tmp/.sim_service_" + name);
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
  }
  std::string paramcli(const std::string& request) const {
    return kit::run_program({kit::program("paramcli")}, {{"CARD_ROOT", card_root_}}, request + "\nx\n", 60000).output;
  }

  kit::TempCardRoot root_;
  std::string suffix_;
  std::string card_root_;
  kit::ChildProgram card_;
};

TEST_F(CardSimService, PacketServiceChangeStopsTheGrandmasterAndStartsTheNtpDaemon) {
  ASSERT_TRUE(card_.start({"/bin/bash", kit::source_dir() + "/scripts/card-sim", "--net", "--root", card_root_},
                          {{"CARD_NETNS_SUFFIX", suffix_}, {"CARD_BUILD_DIR", kit::build_dir()}},
                          root_.path() + "/card-sim.log"));
  ASSERT_TRUE(kit::wait_until([&] { return running("ucgm60") != 0; }, 120000)) << card_.log();
  const pid_t grandmaster = running("ucgm60");
  EXPECT_EQ(running("ntpsrv60"), 0);

  const std::string reply = paramcli("1 1075 0 0 0 2");
  EXPECT_NE(reply.find("Param set to"), std::string::npos) << reply << "\n" << card_.log();
  EXPECT_TRUE(kit::wait_until([&] { return ::kill(grandmaster, 0) != 0 && running("ucgm60") == 0; }, 60000))
      << card_.log();
  EXPECT_TRUE(kit::wait_until([&] { return running("ntpsrv60") != 0; }, 120000)) << card_.log();
  EXPECT_TRUE(card_.wait_for_log("port 0 serves NTP", 60000)) << card_.log();
  EXPECT_NE(paramcli("2 1075 0 0 0").find("Param is: 2"), std::string::npos);
  EXPECT_TRUE(card_.running()) << card_.log();
}

}  // namespace
