// A simulated card run as a person runs it (scripts/card-sim --net) in namespaces of the test's
// own: the card below a temporary folder, its paramd asked through paramcli, the protocol
// daemons the service stand-in started found by their process names.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"

namespace kit {

class CardSimTest : public ::testing::Test {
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
      (void)run_program({find_program("ip"), "netns", "del", prefix + suffix_}, {}, {}, 10000);
    }
  }

  // scripts/card-sim --net for IOC1; true once its namespaces are made.
  bool startCard() {
    return card_.start({"/bin/bash", source_dir() + "/scripts/card-sim", "--net", "--root", card_root_},
                       {{"CARD_NETNS_SUFFIX", suffix_}, {"CARD_BUILD_DIR", build_dir()}},
                       root_.path() + "/card-sim.log") &&
           card_.wait_for_log("reach the namespace " + lanNamespace(), 60000);
  }
  std::string lanNamespace() const { return "lan-" + suffix_; }

  // The process id the service stand-in keeps for a process name, when that process runs.
  pid_t running(const std::string& name) const {
    const std::string text = read_file(card_root_ + "/tmp/.sim_service_" + name);
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
  }
  std::string paramcli(const std::string& request) const {
    return run_program({program("paramcli")}, {{"CARD_ROOT", card_root_}}, request + "\nx\n", 60000).output;
  }

  TempCardRoot root_;
  std::string suffix_;
  std::string card_root_;
  ChildProgram card_;
};

}  // namespace kit
