// The simulated card with IPv4 packet ports (scripts/card-sim --net --ipv4) serving real PTP
// clients, one card start for all of it. ptp4l (linuxptp, UDPv4, free_running 1: it never touches
// a clock) in the client namespace asks port 0's 192.168.1.11 for unicast service: the card's IPv4
// grandmaster (ucgm4, process ucgm40) must grant Announce, Sync and Delay_Resp, and the packet
// engine's frames must bring the client to SLAVE with its offset within 1 ms for 30 s. With
// profile 1 set through paramd the grandmaster serves multicast: a multicast UDPv4 ptp4l follows
// the card, and pmc's management GET sent to 224.0.1.129 is answered to the group. tshark on the
// client's interface all along decodes the grants and the multicast frames as PTP over UDP/IPv4
// with both checksums good.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "card_sim_peers.h"
#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/ptp4l.h"
#include "kit/wait.h"

namespace {

constexpr const char* kCardAddress = "192.168.1.11";
constexpr const char* kClientAddress = "192.168.1.100";
constexpr const char* kPtpGroup = "224.0.1.129";

// The packet engine's response count (Delay_Resp answered) of engine 0 in the card's FPGA model.
unsigned long response_count(const std::string& root) {
  const plat::CommandResult r =
      kit::run_program({kit::program("fpgasim"), "--root", root, "get", "word", "0", "0x30"}, {}, {}, 10000);
  return r.ok() ? std::strtoul(r.output.c_str(), nullptr, 0) : 0;
}

bool flag_set(const std::string& value) { return value == "1" || value == "True"; }

// Whether the log, from its character `from` on, holds ten "master offset" lines in a row within
// 1 ms.
bool ten_steady_offsets(const std::string& log, std::size_t from) {
  std::istringstream lines{log.substr(from)};
  std::string line;
  int steady = 0;
  while (std::getline(lines, line)) {
    if (line.find("master offset") == std::string::npos) {
      continue;
    }
    steady = kit::ptp4l_offsets(line, 1'000'000).beyond.empty() ? steady + 1 : 0;
  }
  return steady >= 10;
}

using card_sim_test::decoded;
using card_sim_test::summary;

// The clock identity ptp4l chose as its master ("020000.fffe.000002"), from its log.
std::string best_master(const std::string& log) {
  const std::string key = "selected best master clock ";
  const std::size_t at = log.rfind(key);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t from = at + key.size();
  return log.substr(from, log.find_first_of(" \n", from) - from);
}

using CardSimIpv4Ptp4l = card_sim_test::CardSimTest;

TEST_F(CardSimIpv4Ptp4l, Ucgm4ServesUnicastThenMulticastUdpv4Clients) {
  ASSERT_TRUE(start_card({"--ipv4"})) << card_logs();

  // tshark on the client's interface for the whole run; live once a broadcast datagram of the
  // client's subnet to port 320 (no ARP needed, whatever the card's state) is in the file.
  const std::string capture = root_.path() + "/ioc1e2.pcap";
  kit::ChildProgram tshark;
  ASSERT_TRUE(card_sim_test::start_client_capture_v4(tshark, lan_ns_, capture, root_.path() + "/tshark.log"))
      << tshark.log();

  // ---- Unicast addressing (the card's factory profile) ----
  ptp4l_transport_ = "UDPv4";
  ptp4l_master_ = kCardAddress;
  kit::ChildProgram unicast;
  ASSERT_TRUE(start_served_ptp4l(unicast, ClientStart::kParamdAnswers)) << card_logs();
  auto unicast_context = [&] { return "ptp4l:\n" + unicast.log() + "\ncard-sim:\n" + card_logs(); };
  // The grants came from the IPv4 grandmaster, not an IPv6 one.
  EXPECT_NE(service_pid("ucgm40"), 0) << unicast_context();
  EXPECT_EQ(service_pid("ucgm60"), 0);

  // Until paramd has told the grandmaster that the card's time is valid, its Announce leaves the
  // UTC offset unmarked and the client compares the card's PTP time with its UTC clock (37 s
  // apart): the 30 s start once ten offsets in a row show one timescale.
  const std::size_t slave_at = unicast.log().size();
  ASSERT_TRUE(kit::wait_until([&] { return ten_steady_offsets(unicast.log(), slave_at); }, 180000))
      << unicast_context();

  // 30 s at ptp4l's default Sync interval of 1 s: 30 offsets, which a gap in the service would
  // delay past the wait's limit.
  const unsigned long answered_before = response_count(card_root_);
  const std::size_t from = unicast.log().size();
  // The 30th offset is judged with the one after it, as the first is with the one before.
  ASSERT_TRUE(kit::wait_until([&] { return kit::ptp4l_offsets(unicast.log(), 1'000'000, from).count >= 31; }, 47000))
      << unicast_context();
  const std::string log = unicast.log();
  const std::string window = log.substr(from);
  const kit::Ptp4lOffsets offsets = kit::ptp4l_offsets(log, 1'000'000, from, 30);
  EXPECT_TRUE(kit::ptp4l_follows(offsets, 1'000'000)) << window;
  RecordProperty("largest_offset_ns", std::to_string(offsets.largest_ns));
  EXPECT_EQ(window.find("ANNOUNCE_RECEIPT_TIMEOUT"), std::string::npos) << window;
  EXPECT_EQ(window.find("to LISTENING"), std::string::npos) << "the client left SLAVE";
  EXPECT_EQ(window.find("to MASTER"), std::string::npos) << "the client lost the card";
  // Its Delay_Req were answered by the engine all along.
  EXPECT_GT(response_count(card_root_), answered_before + 10);
  unicast.stop();

  // ---- Multicast addressing: profile 1 restarts port 0's grandmaster ----
  const pid_t unicast_gm = service_pid("ucgm40");
  ASSERT_NE(unicast_gm, 0) << card_logs();
  const std::string set = paramcli("1 1024 0 0 0 1");
  ASSERT_NE(set.find("Param set to: 1"), std::string::npos) << set;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        const pid_t now = service_pid("ucgm40");
        return now != 0 && now != unicast_gm;
      },
      120000))
      << card_logs();

  // A UDPv4 ptp4l without a unicast master table asks for no service and follows the engine's
  // multicast frames.
  const std::string cfg = root_.path() + "/ptp4l-mc.cfg";
  std::ofstream(cfg) << "[global]\n"
                        "network_transport UDPv4\n"
                        "time_stamping software\n"
                        "free_running 1\n"
                        "slaveOnly 1\n"
                        "logging_level 7\n"
                        "summary_interval -10\n"
                        "freq_est_interval 0\n"
                        "uds_address "
                     << ptp4l_uds() << "\n";
  kit::ChildProgram multicast;
  ASSERT_TRUE(multicast.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg,
                               "-i", "ioc1e2", "-m"},
                              {}, root_.path() + "/ptp4l-mc.log"));
  auto context = [&] { return "ptp4l:\n" + multicast.log() + "\ncard-sim:\n" + card_logs(); };
  ASSERT_TRUE(multicast.wait_for_log("to UNCALIBRATED", 180000)) << context();
  ASSERT_TRUE(ptp4l_may_report_slave());
  ASSERT_TRUE(multicast.wait_for_log("to SLAVE", 30000)) << context();
  const std::size_t mc_slave_at = multicast.log().size();
  EXPECT_TRUE(kit::wait_until([&] { return ten_steady_offsets(multicast.log(), mc_slave_at); }, 180000)) << context();
  EXPECT_NE(service_pid("ucgm40"), 0) << card_logs();

  // pmc's NULL_MANAGEMENT GET to the PTP group, in the card's domain, is answered by the card's
  // clock (the one ptp4l chose): pmc prints "<identity>-<port> seq N RESPONSE MANAGEMENT" (the
  // capture below shows what the answer holds). pmc waits a moment for answers and ends; each run
  // asks again.
  const std::string domain_answer = paramcli("2 1028 0 0 0");
  const std::size_t value_at = domain_answer.find("Param is: ");
  ASSERT_NE(value_at, std::string::npos) << domain_answer;
  const std::string domain = std::to_string(std::atoi(domain_answer.c_str() + value_at + 10));
  const std::string card_clock = best_master(multicast.log());
  ASSERT_FALSE(card_clock.empty()) << multicast.log();
  std::string pmc_output;
  const bool answered = kit::wait_until(
      [&] {
        const plat::CommandResult r =
            kit::run_program({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("pmc"), "-4", "-i",
                              "ioc1e2", "-d", domain, "-b", "0", "GET NULL_MANAGEMENT"},
                             {}, {}, 30000);
        pmc_output += r.output;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
          if (line.find(card_clock + "-") != std::string::npos &&
              line.find("RESPONSE MANAGEMENT") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      60000);
  EXPECT_TRUE(answered) << "pmc:\n" << pmc_output << "\n" << context();

  // The answer crosses the client's interface just after pmc printed it; then the capture ends.
  const std::string from_card = std::string("ip.src == ") + kCardAddress;
  const std::string multicast_filter = from_card + " && ip.dst == " + kPtpGroup + " && ptp";
  const std::vector<std::string> multicast_fields = {"ptp.v2.messagetype",    "udp.dstport",
                                                     "ip.checksum.status",    "udp.checksum.status",
                                                     "_ws.malformed",         "ptp.v2.flags.unicast",
                                                     "ptp.v2.flags.twostep",  "ptp.v2.mm.action",
                                                     "ptp.v2.mm.managementId"};
  if (answered) {
    EXPECT_TRUE(kit::wait_until(
        [&] {
          return !decoded(capture, multicast_filter + " && ptp.v2.messagetype == 0x0d", {"frame.number"}).empty();
        },
        30000));
  }
  tshark.stop();

  // The grants of the unicast phase: Signaling to the client with GRANT_UNICAST_TRANSMISSION TLVs,
  // both checksums good, nothing malformed; Announce, Sync and Delay_Resp granted for a duration.
  const auto grants = decoded(capture, from_card + " && ptp.v2.sig.tlv.tlvType == 5",
                              {"ip.dst", "udp.dstport", "ip.checksum.status", "udp.checksum.status", "_ws.malformed",
                               "ptp.v2.sig.tlv.messageType", "ptp.v2.sig.tlv.durationField"});
  std::set<std::string> granted;
  std::vector<std::vector<std::string>> faulty;
  for (const auto& f : grants) {
    if (f[0] != kClientAddress || f[1] != "320" || f[2] != "1" || f[3] != "1" || !f[4].empty()) {
      faulty.push_back(f);
    }
    std::istringstream types(f[5]);
    std::istringstream durations(f[6]);
    std::string type;
    std::string duration;
    while (std::getline(types, type, ',') && std::getline(durations, duration, ',')) {
      if (std::strtoul(duration.c_str(), nullptr, 0) > 0) {
        granted.insert(type);
      }
    }
  }
  EXPECT_TRUE(faulty.empty()) << "grants not to the client's port 320 with good IPv4 and UDP checksums "
                                 "(destination|port|IPv4 checksum|UDP checksum|malformed|types|durations):\n"
                              << summary(faulty);
  EXPECT_EQ(granted, (std::set<std::string>{"0x00", "0x09", "0x0b"})) << summary(grants);

  // The multicast phase's frames from the card to the PTP group, none flagged unicast: Sync to the
  // event port, the rest (Follow_Up after a two-step Sync, Delay_Resp, Announce, the management
  // answer: a RESPONSE of NULL_MANAGEMENT) to the general port, each with both checksums good.
  const auto frames = decoded(capture, multicast_filter, multicast_fields);
  const std::map<std::string, std::string> port_of = {
      {"0x00", "319"}, {"0x08", "320"}, {"0x09", "320"}, {"0x0b", "320"}, {"0x0d", "320"}};
  std::set<std::string> seen;
  bool two_step = false;
  faulty.clear();
  for (const auto& f : frames) {
    const auto known = port_of.find(f[0]);
    if (known == port_of.end() || f[1] != known->second || f[2] != "1" || f[3] != "1" || !f[4].empty() ||
        flag_set(f[5]) || (f[0] == "0x0d" && (f[7] != "2" || f[8] != "0"))) {
      faulty.push_back(f);
    }
    two_step = two_step || (f[0] == "0x00" && flag_set(f[6]));
    seen.insert(f[0]);
  }
  EXPECT_TRUE(faulty.empty()) << "multicast frames of the wrong type or port, without good IPv4 and UDP checksums or "
                                 "flagged unicast, or management other than a NULL_MANAGEMENT RESPONSE\n"
                                 "(type|port|IPv4 checksum|UDP checksum|malformed|unicast|two-step|action|id):\n"
                              << summary(faulty);
  std::set<std::string> expected = {"0x00", "0x09", "0x0b", "0x0d"};
  if (two_step) {
    expected.insert("0x08");
  }
  EXPECT_EQ(seen, expected) << summary(frames);
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
