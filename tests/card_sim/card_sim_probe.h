// The PTP probe on a simulated card as its end-to-end tests run it: a grandmaster ptp4l in the
// client namespace, and the probe's records read on the simulated management card as its reader
// of probe channel 1 reads them. Reading channel 1 enables it; the teardown disables it again and
// stops ptp4l.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card_sim_fixture.h"
#include "card_sim_peers.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/paths.h"

namespace card_sim_test {

class CardSimProbeTest : public CardSimTest {
 protected:
  void TearDown() override {
    if (!card_root_.empty()) {
      disable_probe_channel(card_root_ + "/imc");
    }
    ptp4l_.stop();
    CardSimTest::TearDown();
  }

  // The lines of probe channel 1 the management card hands its reader, until `enough` says so
  // or timeout_ms have passed.
  template <typename Enough>
  std::vector<std::string> readLines(const Enough& enough, int timeout_ms) {
    std::vector<std::string> lines;
    std::string pending;
    (void)read_probe_lines(card_root_ + "/imc", lines, pending, enough, timeout_ms);
    return lines;
  }

  // What a failed wait shows: the card's, ptp4l's, the daemons' and the management card's logs,
  // and whether the probe's process (tsmonl20, tsmon40) runs.
  std::string context(const std::string& probe) const {
    const std::string commands = kit::read_file(card_root_ + "/tmp/.sim_commands");
    const std::string imc = kit::read_file(card_root_ + "/imc/imccard.log");
    return "\ncard-sim:\n" + card_logs() + "\nptp4l:\n" + ptp4l_.log() + "\nlast commands:\n" +
           commands.substr(commands.size() - std::min<std::size_t>(commands.size(), 3000)) + "\nimccard:\n" +
           imc.substr(imc.size() - std::min<std::size_t>(imc.size(), 3000)) + "\n" + probe +
           " running: " + (service_pid(probe) != 0 ? "yes" : "no") + "\n";
  }

  kit::ChildProgram ptp4l_;
};

// How many of the lines begin with the prefix.
inline int countPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace card_sim_test
