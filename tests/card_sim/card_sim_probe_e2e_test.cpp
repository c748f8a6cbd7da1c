// The layer-2 PTP probe on a simulated card: scripts/card-sim --net, ptp4l (-2 -S, free_running 1:
// it never touches a clock) as the multicast grandmaster beyond port 0 in the client namespace,
// and port 0's "Packet Service" set to the probe with the Ethernet profile. paramd stops the
// grandmaster ucgm6 and the service stand-in starts tsmonl2 (process tsmonl20), which follows
// ptp4l; its per-packet records and per-second summaries travel through the card's
// card-communication daemon to the simulated management card, read there as its reader of probe
// channel 1 reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "card_sim_probe.h"
#include "platform/paths.h"
#include "probe/testing/l2_configuration.h"
#include "probe/testing/l2_summaries.h"

namespace {

using card_sim_test::countPrefix;
using CardSimProbe = card_sim_test::CardSimProbeTest;

using Summary = probe::testing::L2Summary;
std::vector<Summary> summaries(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += l;
  }
  return probe::testing::l2Summaries(text);
}

TEST_F(CardSimProbe, ProbeFollowsPtp4lAndItsRecordsReachTheManagementCard) {
  ASSERT_TRUE(start_card()) << card_logs();
  const std::string cfg = root_.path() + "/ptp4l.cfg";
  std::ofstream(cfg) << probe::testing::l2GrandmasterConfiguration(root_.path() + "/ptp4l.uds");
  ASSERT_TRUE(ptp4l_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-2", "-S",
                            "-f", cfg, "-i", "ioc1e2", "-m"},
                           {}, root_.path() + "/ptp4l.log"));
  const int rt = probe::testing::runGrandmasterRealTime(ptp4l_.pid());
  ASSERT_EQ(rt, 0) << std::strerror(rt);
  // paramd is ready once it has started port 0's grandmaster.
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm60") != 0; }, 120000)) << context("tsmonl20");

  // ptp4l -S stamps on the PC's clock (UTC), and so does the card's kernel, which stamps the
  // probe's receive times; the FPGA model's clock, which stamps the engine's Delay_Reqs, runs on
  // the PTP timescale for the card's grandmaster. Set to the PC's timescale before the probe
  // starts its engine, the probe's delay path measures on one timescale.
  ASSERT_TRUE(tool({"fpgasim", "set", "tod-offset", "0"}).ok());
  // The probe's records are switched on for a port that serves the probe: before, paramd refuses
  // them. The service change clears the record switch, so it comes after; each of the later
  // SETs starts the probe again with the new setting.
  EXPECT_EQ(paramcli("1 1093 0 0 0 1").find("Param set to"), std::string::npos);
  for (const char* set : {"1 1102 0 0 0 4", "1 1075 0 0 0 1", "1 1093 0 0 0 1", "1 1156 0 0 0 1"}) {
    const std::string reply = paramcli(set);
    ASSERT_NE(reply.find("Param set to"), std::string::npos) << set << "\n" << reply << context("tsmonl20");
  }
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("tsmonl20") != 0; }, 60000)) << context("tsmonl20");
  EXPECT_EQ(service_pid("ucgm60"), 0);

  // Records are made only while the probe follows a grandmaster: the "f," lines (Syncs) and
  // "b," lines (Delay_Resps to the engine's Delay_Reqs) name ptp4l's identity, and the summaries
  // count ptp4l's 8 Syncs a second. The Delay_Resps may start some seconds after the Syncs,
  // and a summary holds a measurement only once its second had both: so the wait is for two
  // summaries that measured (the error value, 1e9 ns, means none), whose values are checked below.
  const auto enough = [](const std::vector<std::string>& lines) {
    const std::vector<Summary> got = summaries(lines);
    const auto measured = [](const Summary& m) { return m.bPps > 0 && m.rtd != 1'000'000'000; };
    return countPrefix(lines, "f,") > 16 && countPrefix(lines, "b,") > 16 && got.size() >= 4 &&
           measured(got[got.size() - 1]) && measured(got[got.size() - 2]);
  };
  const std::vector<std::string> lines = readLines(enough, 120000);
  std::string all;
  for (const std::string& l : lines) {
    all += l;
  }
  ASSERT_TRUE(enough(lines)) << all << context("tsmonl20");
  for (const char* kind : {"f,", "b,"}) {
    for (const std::string& l : lines) {
      if (l.rfind(kind, 0) == 0) {
        EXPECT_NE(l.find(",000102fffe030405"), std::string::npos) << l;
      }
    }
  }
  // The last summaries cover whole seconds of following, each a measurement (the error value is
  // 1e9 ns) that counted the Syncs ptp4l sent in it.
  const std::vector<Summary> got = summaries(lines);
  for (std::size_t i = got.size() - 2; i < got.size(); ++i) {
    const int sent = probe::testing::l2SyncsSent(got, i);
    ASSERT_GE(sent, 0) << all;
    EXPECT_NEAR(got[i].fPps, sent, 2) << all;
    EXPECT_GT(got[i].bPps, 0) << all;
    EXPECT_LT(got[i].rtd, 100'000'000) << all;
    EXPECT_LT(std::labs(got[i].tErr), 100'000'000) << all;
  }
  EXPECT_TRUE(card_.running()) << context("tsmonl20");
}

}  // namespace
