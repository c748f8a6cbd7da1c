// The IPv4 reflector on a simulated card: scripts/card-sim --net --ipv4 with port 0's client
// limit (parameter 1023) raised above 1000 through paramcli, for which paramd restarts the port
// with the IPv4 reflector refl4 (process refl40) in place of the grandmaster ucgm4. ptp4l (UDPv4,
// unicast master table with 192.168.1.11, free_running 1: it never touches a clock) in the client
// namespace is granted Announce, Sync and Delay_Resp; its first Delay_Req that reaches the
// reflector makes it a reflector node: its Sync scheduler entry and its Delay_Req hash record
// leave the packet engine while its Announce stays scheduled. From then on the engine answers each
// of its Delay_Req from the reflector set (Sync, Follow_Up and Delay_Resp, addressed from the
// request; the card's clock made two-step for the Follow_Up), and ptp4l stays SLAVE on those answers and the scheduled
// Announce. tshark on the client's interface decodes the reflector set's frames as PTP over UDP/IPv4 with both
// checksums good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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
#include "platform/fpga.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/hash.h"

namespace {

constexpr const char* kCardAddress = "192.168.1.11";
constexpr const char* kClientAddress = "192.168.1.100";

using card_sim_test::decoded;
using card_sim_test::summary;

// What the packet engine of port 0 holds in the card's FPGA model: valid Announce and Sync
// scheduler entries and valid hash records.
struct EngineEntries {
  unsigned announce = 0;
  unsigned sync = 0;
  unsigned hashed = 0;
};
EngineEntries engine_entries(const std::string& card_root) {
  plat::set_card_root(card_root);
  const plat::fpga::Model* model = plat::fpga::Model::attach();
  plat::set_card_root("");
  EngineEntries n;
  if (model == nullptr) {
    ADD_FAILURE() << "no FPGA model below " << card_root;
    return n;
  }
  const ptpengine::PacketEngineMap map = ptpengine::packetEngineMap(0);
  for (std::uint32_t a = map.scheduler.start; a < map.scheduler.end; a += ptpengine::kSchEntryBytes) {
    if ((model->engine_word(a) & ptpengine::kSchValid) == 0) {
      continue;
    }
    const std::uint32_t word1 = model->engine_word(a + 4);
    n.announce += (word1 & ptpengine::kSchAnnounce) != 0 ? 1 : 0;
    n.sync += (word1 & ptpengine::kSchSync) != 0 ? 1 : 0;
  }
  for (std::uint32_t a = map.hashRecords.start; a < map.hashRecords.end; a += ptpengine::kHashRecordBytes) {
    n.hashed += (model->engine_word(a) & ptpengine::kHashRecordValid) != 0 ? 1 : 0;
  }
  return n;
}

std::string entries_text(const EngineEntries& e) {
  return std::to_string(e.announce) + " Announce entries, " + std::to_string(e.sync) + " Sync entries, " +
         std::to_string(e.hashed) + " hash records";
}

// The packet engine's response count of engine 0 in the card's FPGA model.
unsigned long response_count(const std::string& root) {
  const plat::CommandResult r =
      kit::run_program({kit::program("fpgasim"), "--root", root, "get", "word", "0", "0x30"}, {}, {}, 10000);
  return r.ok() ? std::strtoul(r.output.c_str(), nullptr, 0) : 0;
}

class CardSimIpv4Reflector : public card_sim_test::CardSimTest {
 protected:
  void TearDown() override {
    ptp4l_.stop();
    tshark_.stop();
    CardSimTest::TearDown();
  }
  std::string context() const { return "\nptp4l:\n" + ptp4l_.log() + "\ncard-sim:\n" + card_logs(); }

  kit::ChildProgram tshark_;
  kit::ChildProgram ptp4l_;
};

TEST_F(CardSimIpv4Reflector, Ptp4lIsConvertedByItsDelayReqAndFollowsTheReflectorSet) {
  ASSERT_TRUE(start_card({"--ipv4"})) << card_logs();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm40") != 0; }, 120000)) << context();

  // A two-step clock (parameter 1097), so that the reflector set's Sync is followed by its
  // Follow_Up; then more than 1000 clients make the IPv4 port a reflector: paramd stops ucgm4 and
  // starts refl4, which reads both.
  const std::string two_step = paramcli("1 1097 0 0 0 1");
  ASSERT_NE(two_step.find("Param set to"), std::string::npos) << two_step << context();
  const std::string reply = paramcli("1 1023 0 0 0 1500");
  ASSERT_NE(reply.find("Param set to"), std::string::npos) << reply << context();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("refl40") != 0 && service_pid("ucgm40") == 0; }, 120000))
      << context();

  const std::string capture = root_.path() + "/ioc1e2.pcap";
  ASSERT_TRUE(card_sim_test::start_client_capture_v4(tshark_, lan_ns_, capture, root_.path() + "/tshark.log"))
      << tshark_.log();

  // The client sends its Delay_Req 8 times a second; each is answered with a Sync, so it gets
  // Sync at that rate, and its Announce once a second as scheduled.
  ptp4l_transport_ = "UDPv4";
  ptp4l_master_ = kCardAddress;
  ptp4l_intervals_ = "logAnnounceInterval 0\nlogSyncInterval -3\nlogMinDelayReqInterval -3\n";
  ptp4l_announce_timeout_ = 3;
  const std::string cfg = write_ptp4l_config();
  ASSERT_TRUE(
      ptp4l_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg, "-m"}, {},
                   root_.path() + "/ptp4l.log"));
  for (const char* grant : {"unicast ANNOUNCE granted", "unicast SYNC granted", "unicast DELAY_RESP granted"}) {
    ASSERT_TRUE(ptp4l_.wait_for_log(grant, 120000)) << grant << context();
  }
  ASSERT_TRUE(ptp4l_.wait_for_log("delay timeout", 60000)) << context();

  // Converted: its Sync entry and its hash record are gone, its Announce entry stays.
  EngineEntries entries;
  EXPECT_TRUE(kit::wait_until(
      [&] {
        entries = engine_entries(card_root_);
        return entries.announce == 1 && entries.sync == 0 && entries.hashed == 0;
      },
      30000))
      << entries_text(entries) << context();

  // ---- Served by the reflector set's answers ----
  ASSERT_TRUE(ptp4l_.wait_for_log("to UNCALIBRATED", 60000)) << context();
  ASSERT_TRUE(ptp4l_may_report_slave()) << context();
  ASSERT_TRUE(ptp4l_.wait_for_log("to SLAVE", 60000)) << context();
  const std::size_t slave_at = ptp4l_.log().rfind("to SLAVE");
  // Ten offsets in a row within 1 ms (the card's time marked valid), then 30 s of them.
  ASSERT_TRUE(kit::wait_until(
      [&] {
        std::istringstream lines{ptp4l_.log().substr(slave_at)};
        int steady = 0;
        for (std::string line; std::getline(lines, line);) {
          if (line.find("master offset") != std::string::npos) {
            steady = kit::ptp4l_offsets(line, 1'000'000).beyond.empty() ? steady + 1 : 0;
          }
        }
        return steady >= 10;
      },
      180000))
      << context();
  const unsigned long answered_before = response_count(card_root_);
  const double window_start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::size_t from = ptp4l_.log().size();
  // One offset a second (freq_est_interval 0): the next 30, the last judged with the one after it.
  constexpr int kJudged = 30;
  EXPECT_TRUE(kit::wait_until([&] { return kit::ptp4l_offsets(ptp4l_.log(), 1'000'000, from).count > kJudged; },
                              3 * kJudged * 1000))
      << ptp4l_.log().substr(from);
  const std::string log = ptp4l_.log();
  const std::string window = log.substr(from);
  const kit::Ptp4lOffsets offsets = kit::ptp4l_offsets(log, 1'000'000, from, kJudged);
  EXPECT_TRUE(kit::ptp4l_follows(offsets, 1'000'000)) << window;
  RecordProperty("largest_offset_ns", std::to_string(offsets.largest_ns));
  EXPECT_EQ(window.find("ANNOUNCE_RECEIPT_TIMEOUT"), std::string::npos) << window;
  EXPECT_EQ(window.find("to LISTENING"), std::string::npos) << "the client left SLAVE";
  // Still a reflector node whose Announce the engine schedules; its Delay_Req answered all along.
  entries = engine_entries(card_root_);
  EXPECT_EQ(entries.announce, 1u) << entries_text(entries);
  EXPECT_EQ(entries.sync + entries.hashed, 0u) << entries_text(entries);
  EXPECT_GT(response_count(card_root_), answered_before + 100);
  EXPECT_NE(service_pid("refl40"), 0) << context();

  // The reflector set's frames as the client's interface saw them in the window: Sync to the event
  // port, Follow_Up and Delay_Resp to the general port, all to the client's address with both
  // checksums good and nothing malformed; the two-step flag in the Sync only.
  const std::vector<std::string> fields = {"ptp.v2.messagetype",  "ip.dst",
                                           "udp.dstport",         "ip.checksum.status",
                                           "udp.checksum.status", "_ws.malformed",
                                           "ptp.v2.flags.twostep"};
  char filter[200];
  std::snprintf(filter, sizeof filter,
                "ip.src == %s && ptp && ptp.v2.messagetype != 0x0c && ptp.v2.messagetype != 0x0b && "
                "frame.time_epoch >= %.3f",
                kCardAddress, window_start);
  std::vector<std::vector<std::string>> answers;
  std::map<std::string, unsigned> answered;
  const auto decode = [&] {
    answers = decoded(capture, filter, fields);
    answered.clear();
    for (const auto& f : answers) {
      ++answered[f[0]];
    }
    return answered.size() >= 3;
  };
  EXPECT_TRUE(kit::wait_until(decode, 30000)) << summary(answers);
  tshark_.stop();
  decode();
  const std::map<std::string, std::string> port_of = {{"0x00", "319"}, {"0x08", "320"}, {"0x09", "320"}};
  std::vector<std::vector<std::string>> faulty;
  for (const auto& f : answers) {
    const auto known = port_of.find(f[0]);
    const bool two_step_flag = f[6] == "1" || f[6] == "True";
    if (known == port_of.end() || f[1] != kClientAddress || f[2] != known->second || f[3] != "1" || f[4] != "1" ||
        !f[5].empty() || two_step_flag != (f[0] == "0x00")) {
      faulty.push_back(f);
    }
  }
  EXPECT_TRUE(faulty.empty()) << "answers of the wrong type or port, not to the client, without good IPv4 and UDP "
                                 "checksums, or with the two-step flag other than in the Sync\n"
                                 "(type|destination|port|IPv4 checksum|UDP checksum|malformed|two-step):\n"
                              << summary(faulty);
  for (const char* type : {"0x00", "0x08", "0x09"}) {
    EXPECT_GT(answered[type], 0u) << type << "\n" << summary(answers);
  }
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
