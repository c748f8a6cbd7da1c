// The simulated card on a network as its end-to-end tests run it: scripts/card-sim --net below a
// private card root, its namespaces named after this test's process so that tests running side
// by side keep apart, and always removed when the test ends (card-sim removes them when it stops;
// whatever a failed run left goes in TearDown). Root only (network namespaces).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/paths.h"

namespace card_sim_test {

class CardSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(root_.ok());
    suffix_ = "cs" + std::to_string(::getpid());
    lan_ns_ = "lan-" + suffix_;
    card_ns_ = "ioc1-" + suffix_;
    card_root_ = root_.path() + "/card";
  }
  void TearDown() override {
    if (::geteuid() != 0) {
      return;
    }
    plat::set_card_root("");
    // card-sim gives its card a minute to stop before it kills it, and then takes down the
    // namespaces: killed before that, it would leave them.
    card_.stop(90000);
    for (const char* prefix : {"lan-", "ioc1-", "ioc1-fpga-", "imc1-"}) {
      (void)kit::run_program({kit::find_program("ip"), "netns", "del", prefix + suffix_}, {}, {}, 10000);
    }
  }

  // Starts card-sim --net with these further options (its log is card_.log()); true once its
  // namespaces are made.
  bool start_card(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/bin/bash", kit::source_dir() + "/scripts/card-sim", "--net"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--root", card_root_});
    return card_.start(argv, {{"CARD_NETNS_SUFFIX", suffix_}, {"CARD_BUILD_DIR", kit::build_dir()}},
                       root_.path() + "/card-sim.log") &&
           card_.wait_for_log("reach the namespace " + lan_ns_, 60000);
  }

  // What a failure shows of the card: card-sim's log, then the last of what its protocol daemons
  // (started through the service stand-in) printed.
  std::string card_logs() const {
    const std::string services = kit::read_file(card_root_ + "/tmp/.sim_service.log");
    const std::size_t keep = 20000;
    if (services.size() <= keep) {
      return card_.log() + "\n--- the daemons' output ---\n" + services;
    }
    return card_.log() + "\n--- the daemons' output (its end) ---\n" + services.substr(services.size() - keep);
  }

  // The card's factory configuration: these rows ("id\tind1\tind2\tind3\tvalue\n" each) after the
  // header, every other parameter at its default. Written before start_card, which then keeps it.
  void write_factory(const std::string& rows) {
    const std::string work = root_.path() + "/factory";
    std::filesystem::create_directories(work);
    std::ofstream(work + "/istate.conf") << "FILEVER=1 DBVER=1 CARDTYPE=1\n" << rows;
    ASSERT_TRUE(
        kit::run_program({"/bin/sh", "-c", "cd \"$0\" && \"$1\" factory.bz2", work, kit::program("qorcomp")}).ok());
    std::filesystem::create_directories(card_root_ + "/active/appl");
    std::filesystem::rename(work + "/factory.bz2", card_root_ + "/active/appl/factory.bz2");
  }

  // The process id the service stand-in keeps for a process name; 0 when that process does not run.
  pid_t service_pid(const std::string& name) const {
    const std::string text = kit::read_file(card_root_ + "/tmp/.sim_service_" + name);
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
  }

  // One run of a program of the build on the card (argv[0] its name) with this input.
  plat::CommandResult tool(std::vector<std::string> argv, const std::string& input = {}) const {
    argv[0] = kit::program(argv[0]);
    return kit::run_program(std::move(argv), {{"CARD_ROOT", card_root_}}, input, 60000);
  }
  // paramcli's answer to one request line ("1 1075 0 0 0 2" sets, "2 1075 0 0 0" reads).
  std::string paramcli(const std::string& request) const { return tool({"paramcli"}, request + "\nx\n").output; }

  // The README's ptp4l client on the far end of port 0 (ioc1e2), asking the card's address
  // fe80::111 for unicast service over UDP/IPv6; free_running, so it never touches a clock. Its
  // configuration file; its management socket is ptp4l_uds().
  // The README's client: its announce receipt timeout (2-3 s) is shorter than a restart of the
  // card's grandmaster, after whose CANCELs ptp4l asks for Sync again only once it has timed out
  // and chosen its master anew.
  std::string write_ptp4l_config() const {
    const std::string cfg = root_.path() + "/ptp4l.cfg";
    std::ofstream(cfg) << "[global]\n"
                          "network_transport "
                       << ptp4l_transport_
                       << "\n"
                          "time_stamping software\n"
                          "free_running 1\n"
                          "slaveOnly 1\n"
                       << ptp4l_intervals_ << "announceReceiptTimeout " << ptp4l_announce_timeout_
                       << "\n"
                          "logging_level 7\n"
                          "summary_interval -10\n"
                          "freq_est_interval 0\n"
                          "uds_address "
                       << ptp4l_uds()
                       << "\n"
                          "[unicast_master_table]\n"
                          "table_id 1\n"
                          "logQueryInterval 2\n"
                       << ptp4l_transport_ << " " << ptp4l_master_
                       << "\n"
                          "[ioc1e2]\n"
                          "unicast_master_table 1\n";
    return cfg;
  }
  std::string ptp4l_uds() const { return root_.path() + "/ptp4l.uds"; }
  // Lets the free-running ptp4l report SLAVE (it otherwise stays UNCALIBRATED).
  bool ptp4l_may_report_slave() const {
    return kit::run_program({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("pmc"), "-u", "-b",
                             "0", "-d", "0", "-s", ptp4l_uds(), "SET SYNCHRONIZATION_UNCERTAIN_NP 0"})
        .ok();
  }
  // When the client starts: as soon as paramd answers a request, or once the card's ports have
  // been given their addresses.
  enum class ClientStart { kParamdAnswers, kPortsConfigured };
  // Starts the README's ptp4l client (write_ptp4l_config) in the client namespace, and waits
  // until it is granted its three streams and reports SLAVE; on failure, what failed with ptp4l's
  // and the card's logs.
  ::testing::AssertionResult start_served_ptp4l(kit::ChildProgram& ptp4l,
                                                ClientStart when = ClientStart::kPortsConfigured) {
    const std::string cfg = write_ptp4l_config();
    const bool ready =
        when == ClientStart::kPortsConfigured
            ? wait_ports_configured()
            : kit::wait_until([&] { return paramcli("2 1000 0 0 0").find("Param is:") != std::string::npos; }, 120000);
    if (!ready) {
      return ::testing::AssertionFailure() << "the card was not ready for the client\n" << card_logs();
    }
    if (!ptp4l.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg, "-m"},
                     {}, root_.path() + "/ptp4l.log")) {
      return ::testing::AssertionFailure() << "ptp4l did not start";
    }
    const auto failed = [&](const std::string& what) {
      return ::testing::AssertionFailure() << what << "\nptp4l:\n" << ptp4l.log() << "\ncard-sim:\n" << card_logs();
    };
    // The card starts its grandmaster once paramd is ready; ptp4l asks again every 4 s meanwhile.
    for (const char* grant : {"unicast ANNOUNCE granted", "unicast SYNC granted", "unicast DELAY_RESP granted"}) {
      if (!ptp4l.wait_for_log(grant, 120000)) {
        return failed(grant);
      }
    }
    // With free_running the port stays UNCALIBRATED once it has chosen the card; the pmc SET lets
    // it report SLAVE.
    if (!ptp4l.wait_for_log("to UNCALIBRATED", 30000)) {
      return failed("to UNCALIBRATED");
    }
    if (!ptp4l_may_report_slave()) {
      return failed("pmc");
    }
    return ptp4l.wait_for_log("to SLAVE", 30000) ? ::testing::AssertionSuccess() : failed("to SLAVE");
  }
  // Once started, paramd applies each port's IP configuration (the port rebuilt with its IPv6
  // address, its protocol daemon started again): that has ended for port 0 when port 1's address
  // is given.
  bool wait_ports_configured() const {
    return kit::wait_until(
        [&] {
          return kit::read_file(card_root_ + "/tmp/.sim_commands").find("ip -6 addr add fe80::211/64 dev eth3") !=
                 std::string::npos;
        },
        120000);
  }

  // The client's transport and the card's port 0 address it asks (the IPv4 card: UDPv4 and
  // 192.168.1.11).
  std::string ptp4l_transport_ = "UDPv6";
  std::string ptp4l_master_ = "fe80::111";
  // The log intervals the client asks for (its configuration lines); Sync and Delay_Resp at
  // ptp4l's defaults (0), Announce every second.
  std::string ptp4l_intervals_ = "logAnnounceInterval 0\n";
  // Its announce receipt timeout, in Announce intervals.
  int ptp4l_announce_timeout_ = 2;
  kit::TempCardRoot root_;
  std::string suffix_;
  std::string lan_ns_;   // the client side, where real peers run
  std::string card_ns_;  // the card's own packet ports
  std::string card_root_;
  kit::ChildProgram card_;
};

}  // namespace card_sim_test
