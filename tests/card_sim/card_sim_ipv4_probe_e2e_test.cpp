// The IPv4 PTP probe on a simulated card: scripts/card-sim --net --ipv4, ptp4l (UDPv4, software
// time stamps, free_running 1: it never touches a clock) as a grandmaster that grants unicast
// service (unicast_listen) on 192.168.1.100 beyond port 0, and port 0 made a probe of profile 0
// (unicast) through paramd with that grandmaster's address. paramd stops the
// grandmaster ucgm4 and the service stand-in starts tsmon4 (process tsmon40), which asks ptp4l
// for Announce, Sync and Delay_Resp; the packet engine sends the probe's Delay_Req over UDP/IPv4
// and ptp4l answers it. The "f," (Sync) and "b," (Delay_Resp) records, with times that agree,
// travel through the card's card-communication daemon to the management card's probe channel 1.
// Then, with profile 1 and ptp4l as a multicast grandmaster, the probe follows the group's Syncs
// on its capture and "f," records follow. tshark on ptp4l's interface decodes the packet engine's
// Delay_Reqs of the unicast phase as PTP over UDP/IPv4 with both checksums good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "card_sim_peers.h"
#include "card_sim_probe.h"
#include "kit/program.h"

namespace {

using card_sim_test::countPrefix;

constexpr const char* kGrandmasterIdentity = "000102fffe030405";

// t1 and t2 of an "f," record, t4 and t3 of a "b," record, as nanoseconds.
struct RecordTimes {
  long long a = 0;
  long long b = 0;
};
bool recordTimes(const std::string& line, RecordTimes* t) {
  unsigned long long as = 0;
  unsigned long long ans = 0;
  unsigned long long bs = 0;
  unsigned long long bns = 0;
  if (std::sscanf(line.c_str() + 2, "%*u,%llu,%llu,%llu,%llu,", &as, &ans, &bs, &bns) != 4) {
    return false;
  }
  t->a = static_cast<long long>(as * 1'000'000'000ULL + ans);
  t->b = static_cast<long long>(bs * 1'000'000'000ULL + bns);
  return true;
}

// The "f," and "b," lines among the lines: ptp4l's identity, and each path's two times within
// 100 ms (both ends stamp on the machine's clock).
void expectRecordsOfPtp4l(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.rfind("f,", 0) != 0 && l.rfind("b,", 0) != 0) {
      continue;
    }
    EXPECT_NE(l.find(std::string(",") + kGrandmasterIdentity), std::string::npos) << l;
    RecordTimes t;
    ASSERT_TRUE(recordTimes(l, &t)) << l;
    EXPECT_LT(std::llabs(t.b - t.a), 100'000'000LL) << l;
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) {
    all += l + "\n";
  }
  return all.substr(0, 20000);
}

class CardSimIpv4Probe : public card_sim_test::CardSimProbeTest {
 protected:
  // ptp4l as the grandmaster on 192.168.1.100: granting unicast service, or multicast only.
  bool startGrandmaster(bool unicast) {
    const std::string name = unicast ? "ptp4l-unicast" : "ptp4l-multicast";
    const std::string cfg = root_.path() + "/" + name + ".cfg";
    std::ofstream(cfg) << "[global]\n"
                          "network_transport UDPv4\n"
                          "time_stamping software\n"
                          "free_running 1\n"
                          "domainNumber 0\n"
                          "clockIdentity 000102.fffe.030405\n"
                          "priority1 1\n"
                          "masterOnly 1\n"
                          "logSyncInterval -3\n"
                       << (unicast ? "unicast_listen 1\n" : "")
                       << "logging_level 6\n"
                          "uds_address "
                       << root_.path() << "/" << name << ".uds\n";
    return ptp4l_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg, "-i",
                         "ioc1e2", "-m"},
                        {}, root_.path() + "/" + name + ".log");
  }
};

TEST_F(CardSimIpv4Probe, ProbeOfPtp4lSendsItsRecordsToTheManagementCard) {
  ASSERT_TRUE(start_card({"--ipv4"})) << card_logs();
  const std::string capture = root_.path() + "/ioc1e2.pcap";
  kit::ChildProgram tshark;
  ASSERT_TRUE(card_sim_test::start_client_capture_v4(tshark, lan_ns_, capture, root_.path() + "/tshark.log"))
      << tshark.log();
  ASSERT_TRUE(startGrandmaster(true));
  // paramd is ready once it has started port 0's grandmaster.
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm40") != 0; }, 120000)) << context("tsmon40");

  // The engine's Delay_Req times and the kernel's receive times on one timescale (see the
  // layer-2 probe's test).
  ASSERT_TRUE(tool({"fpgasim", "set", "tod-offset", "0"}).ok());
  // The probe profile stays at its default, 0 (unicast), for which paramd picks tsmon4. So does
  // the grandmaster identity (1069), all ones: the probe's Signaling names it as its target with
  // every port (0xFFFF), and ptp4l accepts that only as the wildcard, ignoring a request that
  // names its own identity with every port.
  ASSERT_NE(paramcli("2 1102 0 0 0").find("Param is: 0"), std::string::npos);
  ASSERT_NE(paramcli("2 1069 0 0 0").find("FF:FF:FF:FF:FF:FF:FF:FF"), std::string::npos);
  for (const char* set : {"1 1068 0 0 0 192.168.1.100", "1 1070 0 0 0 -3", "1 1075 0 0 0 1", "1 1093 0 0 0 1"}) {
    const std::string reply = paramcli(set);
    ASSERT_NE(reply.find("Param set to"), std::string::npos) << set << "\n" << reply << context("tsmon40");
  }
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("tsmon40") != 0; }, 60000)) << context("tsmon40");
  EXPECT_EQ(service_pid("ucgm40"), 0);

  // Records start once the probe has followed the grandmaster for 12 s; Delay_Resps may follow
  // the Syncs by some seconds.
  const auto enough = [](const std::vector<std::string>& lines) {
    return countPrefix(lines, "f,") > 16 && countPrefix(lines, "b,") > 16;
  };
  const std::vector<std::string> lines = readLines(enough, 180000);
  ASSERT_TRUE(enough(lines)) << joined(lines) << context("tsmon40");
  expectRecordsOfPtp4l(lines);

  // The Delay_Reqs the packet engine sent ptp4l for the probe: to its event port, 44 bytes of PTP
  // unpadded (the padded-frame flag is off), both checksums good, nothing malformed.
  tshark.stop();
  const auto requests = card_sim_test::decoded(capture, "ip.dst == 192.168.1.100 && ptp.v2.messagetype == 0x01",
                                               {"udp.dstport", "udp.length", "ptp.v2.messagelength",
                                                "ip.checksum.status", "udp.checksum.status", "_ws.malformed"});
  EXPECT_FALSE(requests.empty()) << tshark.log();
  for (const auto& f : requests) {
    EXPECT_EQ(f, (std::vector<std::string>{"319", "52", "44", "1", "1", ""})) << card_sim_test::summary(requests);
  }

  // Profile 1, multicast mode: the probe starts again and follows ptp4l's multicast Syncs on its
  // capture of the group.
  ptp4l_.stop();
  ASSERT_TRUE(startGrandmaster(false));
  const std::string reply = paramcli("1 1102 0 0 0 1");
  ASSERT_NE(reply.find("Param set to"), std::string::npos) << reply << context("tsmon40");
  const auto followsGroup = [](const std::vector<std::string>& lines) {
    const auto group = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("MasterIP 224.0.1.129") != std::string::npos;
    });
    return group != lines.end() && countPrefix(std::vector<std::string>(group, lines.end()), "f,") > 16;
  };
  const std::vector<std::string> multicast = readLines(followsGroup, 180000);
  ASSERT_TRUE(followsGroup(multicast)) << joined(multicast) << context("tsmon40");
  expectRecordsOfPtp4l(multicast);
  EXPECT_TRUE(card_.running()) << context("tsmon40");
}

}  // namespace
