// The IPv6 reflector on a simulated card: scripts/card-sim --net with port 0's client limit
// (parameter 1023) raised above 1000 through paramcli, for which paramd restarts the port with
// the reflector refl6 (process refl60) in place of the grandmaster ucgm6. ptp4l (UDPv6, unicast
// master table, free_running 1: it never touches a clock) in the client namespace asks for
// Announce, Sync and Delay_Resp at intervals inside the reflector's ranges (Sync and Delay_Resp
// -7..-4, Announce -3..0) and is granted them; its first Delay_Req that reaches the reflector
// makes it a reflector node, which the packet engine serves from its reflector tables: the FPGA
// model then holds no scheduler entry and no hash record for it. tshark on the client's interface
// decodes the grants.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "card_sim_peers.h"
#include "kit/capture.h"
#include "kit/netns.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/hash.h"

namespace {

using card_sim_test::decoded;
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

  std::string context() const {
    return "\nptp4l:\n" + ptp4l_.log() + "\ncard-sim:\n" + card_.log() + "\nservices:\n" +
           kit::read_file(card_root_ + "/tmp/.sim_service.log");
  }

  const std::string capture_ = root_.path() + "/ioc1e2.pcap";
  kit::ChildProgram tshark_;
  kit::ChildProgram ptp4l_;
};

TEST_F(CardSimReflector, Ptp4lIsGrantedInTheReflectorRangesAndConvertedByItsDelayReq) {
  ASSERT_TRUE(start_card()) << card_.log();
  ASSERT_TRUE(wait_ports_configured()) << card_.log();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("ucgm60") != 0; }, 60000)) << context();

  // More than 1000 clients make port 0 a reflector: paramd stops ucgm6 and starts refl6.
  const std::string reply = paramcli("1 1023 0 0 0 1500");
  ASSERT_NE(reply.find("Param set to"), std::string::npos) << reply << context();
  ASSERT_TRUE(kit::wait_until([&] { return service_pid("refl60") != 0 && service_pid("ucgm60") == 0; }, 120000))
      << context();

  start_capture();
  // The client asks inside the reflector's ranges: Announce 4 a second, Sync and Delay_Resp 32.
  ptp4l_intervals_ = "logAnnounceInterval -2\nlogSyncInterval -5\nlogMinDelayReqInterval -5\n";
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

  // The grants as the client's interface saw them: to ptp4l's general port, good UDP checksums,
  // nothing malformed, each at the interval asked for and for a duration.
  std::vector<std::vector<std::string>> grants;
  std::map<std::string, std::string> granted;  // message type: interval
  std::vector<std::vector<std::string>> faulty;
  const auto decode_grants = [&] {
    grants = decoded(capture_, "ipv6.src == fe80::111 && ptp.v2.sig.tlv.tlvType == 5",
                     {"udp.dstport", "udp.checksum.status", "_ws.malformed", "ptp.v2.sig.tlv.messageType",
                      "ptp.v2.sig.tlv.logInterMessagePeriod", "ptp.v2.sig.tlv.durationField"});
    granted.clear();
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
        if (std::strtoul(duration.c_str(), nullptr, 0) > 0) {
          granted[type] = interval;
        }
      }
    }
    return granted.size() >= 3;
  };
  // A frame is in the capture's file some time after it crossed the interface.
  EXPECT_TRUE(kit::wait_until(decode_grants, 30000)) << summary(grants);
  tshark_.stop();
  decode_grants();
  EXPECT_TRUE(faulty.empty()) << "grants not to the client's port 320 with a good UDP checksum:\n" << summary(faulty);
  EXPECT_EQ(granted, (std::map<std::string, std::string>{{"0x00", "-5"}, {"0x09", "-5"}, {"0x0b", "-2"}}))
      << summary(grants);

  // ---- Served by the reflector's answers ----
  // The packet engine's reflector set answers a reflector node's Delay_Req (Sync, Follow_Up,
  // Delay_Resp, Announce): ptp4l reaching SLAVE on them, with its offset within 1 ms for 30 s,
  // is checked here once the packet-engine stand-in gives those answers.

  // ---- A Sync interval outside the range ----
  // A client asking for Sync outside -7..-4 is granted the reflector interval with duration 0:
  // checked here once the reflector's negotiation answers so.

  EXPECT_TRUE(card_.running()) << card_.log();
}

}  // namespace
