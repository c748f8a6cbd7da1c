// The IPv6 PTP probe on a simulated card: scripts/card-sim --net --ntp, whose port 0 carries the
// unique-local address fd00:1::111 (parameter 1178), ptp4l (UDPv6, software time stamps,
// free_running 1: it never touches a clock) as a grandmaster that grants unicast service
// (unicast_listen) on fd00:1::100 beyond port 0, and port 0 made a probe of profile 0 through
// paramd with that grandmaster's address (1153). paramd stops the NTP daemon and the service
// stand-in starts tsmon6 (process tsmon60), which finds ptp4l's MAC in the client namespace's real
// neighbour table, asks it for Announce, Sync and Delay_Resp and takes them with the kernel's
// receive times; the packet engine sends the probe's Delay_Req over UDP/IPv6 and ptp4l answers
// it. The "f," (Sync) and "b," (Delay_Resp) records, with times that agree, travel through the
// card's card-communication daemon to the management card's probe channel 1. tshark on ptp4l's
// interface shows the two trailing octets after the probe's Signaling and decodes the packet
// engine's Delay_Req with a good UDP checksum.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "card_sim_peers.h"
#include "card_sim_probe.h"
#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/program.h"

namespace {

using card_sim_test::countPrefix;

constexpr const char* kGrandmasterIdentity = "000102fffe030405";

// t1 and t2 of an "f," record, t4 and t3 of a "b," record, as nanoseconds.
bool recordTimes(const std::string& line, long long* a, long long* b) {
  unsigned long long as = 0;
  unsigned long long ans = 0;
  unsigned long long bs = 0;
  unsigned long long bns = 0;
  if (std::sscanf(line.c_str() + 2, "%*u,%llu,%llu,%llu,%llu,", &as, &ans, &bs, &bns) != 4) {
    return false;
  }
  *a = static_cast<long long>(as * 1'000'000'000ULL + ans);
  *b = static_cast<long long>(bs * 1'000'000'000ULL + bns);
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) {
    all += l + "\n";
  }
  return all.substr(0, 20000);
}

class CardSimIpv6Probe : public card_sim_test::CardSimProbeTest {
 protected:
  void TearDown() override {
    tshark_.stop();
    CardSimProbeTest::TearDown();
  }

  // ptp4l as the grandmaster on fd00:1::100, granting unicast service over UDP/IPv6.
  bool startGrandmaster() {
    const std::string cfg = root_.path() + "/ptp4l-gm6.cfg";
    std::ofstream(cfg) << "[global]\n"
                          "network_transport UDPv6\n"
                          "time_stamping software\n"
                          "free_running 1\n"
                          "domainNumber 0\n"
                          "clockIdentity 000102.fffe.030405\n"
                          "priority1 1\n"
                          "masterOnly 1\n"
                          "logSyncInterval -3\n"
                          "unicast_listen 1\n"
                          "logging_level 6\n"
                          "uds_address "
                       << root_.path() << "/ptp4l-gm6.uds\n";
    return ptp4l_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg, "-i",
                         "ioc1e2", "-m"},
                        {}, root_.path() + "/ptp4l-gm6.log");
  }

  // tshark on the client's interface, live once a datagram of the client namespace to the
  // link's all-nodes group on port 320 is in its file.
  void startCapture() {
    ASSERT_TRUE(tshark_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("tshark"), "-n",
                               "-i", "ioc1e2", "-f", "udp port 319 or udp port 320", "-w", capture_},
                              {}, root_.path() + "/tshark.log"));
    plat::UniqueFd poker;
    unsigned scope = 0;
    ASSERT_TRUE(kit::in_netns(lan_ns_, [&] {
      poker = plat::UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      scope = ::if_nametoindex("ioc1e2");
    }));
    ASSERT_TRUE(poker);
    ASSERT_NE(scope, 0u);
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(320);
    group.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, "ff02::1", &group.sin6_addr);
    ASSERT_TRUE(kit::wait_capture_live(capture_, [&] {
      (void)::sendto(poker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    })) << tshark_.log();
  }

  const std::string capture_ = root_.path() + "/ioc1e2.pcap";
  kit::ChildProgram tshark_;
};

TEST_F(CardSimIpv6Probe, ProbeOfPtp4lSendsItsRecordsToTheManagementCard) {
  ASSERT_TRUE(start_card({"--ntp"})) << card_logs();
  ASSERT_NO_FATAL_FAILURE(startCapture());
  ASSERT_TRUE(startGrandmaster()) << ptp4l_.log();
  // paramd is ready once it has started port 0's NTP daemon.
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ntpsrv60") != 0; }, 120000)) << context("tsmon60");

  // The engine's Delay_Req times and the kernel's receive times on one timescale (see the
  // layer-2 probe's test).
  ASSERT_TRUE(tool({"fpgasim", "set", "tod-offset", "0"}).ok());
  // Profile 0 (unicast), for which paramd picks tsmon6 on an IPv6 port; the grandmaster identity
  // stays all ones, the wildcard ptp4l takes as the Signaling's target.
  ASSERT_NE(paramcli("2 1102 0 0 0").find("Param is: 0"), std::string::npos);
  for (const char* set :
       {"1 1153 0 0 0 FD000001000000000000000000000100", "1 1070 0 0 0 -3", "1 1075 0 0 0 1", "1 1093 0 0 0 1"}) {
    const std::string reply = paramcli(set);
    ASSERT_NE(reply.find("Param set to"), std::string::npos) << set << "\n" << reply << context("tsmon60");
  }
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("tsmon60") != 0; }, 60000)) << context("tsmon60");
  EXPECT_EQ(service_pid("ntpsrv60"), 0);

  // Records start once the probe has followed the grandmaster for 12 s.
  const auto enough = [](const std::vector<std::string>& lines) {
    return countPrefix(lines, "f,") > 16 && countPrefix(lines, "b,") > 16;
  };
  const std::vector<std::string> lines = readLines(enough, 180000);
  ASSERT_TRUE(enough(lines)) << joined(lines) << context("tsmon60");
  EXPECT_NE(joined(lines).find("M,,,,,,,INFO: MasterIP fd00:1::100,"), std::string::npos) << joined(lines);
  for (const std::string& l : lines) {
    if (l.rfind("f,", 0) != 0 && l.rfind("b,", 0) != 0) {
      continue;
    }
    EXPECT_NE(l.find(std::string(",") + kGrandmasterIdentity), std::string::npos) << l;
    long long a = 0;
    long long b = 0;
    ASSERT_TRUE(recordTimes(l, &a, &b)) << l;
    // Both ends stamp on the machine's clock.
    EXPECT_LT(std::llabs(b - a), 100'000'000LL) << l;
  }

  tshark_.stop();
  // The probe's Signaling: 54 bytes of PTP and the two trailing octets in a 64-byte UDP datagram.
  const auto signaling = card_sim_test::decoded(capture_, "ipv6.src == fd00:1::111 && ptp.v2.messagetype == 0x0c",
                                                {"udp.dstport", "udp.length", "ptp.v2.messagelength", "_ws.malformed"});
  EXPECT_FALSE(signaling.empty()) << tshark_.log();
  for (const auto& f : signaling) {
    EXPECT_EQ(f, (std::vector<std::string>{"320", "64", "54", ""})) << card_sim_test::summary(signaling);
  }
  // The packet engine's Delay_Reqs to ptp4l's event port, their UDP checksums good.
  const auto requests = card_sim_test::decoded(capture_, "ipv6.dst == fd00:1::100 && ptp.v2.messagetype == 0x01",
                                               {"udp.dstport", "udp.length", "ptp.v2.messagelength",
                                                "udp.checksum.status", "_ws.malformed"});
  EXPECT_FALSE(requests.empty()) << tshark_.log();
  for (const auto& f : requests) {
    EXPECT_EQ(f, (std::vector<std::string>{"319", "54", "44", "1", ""})) << card_sim_test::summary(requests);
  }
  EXPECT_TRUE(card_.running()) << context("tsmon60");
}

}  // namespace
