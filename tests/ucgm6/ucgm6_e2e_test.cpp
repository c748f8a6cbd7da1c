// ucgm6 as a program: start-up, refusals, shutdown, the console and a real PTP client.
#include "kit/capture.h"
#include "kit/netns.h"
#include "ucgm6_fixture.h"

namespace {

using namespace ucgm6_test;

TEST_F(Ucgm6Test, StartsServesAndShutsDownInOrderOnSigterm) {
  configure("");
  start("ucgm6", {"-d"});
  ASSERT_TRUE(serving("Dispatcher is ready")) << log();
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(stop_after_handler(), 0) << log();
  const std::string out = log();
  const std::size_t sigterm = out.find("Received SIGTERM signal. Exiting....");
  const std::size_t management = out.find("Management Server shutdown. ");
  const std::size_t dispatcher = out.find("Dispatcher thread finished");
  const std::size_t engine = out.find("PTP: Graceful shutdown! Shutting down the Packet Engine.");
  ASSERT_NE(sigterm, std::string::npos) << out;
  ASSERT_NE(management, std::string::npos) << out;
  ASSERT_NE(dispatcher, std::string::npos) << out;
  ASSERT_NE(engine, std::string::npos) << out;
  EXPECT_LT(sigterm, management);
  EXPECT_LT(management, engine);
  EXPECT_LT(dispatcher, engine);
  EXPECT_NE(out.find("Interface: eth2 MAC: 02:11:22:33:44:55"), std::string::npos) << out;
}

// Parameter sets (configuration and live values) that keep the daemon from starting.
TEST_F(Ucgm6Test, ParameterSetsThatRefuse) {
  const struct {
    const char* what;
    std::string config;
    std::map<int, std::string> live;
    std::vector<int> unreadable;
    const char* message;
  } cases[] = {
      {"profile IP-Default", "1024\t0\t0\t0\t1\n", {}, {}, "PTP: Can't initialize pre-parameters, abort"},
      {"profile 6 with domain 43",
       "1024\t0\t0\t0\t6\n1028\t0\t0\t0\t43\n",
       {},
       {},
       "PTP: Can't initialize pre-parameters, abort"},
      {"an unknown oscillator", "", {{2037, "3"}}, {}, "PTP: Can't initialize pre-parameters, abort"},
      {"bonded in extended mode",
       "1151\t0\t0\t0\t1\n",
       {{1047, "255"}},
       {},
       "PTP: Error invalid case, Engine Extended mode and Bonding enabled! \n"},
      {"the port unreadable",
       "",
       {},
       {1047},
       "PTP: Error getting bonding mode from IState!\nPTP: Can't get bonding parameter, abort\n"},
      {"the card index unreadable", "", {}, {1057}, "PTP: First IState Parameter failed...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_database();
    configure(c.config);
    for (const auto& [id, value] : c.live) {
      live(id, value);
    }
    for (int id : c.unreadable) {
      noLive(id);
    }
    start("ucgm6", {"-f"});
    EXPECT_EQ(ended(), 1) << log();
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
  }
}

TEST_F(Ucgm6Test, NotRoot) {
  configure("");
  const kit::Unprivileged nobody("ucgm6");
  startCommand(nobody.argv(), {"-f"});
  EXPECT_EQ(ended(), 1) << log();
  EXPECT_NE(log().find("PTP: Root privelidges needed, abort\n"), std::string::npos) << log();
}

TEST_F(Ucgm6Test, InstanceOneIdlesInQuietModeWhenBonded) {
  configure("");
  live(1047, "255");
  plat::alarm::reset();
  start("ucgm61", {"-f"});
  // It stays up without reading its start-up parameters or touching anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(program_.running()) << log();
  EXPECT_EQ(stop_after_handler(), 0) << log();
  EXPECT_TRUE(plat::alarm::events().empty());
}

// Static clients at start-up: a row the port cannot serve costs only that row (its warning and
// alarm 43 for row 0) and the daemon serves on; a client that answers on the port's subnet raises
// nothing. An unanswered client is refused only after the neighbour table was read 301 times with
// growing pauses (about 15 minutes of the daemon's clock, plus one "ip" run per reading), so the
// daemon's clock runs 100 times faster here.
TEST_F(Ucgm6Test, StaticClientsThatCannotBeServed) {
  // The far end of the port's link answers at fd00::222.
  ASSERT_FALSE(farClient().empty());
  timeScale_ = "100";
  const struct {
    const char* what;
    const char* address;
    const char* warning;  // nullptr: none, and no alarm
  } cases[] = {
      {"stored as IPv4 text (as the parameter daemon's validator keeps it)", "10.0.0.5",
       "PTP: Warning can't add 10.0.0.5 client. Client address is not IPv6!"},
      {"that nobody answers", "fd00::5", "PTP: Warning can't add fd00::5 client. Client is unreachable!"},
      {"that answers", "fd00::222", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_database();
    configure(std::string("1040\t0\t0\t0\t1\n1041\t0\t0\t0\t") + c.address +
              "\n1043\t0\t0\t0\t00:11:22:FF:FE:00:00:01\n");
    plat::alarm::reset();
    start("ucgm6", {"-d"});
    // The static clients are added before the dispatcher is ready.
    kit::wait_until([&] { return log().find("Dispatcher is ready") != std::string::npos || !program_.running(); },
                    180000);
    ASSERT_TRUE(serving("Dispatcher is ready")) << log();
    if (c.warning != nullptr) {
      EXPECT_NE(log().find(c.warning), std::string::npos) << log();
      EXPECT_TRUE(plat::alarm::is_raised(43, 0));
    } else if (log().find("PTP: ARP access is locked") == std::string::npos) {
      EXPECT_EQ(log().find("PTP: Warning can't add"), std::string::npos) << log();
      EXPECT_FALSE(plat::alarm::is_raised(43, 0));
    } else {
      // The client-MAC thread reads the whole neighbour table once as it starts, beside the
      // start-up path; a lookup that meets that reading is refused by the table's busy flag
      // instead of waiting. The daemon then pings the client and looks again, and only when that
      // lookup meets the flag too is the client refused. On a loaded machine the reading lasts
      // long enough to meet: that refusal is the daemon's rule, any other is a fault.
      const std::string text = log();
      const bool refused = text.find("PTP: Warning can't add") != std::string::npos;
      if (refused) {
        const std::string locked = "PTP: ARP access is locked";
        const std::size_t first = text.find(locked);
        EXPECT_NE(text.find(locked, first + locked.size()), std::string::npos) << text;
        EXPECT_NE(text.find("PTP: Warning can't add fd00::222 client. Client is unreachable!"), std::string::npos)
            << text;
      }
      EXPECT_EQ(plat::alarm::is_raised(43, 0), refused) << log();
    }
    EXPECT_EQ(stop_after_handler(), 0) << log();
  }
}

// ptp4l (linuxptp, free_running 1: it never touches a clock) as a unicast client of ucgm6 over
// UDP/IPv6, from a namespace of its own on the far end of the card's veth. Nothing configures the
// client first: its REQUEST makes a node, whose MAC the daemon learns from the client's own frames
// (the MAC cache of the PTP interface). Once ptp4l holds its
// Announce lease, the client (now a socket of the test with ptp4l's identity) asks for Sync and
// cancels it, and the console removes it with a CANCEL; tshark, capturing on the far end, must
// decode every GRANT, ACKNOWLEDGE_CANCEL and CANCEL ucgm6 sent.
TEST_F(Ucgm6Test, Ptp4lIsGrantedItsAnnounceLeaseAndEverySignalingMessageDecodes) {
  configure("");
  const std::string far = farClient();
  ASSERT_FALSE(far.empty());
  const std::string capture = root_.path() + "/peer2.pcap";
  kit::ChildProgram tshark;
  ASSERT_TRUE(tshark.start({"/usr/sbin/ip", "netns", "exec", far, "/usr/bin/tshark", "-i", "peer2", "-f",
                            "udp port 320", "-w", capture},
                           {}, root_.path() + "/tshark.log"));
  {
    // A datagram to the card's port 320 (no daemon yet) until the capture holds one: frames that
    // arrive before tshark has set its filter are dropped.
    const plat::UniqueFd poker = kit::bound_udp6_socket_in(far, "fd00::222", 0);
    ASSERT_TRUE(poker);
    sockaddr_in6 card{};
    card.sin6_family = AF_INET6;
    card.sin6_port = htons(320);
    ::inet_pton(AF_INET6, "fd00::111", &card.sin6_addr);
    ASSERT_TRUE(kit::wait_capture_live(
        capture, [&] { (void)::sendto(poker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&card), sizeof card); },
        90000))
        << tshark.log();
  }

  // The console: a FIFO on ucgm6's standard input.
  const std::string console = root_.path() + "/console";
  ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
  start("ucgm6", {"-d"}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + console});
  int fd = -1;
  kit::wait_until([&] { return (fd = ::open(console.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30000);
  ASSERT_GE(fd, 0);
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } consoleGuard{fd};
  ASSERT_TRUE(serving("Dispatcher is ready")) << log();
  auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };

  const std::string cfg = ptp4lClientConfig();
  kit::ChildProgram ptp4l;
  ASSERT_TRUE(
      ptp4l.start({"/usr/sbin/ip", "netns", "exec", far, "ptp4l", "-f", cfg, "-m"}, {}, root_.path() + "/ptp4l.log"));
  // ptp4l asks for 3600 s; ucgm6 grants its maximum, the configured lease duration of 1000 s.
  ASSERT_TRUE(
      kit::wait_until([&] { return ptp4l.log().find("unicast ANNOUNCE granted for 1000 sec") != std::string::npos; },
                      30000))
      << ptp4l.log() << log();
  ptp4l.stop();

  // The client's socket in the far namespace, on ptp4l's address and port.
  const plat::UniqueFd client = kit::bound_udp6_socket_in(far, "fd00::222", 320);
  ASSERT_TRUE(client);
  // Sends one TLV as ptp4l's clock and waits (bounded) for the answer's TLV type.
  auto exchange = [&](const std::vector<std::uint8_t>& tlv) -> std::uint16_t {
    ptpgm::testing::ClientSignaling m;
    m.identity = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    m.sequenceId = 0x77;
    m.tlvs = {tlv};
    const std::vector<std::uint8_t> b = m.bytes();
    send_to_grandmaster(client.get(), b);
    std::uint16_t answer = 0;
    kit::wait_until(
        [&] {
          std::uint8_t buf[200];
          ssize_t n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
          ptpgm::wire::TlvHead head;
          if (n > static_cast<ssize_t>(ptpgm::wire::kSignalingHeaderLength) &&
              ptpgm::wire::decode_tlv_head(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)).subspan(44),
                                           head)) {
            answer = head.tlvType;
          }
          return answer != 0;
        },
        10000);
    return answer;
  };
  EXPECT_EQ(exchange(ptpgm::testing::requestTlv(0, -4, 60)), ptpgm::wire::kTlvGrant);
  EXPECT_EQ(exchange(ptpgm::testing::cancelTlv(0x00)), ptpgm::wire::kTlvAckCancel);
  type("s 00:11:22:ff:fe:33:44:55 r c\n");  // removed, its Announce cancelled

  // What ucgm6 sent, as the PTP dissector reads it from the capture (once tshark has written it).
  const std::vector<std::string> decode = {"tshark", "-n",
                                           "-r",     capture,
                                           "-Y",     "ipv6.src == fd00::111",
                                           "-T",     "fields",
                                           "-E",     "separator=|",
                                           "-e",     "ptp.v2.sig.tlv.tlvType",
                                           "-e",     "ptp.v2.sig.tlv.messageType",
                                           "-e",     "ptp.v2.messagelength",
                                           "-e",     "_ws.malformed",
                                           "-e",     "_ws.expert.severity"};
  const std::string expected = "5|0x0b|56||\n5|0x00|56||\n7|0x00|50||\n6|0x0b|50||\n";
  kit::wait_until([&] { return plat::run_command(decode).output == expected; }, 10000);
  tshark.stop();
  EXPECT_EQ(plat::run_command(decode).output, expected);
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

// The console of ucgm6 -d drives unicast clients into the packet engine: what it adds, starts,
// resumes, pauses, stops and removes shows in the FPGA model's client RAM record, Announce and
// Sync scheduler entries and Delay_Req hash record, at the offsets the node file ("f") reports.
struct FileNode {
  std::uint32_t client = 0;
  std::uint32_t announce = 0;
  std::uint32_t sync = 0;
  std::uint32_t hash = 0;
};

std::vector<FileNode> parseNodeFile(const std::string& text) {
  std::vector<FileNode> nodes;
  std::istringstream in(text);
  std::string line;
  auto hexAfter = [](const std::string& l, const std::string& key) {
    return static_cast<std::uint32_t>(std::stoul(l.substr(l.find(key) + key.size(), 8), nullptr, 16));
  };
  while (std::getline(in, line)) {
    if (line.rfind("Unicast node ", 0) == 0) {
      nodes.emplace_back();
    } else if (nodes.empty()) {
      continue;
    } else if (line.rfind(" Client Address: ", 0) == 0) {
      nodes.back().client = hexAfter(line, "Client Address: ");
    } else if (line.rfind(" Announce Scheduler Address: ", 0) == 0) {
      nodes.back().announce = hexAfter(line, "Address: ");
    } else if (line.rfind(" Sync Scheduler Address: ", 0) == 0) {
      nodes.back().sync = hexAfter(line, "Address: ");
    } else if (line.rfind(" Delay Resp Hash Address: ", 0) == 0) {
      nodes.back().hash = hexAfter(line, "Address: ");
    }
  }
  return nodes;
}

// Valid or not in the FPGA model: client record, Announce entry, Sync entry, hash record.
std::vector<bool> inModel(const FileNode& n) {
  plat::fpga::Model* model = plat::fpga::Model::attach();
  EXPECT_NE(model, nullptr);
  if (model == nullptr) {
    return {};
  }
  const ptpengine::PacketEngineMap map = ptpengine::packetEngineMap(0);
  auto valid = [model](std::uint32_t start, std::uint32_t offset, std::uint32_t bit) {
    return offset != 0 && (model->engine_word(start + offset) & bit) != 0;
  };
  return {valid(map.clientRam.start, n.client, ptpengine::kClientRecordValid),
          valid(map.scheduler.start, n.announce, ptpengine::kSchValid),
          valid(map.scheduler.start, n.sync, ptpengine::kSchValid),
          valid(map.hashRecords.start, n.hash, ptpengine::kHashRecordValid)};
}

TEST_F(Ucgm6Test, ConsoleDrivesUnicastClientsIntoThePacketEngine) {
  configure("");
  const std::string console = root_.path() + "/console";
  ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
  start("ucgm6", {"-d"}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + console});
  int fd = -1;
  kit::wait_until([&] { return (fd = ::open(console.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30000);
  ASSERT_GE(fd, 0);
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } consoleGuard{fd};
  ASSERT_TRUE(serving("Dispatcher is ready")) << log();
  auto type = [fd](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // "f" writes the node file, then the engine dump: once the dump is there the file is whole.
  const std::string nodesFile = root_.path() + "/tmp/client_mem.txt";
  const std::string dumpFile = root_.path() + "/tmp/fpga_mem.txt";
  auto nodeFile = [&]() {
    std::remove(nodesFile.c_str());
    std::remove(dumpFile.c_str());
    type("f");
    EXPECT_TRUE(kit::wait_until([&] { return std::filesystem::exists(dumpFile); }, 20000)) << log();
    return parseNodeFile(kit::read_file(nodesFile));
  };
  const std::vector<bool> none = {false, false, false, false};
  const std::vector<bool> all = {true, true, true, true};

  const std::string a = "0:15:12:FF:FF:15:88:1";
  const std::string b = "0:15:12:FF:FF:15:88:2";
  // a: configured without address lookup, so it starts paused and its leases are recorded only.
  type("s " + a + " a fd00::10 v 0 y");
  type("u " + a + " a s 1 300");
  type("u " + a + " s s -4 300");
  type("u " + a + " d s -4 300");
  // b: the multicast group resolves without learning, so its leases are programmed at once.
  type("s " + b + " a ff02::181 v 0 n");
  type("u " + b + " s s 0 300");
  type("u " + b + " a s 1 300");
  std::vector<FileNode> nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 2u) << log();
  EXPECT_EQ(inModel(nodes[0]), none);
  EXPECT_EQ(inModel(nodes[1]), (std::vector<bool>{true, true, true, false}));

  type("u " + a + " a r");
  nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 2u);
  const FileNode programmed = nodes[0];
  EXPECT_EQ(inModel(programmed), all);

  type("u " + a + " a p");
  nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].client, 0u);
  EXPECT_EQ(inModel(programmed), none);

  // Stopping one type frees only its entry (b keeps its Announce lease, so it stays).
  type("s " + a + " r n");
  type("u " + b + " s t");
  nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(inModel(nodes[0]), (std::vector<bool>{true, true, false, false}));
  type("s " + b + " r n");
  EXPECT_TRUE(nodeFile().empty());
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

}  // namespace
