// The operator menus against the daemons of a simulated card (scripts/card-sim --net), run as an
// operator runs them: the programs with their standard input scripted. ptpmenu and ssmmenu talk
// to the grandmaster ucgm6 of port 0 and the SyncE daemon ssmd; ntpmenu to ntpsrv6 of a card
// whose port 0 serves NTP (--ntp). The operator tools fpgareg, cardlinktest, todcli, hsbd_ctrl and
// hmonstat reach the card's FPGA model, its card-communication daemon (linked to the simulated
// management card), its time-of-day daemon and its redundancy daemon; enginecli and paramcli read
// engine values through the link daemon enginelinkd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/wait.h"

namespace {

class CardSimMenus : public card_sim_test::CardSimTest {
 protected:
  // One run of a menu on the card with this input; its output.
  std::string menu(const std::string& name, const std::string& input) { return tool({name}, input).output; }

  // Runs the input until the output holds `text` (the daemon may still be starting).
  bool menu_until(const std::string& name, const std::string& input, const std::string& text, std::string& out) {
    return kit::wait_until(
        [&] {
          out = menu(name, input);
          return out.find(text) != std::string::npos;
        },
        180000);
  }
};

TEST_F(CardSimMenus, PtpAndSynceMenusDriveTheRunningDaemons) {
  ASSERT_TRUE(start_card()) << card_logs();
  std::string out;
  ASSERT_TRUE(menu_until("ptpmenu", "2\n\n0\n", "Clock ID:\t\t ", out)) << out << card_logs();

  // A value set from the menu is what the summary then reads back, once the grandmaster's
  // dispatcher has applied it: the set reaches the engine through its event queue, and the
  // summary may be read before a loaded machine ran the dispatcher.
  out = menu("ptpmenu", "6\n77\n\n0\n");
  EXPECT_NE(out.find("\nCommand successful! "), std::string::npos) << out;
  EXPECT_TRUE(menu_until("ptpmenu", "2\n\n0\n", "Priority1:\t\t 77\n", out)) << out;
  // The tool offers profiles 0-5; the grandmaster refuses one it does not serve.
  out = menu("ptpmenu", "31\n4\n\n0\n");
  EXPECT_NE(out.find("\nCommand error!!! "), std::string::npos) << out;

  ASSERT_TRUE(menu_until("ssmmenu", "1\n\n0\n", "SSM Option:\t\t ", out)) << out << card_logs();
  out = menu("ssmmenu", "2\n2\n1\n\n1\n\n0\n");
  EXPECT_NE(out.find("\nCommand successful! "), std::string::npos) << out;
  EXPECT_NE(out.find("   2 \t "), std::string::npos) << out;
  EXPECT_NE(out.find("   1 \t "), std::string::npos) << out;
}

TEST_F(CardSimMenus, NtpMenuDrivesTheRunningDaemon) {
  ASSERT_TRUE(start_card({"--ntp"})) << card_logs();
  ASSERT_TRUE(card_.wait_for_log("port 0 serves NTP", 120000)) << card_logs();
  std::string out;
  ASSERT_TRUE(menu_until("ntpmenu", "5\n1\n\n0\n", "\nCommand successful! ", out)) << out << card_logs();
  out = menu("ntpmenu", "8\n4\n\n2\n\n0\n");
  EXPECT_NE(out.find("\nCommand successful! "), std::string::npos) << out;
  EXPECT_NE(out.find("Time Valid:\t\t Valid\n"), std::string::npos) << out;
  EXPECT_NE(out.find("System Mode:\t\t Normal\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NTP Stratum:\t\t "), std::string::npos) << out;
}

// A counter of cardlinktest's statistics printout ("<label> ... - N"), or -1.
long statistics_counter(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  const std::size_t dash = at == std::string::npos ? at : out.find("- ", at);
  return dash == std::string::npos ? -1 : std::strtol(out.c_str() + dash + 2, nullptr, 10);
}

TEST_F(CardSimMenus, OperatorToolsReachTheRunningCard) {
  ASSERT_TRUE(start_card()) << card_logs();
  std::string out;
  plat::CommandResult r;
  // Engine values travel from rtesim's engine through the link daemon: the oscillator's code 3
  // (engine value 42) is paramd's oscillator type 2 (parameter 2037). The link daemon may still be
  // starting, and paramd after it.
  EXPECT_TRUE(kit::wait_until(
      [&] {
        out = tool({"enginecli", "--readistate", "42", "0", "0"}).output;
        return out == "Read Istate id 42 Index1=0 Index2=0 Value= 3\nStatus=0\n";
      },
      120000))
      << out << card_logs();
  EXPECT_TRUE(menu_until("paramcli", "2 2037 0 0 0\nx\n", "Param is: 2\n", out)) << out;

  r = tool({"fpgareg"}, "b 2\nw 40 abcd\nr 40\nx\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("W: 0x40: 0x0000ABCD\n> R: 0x40: 0x0000ABCD\n"), std::string::npos) << r.output;

  // The card link to the management card carries keep-alives both ways.
  EXPECT_TRUE(kit::wait_until(
      [&] {
        out = tool({"cardlinktest", "1", "0"}, "5\nx\n").output;
        return statistics_counter(out, "Local Eth0 keep-alive rcv message count") > 0;
      },
      120000))
      << out << card_logs();

  ASSERT_TRUE(menu_until("todcli", "5\nx\n", "Leap sec: 37 \n", out)) << out;
  // The time-of-day daemon synced with the management card's clock daemon (its sync request is
  // there) and reported the card's time valid, as the FPGA model's time status says; the Linux
  // time it set is only recorded below the card's root.
  EXPECT_TRUE(menu_until("paramcli", "2 1119 0 0 0\nx\n", "Param is: 1\n", out)) << out << card_logs();
  std::ifstream imc_record(card_root_ + "/imc/tmp/.imc_clock_received");
  std::stringstream imc_seen;
  imc_seen << imc_record.rdbuf();
  EXPECT_NE(imc_seen.str().find("64 06 00 00 00 00\n"), std::string::npos) << imc_seen.str();
  EXPECT_TRUE(std::filesystem::exists(card_root_ + "/tmp/.sim_system_time"));
  ASSERT_TRUE(kit::wait_until(
      [&] {
        return tool({"hsbd_ctrl", "status"}).output.find("HSBD status:") != std::string::npos;
      },
      60000));
  r = tool({"hsbd_ctrl", "arp", "eth5"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Execute failed. Try --help\n");
  // The health monitor is not part of the card's software: none runs on a simulated card.
  EXPECT_EQ(tool({"hmonstat"}).exit_code, 236);
}

}  // namespace
