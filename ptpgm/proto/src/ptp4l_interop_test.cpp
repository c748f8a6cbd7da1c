// ptp4l (linuxptp) as a unicast client of the grandmaster's negotiation, over real UDP/IPv6
// sockets: the port interface's sockets and receive thread, the unicast port's frame analyser and
// node list, and the negotiation, driven by the test thread in place of the dispatcher. The card
// side lives in a network namespace of the test's own ("eth2", fd00:24::1); ptp4l runs in a
// second namespace on the far end of the veth pair (fd00:24::2) with free_running 1, so it never
// touches a clock. ptp4l must log the Announce lease it was granted, and the PTP dissector of
// tshark, capturing on eth2, must read every GRANT, ACKNOWLEDGE_CANCEL and CANCEL sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "ptpgm/negotiation.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/unicast_proto_link.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_event_queue.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "testing/unicast_fixture.h"

namespace {

// The daemon's side of the link over the port interface.
class SocketLink : public ptpgm::UnicastProtoLink {
 public:
  void send(const PTP2_Message& msg, std::uint16_t ifIndex) override {
    PTP2_PortItf_T_send(portNumber(), &msg, ifIndex);
  }
  void injectCommandLine(const char*) override {}
  int reportedPortState() override { return 6; }
  void setReportedPortState(int) override {}
  bool standby() override { return false; }
  bool interfaceRateTlv() override { return false; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

// The engine environment of the unicast port with the negotiation behind its Signaling path.
class NegotiatingEnv : public ptpgm::test::FakeUnicastEnv {
 public:
  SocketLink link;
  ptpgm::ProtoLink* protoLink() override { return &link; }
  void rxSignaling(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) override {
    UnicastEnv::rxSignaling(port, msg, ifIndex);
  }
};

class Ptp4lInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<kit::PrivateNetns>();
    if (!netns_->ok()) {
      GTEST_SKIP() << netns_->reason();
    }
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
    far_ = "gmnego" + std::to_string(::getpid());
    const std::string failed = kit::run_commands({
        {"ip", "netns", "add", far_},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "p4l0", "netns", far_},
        {"ip", "-6", "addr", "add", "fd00:24::1/64", "dev", "eth2", "nodad"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "-6", "addr", "add", "fd00:24::2/64", "dev", "p4l0", "nodad"},
        {"ip", "-n", far_, "link", "set", "p4l0", "up"},
    });
    ASSERT_TRUE(failed.empty()) << failed;
    farCreated_ = true;

    PTP2_Debug_setMask(0);
    daemon_.ptpIface = "eth2";
    daemon_.ifaces[1] = {true, "eth2", {}, 0, 0};
    ::inet_pton(AF_INET6, "fd00:24::1", daemon_.ifaces[1].ipv6.data());
    stack_.emplace(daemon_);
    PTP2_PortItf_T_init();
    portOpen_ = true;

    env_.ds.unicastNegotiation = 1;
    port_ = PTP2_UnicastPort_T_new(&env_, 1);
    ASSERT_NE(port_, nullptr);
    env_.link.setPort(port_);
  }

  void TearDown() override {
    ptp4l_.stop();
    tshark_.stop();
    if (portOpen_) {
      PTP2_PortItf_T_close();
    }
    if (port_ != nullptr) {
      PTP2_UnicastPort_T_free(port_);
    }
    daemon_.drain();
    stack_.reset();
    if (farCreated_) {
      plat::run_command({"ip", "netns", "del", far_});
    }
    // Leaving drops the namespace's last reference: it goes with its interfaces.
    netns_.reset();
  }

  // ptp4l as a unicast client of fd00:24::1, logging to a file of the test's folder.
  void startPtp4l() {
    const std::filesystem::path cfg = dir_ / "ptp4l.cfg";
    std::ofstream(cfg) << "[global]\n"
                          "network_transport UDPv6\n"
                          "time_stamping software\n"
                          "free_running 1\n"
                          "logging_level 7\n"
                          "uds_address "
                       << (dir_ / "ptp4l.uds").string()
                       << "\n"
                          "[unicast_master_table]\n"
                          "table_id 1\n"
                          "logQueryInterval 0\n"
                          "UDPv6 fd00:24::1\n"
                          "[p4l0]\n"
                          "unicast_master_table 1\n";
    ASSERT_TRUE(ptp4l_.start({"/usr/sbin/ip", "netns", "exec", far_, "ptp4l", "-f", cfg.string(), "-m"}, {},
                             (dir_ / "ptp4l.log").string()));
  }

  std::string log() const { return ptp4l_.log(); }

  // The dispatcher's part: every frame received so far to the unicast port.
  void serve() {
    while (auto ev = daemon_.take(std::chrono::milliseconds(0))) {
      PTP2_UnicastPort_T_receiveUnicast(port_, &ev->message, static_cast<std::uint16_t>(ev->id));
    }
  }
  // Serves (bounded) until the ptp4l log holds the text.
  bool serveUntil(const std::string& text, int timeoutMs) {
    return kit::wait_until(
        [&] {
          serve();
          return log().find(text) != std::string::npos;
        },
        timeoutMs);
  }

  ptp2::testing::FakeEventQueue daemon_;
  ptp2::ClockItf clockItf_{ptpgm::kClockItfBuild};
  ptp2::StackBinding clockBound_{{.clock = &clockItf_}};
  std::optional<ptp2::ScopedDaemonApi> stack_;
  ptp2::net::Udp6Transport transport_{ptpgm::kPortSlots};
  ptp2::net::PortItf portItf_{transport_, ptpgm::kReceivePacing};
  ptp2::StackBinding portBound_{{.port = &portItf_}};
  NegotiatingEnv env_;
  PTP2_UnicastPort_T* port_ = nullptr;
  kit::TempCardRoot folder_{kit::Folders::kNone};
  std::filesystem::path dir_;
  std::string far_;
  kit::ChildProgram ptp4l_;
  kit::ChildProgram tshark_;

 private:
  std::unique_ptr<kit::PrivateNetns> netns_;
  bool farCreated_ = false;
  bool portOpen_ = false;
};

// A client socket in the far namespace, bound to fd00:24::2 port 320 (once ptp4l has gone).
plat::UniqueFd farSocket(const std::string& netns) { return kit::bound_udp6_socket_in(netns, "fd00:24::2", 320); }

TEST_F(Ptp4lInterop, Ptp4lIsGrantedItsAnnounceLeaseAndEverySentMessageDecodes) {
  ASSERT_TRUE(plat::run_command({"sh", "-c", "command -v ptp4l && command -v tshark"}).ok())
      << "ptp4l (Debian package linuxptp) and tshark are needed";
  // What crosses eth2, for the dissector afterwards.
  const std::filesystem::path capture = dir_ / "eth2.pcap";
  ASSERT_TRUE(tshark_.start({"/usr/bin/tshark", "-i", "eth2", "-f", "udp port 320", "-w", capture.string()}, {},
                            (dir_ / "tshark.log").string()));
  kit::wait_until([&] { return std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0; }, 10000);
  startPtp4l();
  // ptp4l asks for 3600 s; the grandmaster grants its maximum, 1000 s.
  ASSERT_TRUE(serveUntil("unicast ANNOUNCE granted for 1000 sec", 30000)) << log();
  ASSERT_EQ(env_.ds.clientCount, 1u);
  ptp4l_.stop();

  // The client cancels its Announce (acknowledged), then the grandmaster cancels the other types.
  PTP2_ListNode_T* it = nullptr;
  auto* node = reinterpret_cast<PTP2_UnicastNode_T*>(PTP2_List_T_iterBegin(&port_->nodes, &it));
  ASSERT_NE(node, nullptr);
  plat::UniqueFd client = farSocket(far_);
  ASSERT_TRUE(client);
  ptpgm::testing::ClientSignaling m;
  std::copy(node->record.clockIdentity, node->record.clockIdentity + 8, m.identity.begin());
  m.sequenceId = 9;
  m.tlvs = {ptpgm::testing::cancelTlv(0xB0)};
  const std::vector<std::uint8_t> cancel = m.bytes();
  sockaddr_in6 gm{};
  gm.sin6_family = AF_INET6;
  gm.sin6_port = htons(320);
  ::inet_pton(AF_INET6, "fd00:24::1", &gm.sin6_addr);
  ASSERT_EQ(::sendto(client.get(), cancel.data(), cancel.size(), 0, reinterpret_cast<sockaddr*>(&gm), sizeof gm),
            static_cast<ssize_t>(cancel.size()));
  EXPECT_TRUE(kit::wait_until(
      [&] {
        serve();
        return node->record.enabled[PTP2_UNICAST_ANNOUNCE] == 0;
      },
      10000));
  for (std::uint8_t type : {11, 0, 9}) {
    PTP2_UnicastPort_T_txCancel(&port_->frameAnalyser.negotiation, node, type);
  }
  // ACKNOWLEDGE_CANCEL and three CANCELs, 50 bytes each and the two trailer octets.
  std::vector<std::size_t> received;
  kit::wait_until(
      [&] {
        std::uint8_t buf[200];
        ssize_t n = 0;
        while ((n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          received.push_back(static_cast<std::size_t>(n));
        }
        return received.size() >= 4;
      },
      10000);
  EXPECT_EQ(received, (std::vector<std::size_t>{52, 52, 52, 52}));
  // What the card sent, as the dissector reads it from the capture (once tshark has written it).
  const std::vector<std::string> decode = {"tshark", "-n",
                                           "-r",     capture.string(),
                                           "-Y",     "ipv6.src == fd00:24::1",
                                           "-T",     "fields",
                                           "-E",     "separator=|",
                                           "-e",     "ptp.v2.sig.tlv.tlvType",
                                           "-e",     "ptp.v2.messagelength",
                                           "-e",     "_ws.malformed",
                                           "-e",     "_ws.expert.severity"};
  const std::string expected = "5|56||\n7|50||\n6|50||\n6|50||\n6|50||\n";
  kit::wait_until([&] { return plat::run_command(decode).output == expected; }, 5000);
  tshark_.stop();
  plat::CommandResult r = plat::run_command(decode);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, expected);
}

}  // namespace
