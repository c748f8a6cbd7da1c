// ucgm6's PTP management messages over UDP/IPv6 with real peers, in namespaces of the test's own:
// a client socket's NULL_MANAGEMENT GET and COMMAND are answered; ptp4l (linuxptp, a unicast
// client that never touches a clock) answers the GETs that requests 40 send it; the
// acceptable-master table and the private reset and upgrade commands go out with the factory
// payload key; tshark, capturing on the client's side, decodes every management message ucgm6
// sent and ptp4l's answers.
#include <sys/stat.h>

#include <cstring>

#include "kit/capture.h"
#include "kit/netns.h"
#include "korv_ptp.h"
#include "ptpgm/mgmt_wire.h"
#include "ucgm6_fixture.h"

namespace {

using namespace ucgm6_test;
namespace wire = ptpgm::wire;

constexpr std::uint16_t kPort = 2;  // eth2

class Ucgm6MgmtMsgTest : public Ucgm6Test {
 protected:
  void SetUp() override {
    Ucgm6Test::SetUp();
    if (IsSkipped()) {
      return;
    }
    ASSERT_FALSE(farClient().empty());
  }
  void TearDown() override {
    ptp4l_.stop();
    tshark_.stop();
    Ucgm6Test::TearDown();
  }

  // A management message of the client socket to ucgm6 and the answer (bounded wait; empty when
  // none came).
  std::vector<std::uint8_t> exchange(int fd, const wire::ManagementHeader& h) {
    std::array<std::uint8_t, wire::kManagementHeaderLength> out{};
    EXPECT_TRUE(wire::encode_management_header(h, out));
    send_to_grandmaster(fd, out);
    std::vector<std::uint8_t> answer;
    kit::wait_until(
        [&] {
          std::uint8_t buf[200];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            answer.assign(buf, buf + n);
          }
          return !answer.empty();
        },
        10000);
    return answer;
  }

  kit::ChildProgram tshark_;
  kit::ChildProgram ptp4l_;
};

TEST_F(Ucgm6MgmtMsgTest, ManagementMessagesWithAClientSocketAndPtp4l) {
  configure("");
  // The factory payload key, provisioned root-only.
  std::filesystem::create_directories(root_.path() + "/etc");
  std::filesystem::copy_file(PTPGM_FACTORY_KEY, root_.path() + "/etc/ptp_payload.key");
  ASSERT_EQ(::chmod((root_.path() + "/etc/ptp_payload.key").c_str(), 0600), 0);

  const std::string capture = root_.path() + "/peer2.pcap";
  ASSERT_TRUE(tshark_.start({"/usr/sbin/ip", "netns", "exec", far_, "/usr/bin/tshark", "-i", "peer2", "-f",
                             "udp port 320", "-w", capture},
                            {}, root_.path() + "/tshark.log"));
  {
    // A datagram to the card's port 320 (no daemon yet) until the capture holds one.
    const plat::UniqueFd poker = kit::bound_udp6_socket_in(far_, "fd00::222", 0);
    ASSERT_TRUE(poker);
    sockaddr_in6 card{};
    card.sin6_family = AF_INET6;
    card.sin6_port = htons(320);
    ::inet_pton(AF_INET6, "fd00::111", &card.sin6_addr);
    ASSERT_TRUE(kit::wait_capture_live(capture, [&] {
      (void)::sendto(poker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&card), sizeof card);
    })) << tshark_.log();
  }
  start("ucgm6", {"-d"});
  ASSERT_TRUE(kit::wait_until([] { return PTP_getPtpDaemonStatus(kPort) == 0; }, 30000)) << log();

  // NULL_MANAGEMENT from a client socket: GET with hops 5 and 3, then COMMAND.
  {
    const plat::UniqueFd client = kit::bound_udp6_socket_in(far_, "fd00::222", 320);
    ASSERT_TRUE(client);
    wire::ManagementHeader h;
    h.common.messageType = wire::kMessageTypeManagement;
    h.common.messageLength = wire::kManagementHeaderLength;
    h.common.flagField[0] = wire::kFlagUnicast;
    h.common.source.clockIdentity = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x00, 0x00, 0x09};
    h.common.source.portNumber = 1;
    h.common.sequenceId = 0x0102;
    h.common.controlField = wire::kControlManagement;
    h.common.logMessageInterval = wire::kLogIntervalUnused;
    h.target.clockIdentity.fill(0xFF);
    h.target.portNumber = 0xFFFF;
    h.startingBoundaryHops = 5;
    h.boundaryHops = 3;
    h.actionField = wire::kActionGet;
    h.managementId = wire::kMgmtNull;
    const std::vector<std::uint8_t> response = exchange(client.get(), h);
    wire::ManagementHeader r;
    ASSERT_TRUE(wire::decode_management_header(response, r)) << log();
    EXPECT_EQ(r.common.messageLength, 54);
    EXPECT_EQ(r.common.sequenceId, 0x0102);
    EXPECT_EQ(r.common.flagField[0], wire::kFlagUnicast);
    EXPECT_EQ(r.target.clockIdentity, h.common.source.clockIdentity);
    EXPECT_EQ(r.startingBoundaryHops, 2);
    EXPECT_EQ(r.boundaryHops, 2);
    EXPECT_EQ(r.actionField, wire::kActionResponse);

    h.actionField = wire::kActionCommand;
    h.common.sequenceId = 0x0103;
    wire::ManagementHeader a;
    ASSERT_TRUE(wire::decode_management_header(exchange(client.get(), h), a)) << log();
    EXPECT_EQ(a.actionField, wire::kActionAcknowledge);
    EXPECT_EQ(a.common.sequenceId, 0x0103);
  }

  // ptp4l as a unicast client of ucgm6: its node (with its identity) is what requests 37-40 name.
  const std::string cfg = ptp4lClientConfig();
  ASSERT_TRUE(
      ptp4l_.start({"/usr/sbin/ip", "netns", "exec", far_, "ptp4l", "-f", cfg, "-m"}, {}, root_.path() + "/ptp4l.log"));
  ASSERT_TRUE(
      kit::wait_until([&] { return ptp4l_.log().find("unicast ANNOUNCE granted") != std::string::npos; }, 30000))
      << ptp4l_.log() << log();

  PortAddress client{};
  client.networkProtocol = 2;
  client.addressLength = 16;
  ::inet_pton(AF_INET6, "fd00::222", client.address);
  // GETs of ptp4l's PRIORITY1 and CLOCK_DESCRIPTION (its answers are read from the capture below).
  std::uint8_t data[383] = {};
  std::uint16_t n = 0;
  EXPECT_EQ(PTP_getManagementMessage(kPort, &client, 0, wire::kMgmtPriority1, data, &n), -1);
  EXPECT_EQ(PTP_getManagementMessage(kPort, &client, 0, wire::kMgmtClockDescription, data, &n), -1);

  // What ptp4l does not answer still goes out: the table, the reset and the upgrade.
  AcceptableMasterTable table{};
  table.maxTableSize = 2;
  table.actualTableSize = 1;
  std::memcpy(table.entries[0].address.address, "192.0.2.1", 9);
  table.entries[0].alternatePriority1 = 7;
  EXPECT_EQ(PTP_setAccMasterManagementMessage(kPort, &client, 0, &table), -1);
  EXPECT_EQ(PTP_resetClientManagementMessage(kPort, &client, 0), -1);
  EXPECT_EQ(PTP_upgradeClientManagementMessage(kPort, &client, 0, "upgrade now"), -1);

  // Every management message ucgm6 sent, as the PTP dissector reads it: messageLength, action,
  // managementId, hops, and nothing malformed.
  const std::vector<std::string> decode = {"tshark", "-n",
                                           "-r",     capture,
                                           "-Y",     "ipv6.src == fd00::111 && ptp.v2.messagetype == 0x0d",
                                           "-T",     "fields",
                                           "-E",     "separator=|",
                                           "-e",     "ptp.v2.messagelength",
                                           "-e",     "ptp.v2.mm.action",
                                           "-e",     "ptp.v2.mm.managementId",
                                           "-e",     "ptp.v2.mm.startingboundaryhops",
                                           "-e",     "ptp.v2.mm.boundaryhops",
                                           "-e",     "_ws.malformed"};
  const std::string expected =
      "54|2|0|2|2|\n"         // NULL RESPONSE
      "54|4|0|2|2|\n"         // NULL ACKNOWLEDGE
      "54|0|8197|16|16|\n"    // GET PRIORITY1
      "54|0|1|16|16|\n"       // GET CLOCK_DESCRIPTION
      "70|1|8218|16|16|\n"    // SET ACCEPTABLE_MASTER_TABLE, one entry
      "78|3|50178|16|16|\n"   // COMMAND slave reset
      "92|3|50179|16|16|\n";  // COMMAND slave upgrade, 11 characters
  kit::wait_until([&] { return plat::run_command(decode).output == expected; }, 10000);
  tshark_.stop();
  EXPECT_EQ(plat::run_command(decode).output, expected);
  // ptp4l's answers: the priority1 and clock description asked for, errors for what it does not
  // know. It sends them to the PTP multicast group, which ucgm6's unicast port does not receive,
  // so requests 40 above end without an answer.
  const std::vector<std::string> answers = {
      "tshark", "-n",
      "-r",     capture,
      "-Y",     "ptp.v2.clockidentity == 0x001122fffe334455 && ptp.v2.messagetype == 0x0d",
      "-T",     "fields",
      "-E",     "separator=|",
      "-e",     "ptp.v2.messagelength",
      "-e",     "ptp.v2.mm.action",
      "-e",     "ptp.v2.mm.managementId",
      "-e",     "ptp.v2.mm.priority1",
      "-e",     "ptp.v2.mm.managementErrorId",
      "-e",     "_ws.malformed"};
  EXPECT_EQ(plat::run_command(answers).output,
            "56|2|8197|128||\n"  // RESPONSE PRIORITY1: 128
            "112|2|1|||\n"       // RESPONSE CLOCK_DESCRIPTION
            "60|2|8218||6|\n"    // the table: NOT_SUPPORTED
            "60|4|50178||2|\n"   // the private commands: NO_SUCH_ID
            "60|4|50179||2|\n");
  // The upgrade's text is never logged.
  EXPECT_EQ(log().find("upgrade now"), std::string::npos);
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

}  // namespace
