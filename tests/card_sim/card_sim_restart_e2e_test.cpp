// A served PTP client across restarts of the card's grandmaster: with the README's ptp4l (in the
// client namespace, free_running 1: it never touches a clock) granted and SLAVE, an IP restart
// of port 0 (1059) and a new clock identity (1025), each SET through paramcli, stop ucgm60 and
// start it again. The stopping instance cancels the client's grants with CANCELs addressed to
// every port (tshark on the client's interface sees them before the next GRANT), ptp4l takes the
// cancel, asks again and is granted by the new instance and reaches SLAVE (within 10 s and 20 s of
// its start on an idle machine; recorded), after the new identity too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/capture.h"
#include "kit/wait.h"

namespace {

using CardSimRestart = card_sim_test::CardSimTest;

// The Signaling TLVs the card sent in the capture, in the order captured:
// "type|messageType|target identity|target port|sequenceId".
std::vector<std::string> card_signaling(const std::string& capture) {
  const plat::CommandResult r = kit::run_program({kit::find_program("tshark"),
                                                  "-n",
                                                  "-r",
                                                  capture,
                                                  "-Y",
                                                  "ptp.v2.sig.tlv.tlvType && ipv6.src == fe80::111",
                                                  "-T",
                                                  "fields",
                                                  "-E",
                                                  "separator=|",
                                                  "-E",
                                                  "occurrence=a",
                                                  "-E",
                                                  "aggregator=,",
                                                  "-e",
                                                  "ptp.v2.sig.tlv.tlvType",
                                                  "-e",
                                                  "ptp.v2.sig.tlv.messageType",
                                                  "-e",
                                                  "ptp.v2.sig.targetportidentity",
                                                  "-e",
                                                  "ptp.v2.sig.targetportid",
                                                  "-e",
                                                  "ptp.v2.sequenceid"},
                                                 {}, {}, 30000);
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST_F(CardSimRestart, Ptp4lIsServedAgainAfterEachRestartOfTheGrandmaster) {
  ASSERT_TRUE(start_card()) << card_logs();
  kit::ChildProgram ptp4l;
  ASSERT_TRUE(start_served_ptp4l(ptp4l));
  auto context = [&] {
    const std::string commands = kit::read_file(card_root_ + "/tmp/.sim_commands");
    return "ptp4l:\n" + ptp4l.log() + "\ncard-sim:\n" + card_logs() + "\ncommands (last lines):\n" +
           commands.substr(commands.size() > 4000 ? commands.size() - 4000 : 0);
  };

  const struct {
    const char* what;
    const char* set;
    const char* answer;
  } restarts[] = {
      {"IP restart", "1 1059 0 0 0 0", "Action succeed"},
      {"new clock identity", "1 1025 0 0 0 00:1B:19:FF:FE:00:67:01", "Param set to"},
  };
  int round = 0;
  for (const auto& r : restarts) {
    SCOPED_TRACE(r.what);
    // tshark on the client's interface, capturing before the SET (the card's Announce and
    // Follow_Up on port 320 show that it is live).
    const std::string capture = root_.path() + "/restart" + std::to_string(++round) + ".pcap";
    kit::ChildProgram tshark;
    ASSERT_TRUE(tshark.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("tshark"), "-n",
                              "-i", "ioc1e2", "-f", "udp port 320", "-w", capture},
                             {}, root_.path() + "/tshark" + std::to_string(round) + ".log"));
    ASSERT_TRUE(kit::wait_capture_live(
        capture, [] {}, 90000))
        << tshark.log();

    const pid_t before = service_pid("ucgm60");
    ASSERT_NE(before, 0) << context();
    const std::size_t from = ptp4l.log().size();
    const std::string reply = paramcli(r.set);
    ASSERT_NE(reply.find(r.answer), std::string::npos) << reply;
    // The new instance's start: the service stand-in names another process.
    pid_t after = 0;
    ASSERT_TRUE(kit::wait_until(
        [&] {
          after = service_pid("ucgm60");
          return after != 0 && after != before;
        },
        60000))
        << context();
    const auto started = std::chrono::steady_clock::now();
    const auto since = [&](const std::string& text) { return ptp4l.log().find(text, from) != std::string::npos; };
    EXPECT_TRUE(kit::wait_until([&] { return since("canceled unicast"); }, 5000)) << "the cancel\n" << context();
    // On an idle machine the client is granted within 10 s and SLAVE within 20 s of the new
    // instance's start (ptp4l asks every 4 s); under a loaded test stage the new instance's own
    // start-up takes longer, so the test waits for each and records how long it took.
    for (const char* grant : {"unicast ANNOUNCE granted", "unicast SYNC granted", "unicast DELAY_RESP granted"}) {
      EXPECT_TRUE(kit::wait_until([&] { return since(grant); }, 90000)) << grant << "\n" << context();
    }
    const auto granted = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::wait_until([&] { return since("to SLAVE"); }, 90000)) << context();
    const auto ms = [&](auto t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
    };
    RecordProperty(std::string("round") + std::to_string(round) + "_granted_ms", ms(granted));
    RecordProperty(std::string("round") + std::to_string(round) + "_slave_ms", ms(std::chrono::steady_clock::now()));

    // Each granted type cancelled toward every port, before the new instance's first GRANT.
    tshark.stop();
    const std::vector<std::string> sent = card_signaling(capture);
    // The frames cross two veth pairs and the packet engine; a loaded machine can deliver two
    // frames sent a moment apart in the other order, so the order that counts is the one the
    // instance gave them, in their sequenceIds (consecutive, and may wrap).
    std::vector<std::pair<std::uint16_t, std::string>> numbered;
    for (const std::string& line : sent) {
      if (line.rfind("5|", 0) == 0) {
        break;
      }
      const std::size_t bar = line.rfind('|');
      if (line.rfind("6|", 0) == 0 && bar != std::string::npos) {
        numbered.emplace_back(static_cast<std::uint16_t>(std::stoul(line.substr(bar + 1))), line.substr(0, bar));
      }
    }
    std::vector<std::string> cancels;
    if (!numbered.empty()) {
      const std::uint16_t first = numbered.front().first;
      std::sort(numbered.begin(), numbered.end(), [first](const auto& a, const auto& b) {
        return static_cast<std::int16_t>(a.first - first) < static_cast<std::int16_t>(b.first - first);
      });
      for (const auto& [sequence, line] : numbered) {
        cancels.push_back(line);
      }
    }
    std::ostringstream all;
    for (const std::string& line : sent) {
      all << line << "\n";
    }
    EXPECT_EQ(cancels, (std::vector<std::string>{"6|0x0b|0xffffffffffffffff|65535", "6|0x00|0xffffffffffffffff|65535",
                                                 "6|0x09|0xffffffffffffffff|65535"}))
        << all.str();
  }
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
