// The IPv6 reflector on a simulated card: scripts/card-sim --net with port 0's client limit
// (parameter 1023) raised above 1000 through paramcli, for which paramd restarts the port with
// the reflector refl6 (process refl60) in place of the grandmaster ucgm6. ptp4l (UDPv6, unicast
// master table, free_running 1: it never touches a clock) in the client namespace asks for
// Announce, Sync and Delay_Resp at intervals inside the reflector's ranges (Sync and Delay_Resp
// -7..-4, Announce -3..0) and is granted them; its first Delay_Req that reaches the reflector
// makes it a reflector node, which the packet engine serves from its reflector tables: the FPGA
// model then holds no scheduler entry and no hash record for it. From then on only the engine's
// reflector answers serve it, and ptp4l stays SLAVE on them. A client asking outside the ranges
// is answered with the reflector's intervals and duration 0. tshark on the client's interface
// decodes the grants and the reflector answers.
//
// A reflector answers a Delay_Req with Sync (and Follow_Up) and Delay_Resp, and adds an Announce
// to one request in (Sync-Delay rate / Announce rate): its client is meant to send Delay_Req at
// the reflector's Sync-Delay interval (parameter 1162, -6 by default) and to ask for Announce at
// the reflector's Announce interval (1161, -2). A client sending its requests more slowly gets its
// Announce that much less often than granted, and ptp4l leaves SLAVE when its announce receipt
// timeout runs out; once it listens it sends no Delay_Req, and nothing is sent to it any more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "card_sim_peers.h"
#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/ptp4l.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/hash.h"
#include "ptpwire/ptp_wire.h"

namespace {

namespace wire = ptp2::wire;
using card_sim_test::decoded;

// The clock identity of a client that asks outside the reflector's ranges.
constexpr wire::ClockIdentity kOutsider = {0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x5A};
using card_sim_test::summary;

// What the packet engine of port 0 holds in the card's FPGA model: valid scheduler entries and
// valid hash records.
struct EngineEntries {
  unsigned scheduled = 0;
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
    n.scheduled += (model->engine_word(a) & ptpengine::kSchValid) != 0 ? 1 : 0;
  }
  for (std::uint32_t a = map.hashRecords.start; a < map.hashRecords.end; a += ptpengine::kHashRecordBytes) {
    n.hashed += (model->engine_word(a) & ptpengine::kHashRecordValid) != 0 ? 1 : 0;
  }
  return n;
}

class CardSimReflector : public card_sim_test::CardSimTest {
 protected:
  void TearDown() override {
    ptp4l_.stop();
    tshark_.stop();
    CardSimTest::TearDown();
  }

  // tshark on the client's interface, live once a datagram of the client namespace to the
  // link's all-nodes group on port 320 is in its file.
  void start_capture() {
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

  // A client of its own identity on the client's port 320 (before ptp4l holds it) asks for
  // Announce, Sync and Delay_Resp at intervals outside the reflector's ranges, again every second
  // until the card has answered each of them: true then.
  bool ask_outside_the_ranges() {
    plat::UniqueFd fd;
    unsigned scope = 0;
    if (!kit::in_netns(lan_ns_,
                       [&] {
                         fd = plat::UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                         scope = ::if_nametoindex("ioc1e2");
                       }) ||
        !fd || scope == 0) {
      return false;
    }
    sockaddr_in6 own{};
    own.sin6_family = AF_INET6;
    own.sin6_port = htons(320);
    const timeval wait{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
      return false;
    }
    sockaddr_in6 card{};
    card.sin6_family = AF_INET6;
    card.sin6_port = htons(320);
    card.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, "fe80::111", &card.sin6_addr);
    struct Ask {
      std::uint8_t type;
      std::int8_t interval;
      bool answered;
    };
    std::vector<Ask> asks = {{0x0B, 1, false}, {0x00, -3, false}, {0x09, -8, false}};
    std::uint16_t sequence = 0;
    return kit::wait_until(
        [&] {
          for (const Ask& a : asks) {
            if (a.answered) {
              continue;
            }
            wire::SignalingHeader h;
            h.common.messageType = wire::kMessageTypeSignaling;
            h.common.flagField = {wire::kFlagUnicast, 0};
            h.common.source = {kOutsider, 1};
            h.common.sequenceId = sequence++;
            h.common.controlField = wire::kControlOther;
            h.common.logMessageInterval = wire::kLogIntervalUnused;
            h.target = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF};
            std::array<std::uint8_t, wire::kRequestLength> request{};
            const std::size_t n =
                wire::encode_request(h, {static_cast<std::uint8_t>(a.type << 4), a.interval, 60}, request);
            (void)::sendto(fd.get(), request.data(), n, 0, reinterpret_cast<const sockaddr*>(&card), sizeof card);
          }
          std::array<std::uint8_t, 256> reply{};
          for (ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0); got > 0;
               got = ::recv(fd.get(), reply.data(), reply.size(), MSG_DONTWAIT)) {
            const std::span<const std::uint8_t> message(reply.data(), static_cast<std::size_t>(got));
            wire::TlvHead head;
            wire::GrantTlv grant;
            if (message.size() >= wire::kGrantLength &&
                wire::decode_tlv_head(message.subspan(wire::kSignalingHeaderLength), head) &&
                head.tlvType == wire::kTlvGrant &&
                wire::decode_grant_value(message.subspan(wire::kSignalingHeaderLength + wire::kTlvHeadLength), grant)) {
              for (Ask& a : asks) {
                a.answered = a.answered || a.type == grant.messageType();
              }
            }
          }
          return std::all_of(asks.begin(), asks.end(), [](const Ask& a) { return a.answered; });
        },
        120000);
  }

  std::string context() const { return "\nptp4l:\n" + ptp4l_.log() + "\ncard-sim:\n" + card_logs(); }

  // The packet engine's response count of engine 0 in the card's FPGA model (each Delay_Req
  // answered).
  unsigned long response_count() const {
    const plat::CommandResult r =
        kit::run_program({kit::program("fpgasim"), "--root", card_root_, "get", "word", "0", "0x30"}, {}, {}, 10000);
    return r.ok() ? std::strtoul(r.output.c_str(), nullptr, 0) : 0;
  }

  const std::string capture_ = root_.path() + "/ioc1e2.pcap";
  kit::ChildProgram tshark_;
  kit::ChildProgram ptp4l_;
};

TEST_F(CardSimReflector, Ptp4lIsGrantedInTheReflectorRangesAndConvertedByItsDelayReq) {
  ASSERT_TRUE(start_card()) << card_logs();
  ASSERT_TRUE(wait_ports_configured()) << card_logs();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm60") != 0; }, 60000)) << context();

  // More than 1000 clients make port 0 a reflector: paramd stops ucgm6 and starts refl6.
  const std::string reply = paramcli("1 1023 0 0 0 1500");
  ASSERT_NE(reply.find("Param set to"), std::string::npos) << reply << context();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("refl60") != 0 && service_pid("ucgm60") == 0; }, 120000))
      << context();

  start_capture();
  // ---- Intervals outside the ranges ----
  // Answered with the reflector's own intervals (parameters 1161 and 1162: Announce -2, Sync and
  // Delay_Resp -6) and duration 0; the capture's decoding below checks them.
  ASSERT_TRUE(ask_outside_the_ranges()) << context();

  // The client asks at the reflector's own intervals: Announce 4 a second, Sync and Delay_Resp
  // 64, and sends its Delay_Req 64 a second. Its announce receipt timeout (4 intervals, 1-1.25 s)
  // keeps it SLAVE through a moment of a loaded machine.
  ptp4l_intervals_ = "logAnnounceInterval -2\nlogSyncInterval -6\nlogMinDelayReqInterval -6\n";
  ptp4l_announce_timeout_ = 4;
  const std::string cfg = write_ptp4l_config();
  ASSERT_TRUE(
      ptp4l_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("ptp4l"), "-f", cfg, "-m"}, {},
                   root_.path() + "/ptp4l.log"));
  for (const char* grant : {"unicast ANNOUNCE granted", "unicast SYNC granted", "unicast DELAY_RESP granted"}) {
    ASSERT_TRUE(ptp4l_.wait_for_log(grant, 120000)) << grant << context();
  }
  // Its Delay_Req go out once it has chosen the card.
  ASSERT_TRUE(ptp4l_.wait_for_log("delay timeout", 60000)) << context();

  // Converted: the engine holds nothing of the client, whose grants an ordinary node would have
  // in a scheduler entry (Sync, Announce) and a hash record (Delay_Resp).
  EngineEntries entries;
  EXPECT_TRUE(kit::wait_until(
      [&] {
        entries = engine_entries(card_root_);
        return entries.scheduled == 0 && entries.hashed == 0;
      },
      30000))
      << entries.scheduled << " scheduler entries, " << entries.hashed << " hash records" << context();
  EXPECT_NE(service_pid("refl60"), 0) << context();

  // The grants as the client's interface saw them: to the clients' general port, good UDP
  // checksums, nothing malformed; ptp4l's each at the interval asked for and for a duration, the
  // outsider's at the reflector's intervals for none.
  std::vector<std::vector<std::string>> grants;
  std::map<std::string, std::string> granted;  // message type: interval
  std::map<std::string, std::string> refused;
  std::vector<std::vector<std::string>> faulty;
  const auto decode_grants = [&] {
    grants = decoded(capture_, "ipv6.src == fe80::111 && ptp.v2.sig.tlv.tlvType == 5",
                     {"udp.dstport", "udp.checksum.status", "_ws.malformed", "ptp.v2.sig.tlv.messageType",
                      "ptp.v2.sig.tlv.logInterMessagePeriod", "ptp.v2.sig.tlv.durationField"});
    granted.clear();
    refused.clear();
    faulty.clear();
    for (const auto& f : grants) {
      if (f[0] != "320" || f[1] != "1" || !f[2].empty()) {
        faulty.push_back(f);
      }
      std::istringstream types(f[3]);
      std::istringstream intervals(f[4]);
      std::istringstream durations(f[5]);
      std::string type;
      std::string interval;
      std::string duration;
      while (std::getline(types, type, ',') && std::getline(intervals, interval, ',') &&
             std::getline(durations, duration, ',')) {
        (std::strtoul(duration.c_str(), nullptr, 0) > 0 ? granted : refused)[type] = interval;
      }
    }
    return granted.size() >= 3 && refused.size() >= 3;
  };
  // A frame is in the capture's file some time after it crossed the interface.
  EXPECT_TRUE(kit::wait_until(decode_grants, 30000)) << summary(grants);

  // ---- Served by the reflector's answers ----
  // With free_running the port stays UNCALIBRATED once it has chosen the card; the pmc SET lets
  // it report SLAVE, which it then reaches on the reflector set's Sync, Delay_Resp and
  // Announce alone.
  ASSERT_TRUE(ptp4l_may_report_slave()) << context();
  ASSERT_TRUE(ptp4l_.wait_for_log("to SLAVE", 60000)) << context();
  const std::size_t slave_at = ptp4l_.log().rfind("to SLAVE");
  // Ten offsets in a row within 1 ms, then 30 s of them. The window starts at this time of the
  // capture too.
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
      60000))
      << context();
  const unsigned long reflected_before = response_count();
  const double window_start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::size_t from = ptp4l_.log().size();
  // The free-running client reports one offset per frequency estimate, a second (freq_est_interval
  // 0), whatever the Sync rate: 30 s are its next 30 offsets, the last judged with the one after
  // it, as the first is with the one before.
  constexpr int kJudged = 30;
  EXPECT_TRUE(kit::wait_until([&] { return kit::ptp4l_offsets(ptp4l_.log(), 1'000'000, from).count > kJudged; },
                              3 * kJudged * 1000))
      << ptp4l_.log().substr(from);
  const std::string log = ptp4l_.log();
  const std::string window = log.substr(from);
  const kit::Ptp4lOffsets offsets = kit::ptp4l_offsets(log, 1'000'000, from, kJudged);
  EXPECT_TRUE(kit::ptp4l_follows(offsets, 1'000'000)) << window;
  RecordProperty("largest_offset_ns", std::to_string(offsets.largest_ns));
  RecordProperty("lone_late_offsets", offsets.lone);
  EXPECT_EQ(log.find("ANNOUNCE_RECEIPT_TIMEOUT", slave_at), std::string::npos) << log.substr(slave_at);
  EXPECT_EQ(window.find("to LISTENING"), std::string::npos) << "the client left SLAVE";
  // Every answer came from the reflector set: still nothing of the client in the engine, whose
  // response count went on.
  entries = engine_entries(card_root_);
  EXPECT_EQ(entries.scheduled + entries.hashed, 0u)
      << entries.scheduled << " scheduler entries, " << entries.hashed << " hash records";
  EXPECT_GT(response_count(), reflected_before + 300);

  // The reflector set's answers as the client's interface saw them: Sync, Delay_Resp and
  // Announce (the card's clock is one-step: no Follow_Up) to ptp4l's ports, good UDP checksums,
  // nothing malformed.
  std::vector<std::vector<std::string>> answers;
  std::map<std::string, unsigned> answered;  // message type: frames
  std::vector<std::vector<std::string>> bad_answers;
  const auto decode_answers = [&] {
    char filter[160];
    std::snprintf(filter, sizeof filter,
                  "ipv6.src == fe80::111 && ptp.v2.messagetype != 0x0c && frame.time_epoch >= %.3f", window_start);
    answers = decoded(capture_, filter, {"ptp.v2.messagetype", "udp.dstport", "udp.checksum.status", "_ws.malformed"});
    answered.clear();
    bad_answers.clear();
    for (const auto& f : answers) {
      ++answered[f[0]];
      const bool event = f[0] == "0x00";
      if (f[1] != (event ? "319" : "320") || f[2] != "1" || !f[3].empty()) {
        bad_answers.push_back(f);
      }
    }
    return answered.size() >= 3;
  };
  EXPECT_TRUE(kit::wait_until(decode_answers, 30000)) << summary(answers);
  tshark_.stop();
  decode_grants();
  decode_answers();
  EXPECT_TRUE(faulty.empty()) << "grants not to the client's port 320 with a good UDP checksum:\n" << summary(faulty);
  const std::map<std::string, std::string> reflector_intervals{{"0x00", "-6"}, {"0x09", "-6"}, {"0x0b", "-2"}};
  EXPECT_EQ(granted, reflector_intervals) << summary(grants);
  EXPECT_EQ(refused, reflector_intervals) << summary(grants);
  EXPECT_TRUE(bad_answers.empty()) << "answers not to the client's ports with a good UDP checksum:\n"
                                   << summary(bad_answers);
  for (const char* type : {"0x00", "0x09", "0x0b"}) {
    EXPECT_GT(answered[type], 0u) << type << "\n" << summary(answers);
  }

  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
