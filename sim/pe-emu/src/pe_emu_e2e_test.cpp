// The pe-emu program in line between a card's port and a network, on veth pairs in network
// namespaces that the test makes: the engine programmed by the driver sends its Sync,
// Follow_Up and Announce to a client in the "lan" namespace and answers the client's Delay_Req;
// the client's kernel takes every one of them (so their UDP checksums hold), the neighbour
// discovery between client and card passes through the engine, and a reference dissector
// (tshark) reads a capture of the engine's frames with no malformed field and no bad checksum.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_programming.h"
#include "engine_test_support.h"
#include "kit/capture.h"
#include "kit/hex.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/ptp4l.h"
#include "kit/wait.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "probeengine/engine_control.h"
#include "probeengine/l2_probe.h"
#include "probeengine/tx_timestamps.h"

namespace peemu {
namespace {

using kit::wait_until;

std::string find_program(const std::string& name) {
  const char* search = std::getenv("PATH");
  std::stringstream path(search != nullptr ? search : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) {
      return dir + "/" + name;
    }
  }
  return name;
}

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kit::run_program(argv, {}, {}, 10000).ok();
}

// A UDP/IPv6 socket of the client in its namespace, bound to its address and a port.
plat::UniqueFd client_socket(const std::string& netns, std::uint16_t port) {
  return kit::bound_udp6_socket_in(netns, "fd00::100", port, 100);
}

class PeEmuE2e : public ptpengine::test::EngineTest {
 protected:
  // The IP family of the card's port, the client and the driver's build.
  virtual const test::Family& family() const { return test::kIpv6; }

  void SetUp() override {
    EngineTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    const test::Family& f = family();
    test::configure_daemon(api_, f);
    const std::string tag = "pe" + std::to_string(::getpid());
    emu_ns_ = tag + "e";
    lan_ns_ = tag + "l";
    ASSERT_TRUE(ip({"netns", "add", emu_ns_}));
    ASSERT_TRUE(ip({"netns", "add", lan_ns_}));
    // The card's port (k2, the family's card address) behind the engine's card side (c2); the
    // engine's wire side (w2) to the client's interface (lan0, the client address) in the lan
    // namespace.
    const std::string prefix = "/" + std::to_string(f.prefix);
    std::vector<std::string> card_address = {"-n", emu_ns_, "addr", "add", f.card + prefix, "dev", "k2"};
    std::vector<std::string> client_address = {"-n", lan_ns_, "addr", "add", f.client + prefix, "dev", "lan0"};
    if (f.af == AF_INET6) {
      card_address.emplace_back("nodad");
      client_address.emplace_back("nodad");
    }
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"-n", emu_ns_, "link", "add", "c2", "type", "veth", "peer", "name", "k2"},
             {"-n", emu_ns_, "link", "add", "w2", "type", "veth", "peer", "name", "lan0", "netns", lan_ns_},
             {"-n", emu_ns_, "link", "set", "k2", "address", "02:00:00:00:00:02"},
             {"-n", lan_ns_, "link", "set", "lan0", "address", "02:00:00:00:01:00"},
             card_address,
             client_address,
             {"-n", emu_ns_, "link", "set", "c2", "up"},
             {"-n", emu_ns_, "link", "set", "k2", "up"},
             {"-n", emu_ns_, "link", "set", "w2", "up"},
             {"-n", lan_ns_, "link", "set", "lan0", "up"},
         }) {
      ASSERT_TRUE(ip(step)) << plat::command_text(step);
    }
  }
  void TearDown() override {
    tshark_.stop();
    emu_.stop();
    ip({"netns", "del", emu_ns_});
    ip({"netns", "del", lan_ns_});
    EngineTest::TearDown();
  }

  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
  std::string emu_ns_;
  std::string lan_ns_;
  kit::ChildProgram tshark_;
  kit::ChildProgram emu_;
};

TEST_F(PeEmuE2e, ClientTakesTheEnginesFramesAndTsharkDecodesThem) {
  ptpengine::PacketEngineClient client;
  ASSERT_TRUE(test::program_engine(client, 0));
  const std::string capture = root_ + "/lan.pcap";
  const std::string ip_program = find_program("ip");

  // The capture ends once the exchange has (below); its own limit only bounds a lost test. It
  // prints each frame's source MAC and PTP message type once the frame is in the file.
  std::vector<std::string> argv = {ip_program, "netns", "exec", lan_ns_, find_program("tshark"),
                                   "-n",       "-i",    "lan0", "-a",    "duration:120",
                                   "-w",       capture};
  const std::vector<std::string> print = kit::capture_print_fields({"eth.src", "ptp.v2.messagetype"});
  argv.insert(argv.end(), print.begin(), print.end());
  ASSERT_TRUE(tshark_.start(argv, {}, root_ + "/tshark.out"));
  ASSERT_TRUE(tshark_.wait_for_log("Capturing on", kit::kToolStartMs)) << tshark_.log();
  plat::UniqueFd event = client_socket(lan_ns_, 319);
  plat::UniqueFd general = client_socket(lan_ns_, 320);
  ASSERT_TRUE(event && general);
  sockaddr_in6 card{};
  card.sin6_family = AF_INET6;
  card.sin6_port = htons(319);
  inet_pton(AF_INET6, "fd00::1", &card.sin6_addr);
  // The client's own frames (from lan0's MAC, not counted below) until the capture holds one.
  sockaddr_in6 discard = card;
  discard.sin6_port = htons(9);
  ASSERT_TRUE(kit::wait_capture_live(capture, [&] {
    (void)::sendto(general.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&discard), sizeof discard);
  })) << tshark_.log();
  ASSERT_TRUE(emu_.start({ip_program, "netns", "exec", emu_ns_, kit::program("pe-emu"), "-d", "c2", "w2"},
                         {{"CARD_ROOT", root_}}, root_ + "/pe-emu.out"));
  ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();

  // Delay_Req: sequence 7 + i, sourcePortIdentity AA BB CC FF FE DD EE FF / 1, domain 4.
  std::map<std::uint8_t, int> received;
  std::vector<std::vector<std::uint8_t>> responses;
  auto drain = [&] {
    for (int fd : {event.get(), general.get()}) {
      std::uint8_t buf[256];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        ++received[buf[0] & 0x0F];
        if ((buf[0] & 0x0F) == 0x09) {
          responses.emplace_back(buf, buf + n);
        }
      }
    }
  };
  for (int i = 0; i < 30; ++i) {
    if (i % 5 == 0) {
      std::vector<std::uint8_t> req = kit::hex_bytes(
          "01 02 00 2C 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "AA BB CC FF FE DD EE FF 00 01 00 00 01 7F 00 00 00 00 00 00 00 00 00 00");
      plat::put_be16(&req[30], static_cast<std::uint16_t>(7 + i / 5));
      ASSERT_EQ(::sendto(event.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&card), sizeof card),
                static_cast<ssize_t>(req.size()));
    }
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The last requests' answers may still be on their way on a loaded machine.
  kit::wait_until(
      [&] {
        drain();
        return responses.size() >= 6;
      },
      20000);
  EXPECT_GT(received[0x00], 20) << "Sync";
  EXPECT_GT(received[0x08], 20) << "Follow_Up";
  EXPECT_GE(received[0x0B], 1) << "Announce";
  ASSERT_EQ(responses.size(), 6u) << "one Delay_Resp per Delay_Req";
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(plat::get_be16(&responses[i][30]), 7 + i) << "sequenceId";
    EXPECT_EQ(kit::hex_text(std::span(responses[i]).subspan(44, 10)), "AA BB CC FF FE DD EE FF 00 01");
  }

  // The capture lags the wire: once it has printed the six Delay_Resps, they and every frame
  // before them are in its file. Then tshark ends it (SIGTERM).
  const auto delay_resps_printed = [&] {
    const auto frames = kit::printed_frames(tshark_.log(), 2);
    return std::count_if(frames.begin(), frames.end(),
                         [](const auto& f) { return f[0] == "02:00:00:00:00:02" && f[1] == "0x09"; });
  };
  EXPECT_TRUE(wait_until([&] { return delay_resps_printed() >= 6; }, kit::kToolStartMs)) << tshark_.log();
  tshark_.stop();
  plat::CommandResult r = kit::run_program({"tshark", "-n",
                                            "-r",     capture,
                                            "-o",     "udp.check_checksum:TRUE",
                                            "-Y",     "eth.src == 02:00:00:00:00:02",
                                            "-T",     "fields",
                                            "-E",     "separator=|",
                                            "-e",     "ptp.v2.messagetype",
                                            "-e",     "udp.checksum.status",
                                            "-e",     "_ws.malformed",
                                            "-e",     "_ws.expert.severity"});
  ASSERT_TRUE(r.ok()) << "tshark exit " << r.exit_code;
  std::map<std::string, int> decoded;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      f.push_back(field);
    }
    f.resize(4);
    if (f[0].empty()) {
      continue;  // the card's own neighbour advertisements
    }
    ++decoded[f[0]];
    EXPECT_EQ(f[1], "1") << "checksum status of " << line;
    EXPECT_EQ(f[2], "") << line;
    EXPECT_EQ(f[3], "") << line;
  }
  EXPECT_GT(decoded["0x00"], 20);
  EXPECT_GT(decoded["0x08"], 20);
  EXPECT_GE(decoded["0x0b"], 1);
  EXPECT_EQ(decoded["0x09"], 6);
}

// The probe's engine: the grandmaster (lan0's MAC) gets a Delay_Req every 125 ms from the probe's
// port identity, one sequenceId after the other, and the driver's transmit-timestamp cache finds
// each one's send time.
// The card switched its port's transmission off (the driver's request 0x89F1, as the redundancy
// daemon does on a standby card): the engine sends no Sync and passes none of the card's own
// frames to the wire, while frames from the wire still reach the card. Switched on, both flow.
TEST_F(PeEmuE2e, PortSwitchedOffSendsNothingUntilSwitchedOn) {
  ptpengine::PacketEngineClient client;
  ASSERT_TRUE(test::program_engine(client, 0));
  const std::string tx_word = root_ + "/sys/class/net/eth2/private_89f1";
  std::filesystem::create_directories(root_ + "/sys/class/net/eth2");
  std::ofstream(tx_word) << "0\n";
  // Fixed neighbours: the card's neighbour discovery cannot get out while it is switched off.
  ASSERT_TRUE(
      ip({"-n", emu_ns_, "neigh", "add", "fd00::100", "lladdr", "02:00:00:00:01:00", "dev", "k2", "nud", "permanent"}));
  ASSERT_TRUE(
      ip({"-n", lan_ns_, "neigh", "add", "fd00::1", "lladdr", "02:00:00:00:00:02", "dev", "lan0", "nud", "permanent"}));
  ASSERT_TRUE(emu_.start({find_program("ip"), "netns", "exec", emu_ns_, kit::program("pe-emu"), "-d", "c2", "w2"},
                         {{"CARD_ROOT", root_}}, root_ + "/pe-emu.out"));
  ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();

  plat::UniqueFd event = client_socket(lan_ns_, 319);
  plat::UniqueFd from_card = client_socket(lan_ns_, 5001);
  plat::UniqueFd card = kit::bound_udp6_socket_in(emu_ns_, "fd00::1", 5000, 100);
  ASSERT_TRUE(event && from_card && card);
  auto to = [](const char* address, std::uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
  };
  const sockaddr_in6 card_addr = to("fd00::1", 5000);
  const sockaddr_in6 client_addr = to("fd00::100", 5001);
  int syncs = 0;
  int card_frames = 0;
  int wire_frames = 0;
  // One round: each side sends a datagram to the other; what arrived is counted.
  auto round = [&] {
    const char c = 'c';
    (void)::sendto(card.get(), &c, 1, 0, reinterpret_cast<const sockaddr*>(&client_addr), sizeof client_addr);
    (void)::sendto(from_card.get(), &c, 1, 0, reinterpret_cast<const sockaddr*>(&card_addr), sizeof card_addr);
    std::uint8_t buf[256];
    while (::recv(event.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      syncs += (buf[0] & 0x0F) == 0x00 ? 1 : 0;
    }
    while (::recv(from_card.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      ++card_frames;
    }
    if (::recv(card.get(), buf, sizeof buf, 0) > 0) {  // waits up to 100 ms
      ++wire_frames;
    }
  };
  // Switched off: the wire's frames reach the card, for a second in which several Syncs fall due.
  const auto off_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        round();
        return wire_frames >= 10 && std::chrono::steady_clock::now() - off_since >= std::chrono::seconds(1);
      },
      20000));
  EXPECT_EQ(syncs, 0);
  EXPECT_EQ(card_frames, 0);

  std::ofstream(tx_word) << "1\n";
  EXPECT_TRUE(wait_until(
      [&] {
        round();
        return syncs >= 1 && card_frames >= 1;
      },
      20000))
      << syncs << " Sync, " << card_frames << " frames of the card";

  emu_.stop();
  // The engine had frames to send while switched off and held them.
  const std::string log = emu_.log();
  const std::size_t held = log.find(" frames held while transmission was off");
  ASSERT_NE(held, std::string::npos) << log;
  const std::size_t number = log.rfind(' ', held - 1);
  EXPECT_GT(std::stoul(log.substr(number + 1, held - number - 1)), 0u) << log;
}

TEST_F(PeEmuE2e, ProbeDelayReqReachesItsGrandmasterAndTsharkDecodesThem) {
  probeengine::L2ProbeBuild build(probeengine::L2ProbeSources{
      .vlanMode = [] { return std::uint8_t{0}; },
      .macAddress = [] { return std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, 0x02}; },
      .clockIdentity = [] { return std::array<std::uint8_t, 8>{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 0x02}; },
      .domainNumber = [] { return std::uint8_t{4}; },
  });
  probeengine::EngineControl control(build);
  ASSERT_EQ(control.packetEngineInit(0), 0);
  ASSERT_EQ(control.packetEngineStart(1, 0, 0, 0), 0);
  probeengine::GrandmasterEngineRecord gm;
  gm.mac = {0x02, 0, 0, 0, 0x01, 0x00};
  gm.logDelayRespInterval = -3;

  const std::string capture = root_ + "/probe.pcap";
  const std::string ip_program = find_program("ip");
  ASSERT_TRUE(tshark_.start({ip_program, "netns", "exec", lan_ns_, find_program("tshark"), "-n", "-i", "lan0", "-a",
                             "duration:4", "-w", capture},
                            {}, root_ + "/tshark.out"));
  ASSERT_TRUE(tshark_.wait_for_log("Capturing on", kit::kToolStartMs)) << tshark_.log();
  ASSERT_TRUE(emu_.start({ip_program, "netns", "exec", emu_ns_, kit::program("pe-emu"), "-d", "c2", "w2"},
                         {{"CARD_ROOT", root_}}, root_ + "/pe-emu.out"));
  ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();
  ASSERT_EQ(probeengine::packetEngineClientProgram(control, build, gm, probeengine::kMsgDelayReq, 0), 0);
  // The FIFO is drained while the engine sends, as the probe does, so a full FIFO loses nothing.
  // tshark ends its 4 s capture on its own; on a loaded machine its end (dumpcap's, then its own)
  // takes as long as its start can.
  probeengine::TxTimestampCache cache;
  ASSERT_TRUE(wait_until(
      [&] {
        cache.collectTxTimestamps(control);
        return !tshark_.running();
      },
      kit::kToolStartMs))
      << tshark_.log();
  ASSERT_EQ(control.packetEngineStop(), 0);
  cache.collectTxTimestamps(control);

  plat::CommandResult r = kit::run_program({"tshark", "-n",
                                            "-r",     capture,
                                            "-Y",     "ptp.v2.messagetype == 1",
                                            "-T",     "fields",
                                            "-E",     "separator=|",
                                            "-e",     "frame.time_epoch",
                                            "-e",     "eth.src",
                                            "-e",     "eth.dst",
                                            "-e",     "ptp.v2.clockidentity",
                                            "-e",     "ptp.v2.sourceportid",
                                            "-e",     "ptp.v2.sequenceid",
                                            "-e",     "_ws.malformed"});
  ASSERT_TRUE(r.ok()) << "tshark exit " << r.exit_code;
  std::vector<std::uint16_t> sequence;
  std::vector<double> seen;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      f.push_back(field);
    }
    f.resize(7);
    EXPECT_EQ(f[1], "02:00:00:00:00:02") << line;
    EXPECT_EQ(f[2], "02:00:00:00:01:00") << line;
    EXPECT_EQ(f[3], "0x020000fffe000002") << line;
    EXPECT_EQ(f[4], "1") << line;
    EXPECT_EQ(f[6], "") << line;
    seen.push_back(std::stod(f[0]));
    sequence.push_back(static_cast<std::uint16_t>(std::stoul(f[5])));
  }
  ASSERT_GE(sequence.size(), 16u) << r.output;  // about 8 a second for the rest of 4 s
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    EXPECT_EQ(sequence[i], static_cast<std::uint16_t>(sequence[0] + i)) << "consecutive sequenceIds";
  }
  EXPECT_NEAR(seen.back() - seen.front(), 0.125 * static_cast<double>(sequence.size() - 1), 0.5);

  for (std::size_t i = 0; i < sequence.size(); ++i) {
    std::uint32_t s = 0;
    std::uint32_t ns = 0;
    ASSERT_EQ(cache.getTxTimestamp(sequence[i], &s, &ns), 0) << sequence[i];
    EXPECT_NEAR(static_cast<double>(s) + ns * 1e-9, seen[i], 1.0) << "send time of " << sequence[i];
  }
}

}  // namespace
}  // namespace peemu

namespace peemu {
namespace {

// A UDP socket of the family bound to address and port, made in the calling thread's namespace,
// with a receive time-out.
plat::UniqueFd bound_udp_socket(const test::Family& family, const char* address, std::uint16_t port, int timeout_ms) {
  if (family.af == AF_INET6) {
    return kit::bound_udp6_socket(address, port, timeout_ms);
  }
  plat::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (!s || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return {};
  }
  return s;
}

// The card's side of unicast negotiation as far as a client needs it: every
// REQUEST_UNICAST_TRANSMISSION sent to the card's general port is granted as asked.
class GrantResponder {
 public:
  GrantResponder(const std::string& netns, const test::Family& family) {
    thread_ = std::thread([this, netns, &family] { run(netns, family); });
  }
  ~GrantResponder() {
    stop_ = true;
    thread_.join();
  }
  int grants() const { return grants_; }

 private:
  void run(const std::string& netns, const test::Family& family) {
    if (!kit::enter_netns(netns)) {
      return;
    }
    const plat::UniqueFd s = bound_udp_socket(family, family.card, 320, 100);
    if (!s) {
      return;
    }
    while (!stop_) {
      std::uint8_t in[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(s.get(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 54 || (in[0] & 0x0F) != 0x0C) {
        continue;
      }
      // Signaling: header (34), targetPortIdentity (10), then TLVs of type, length, value.
      std::vector<std::uint8_t> out = kit::hex_bytes(
          "0C 02 00 00 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
          "02 00 00 FF FE 00 00 02 00 01  00 00 05 7F");
      out[30] = in[30];
      out[31] = in[31];
      out.insert(out.end(), in + 20, in + 30);  // the requester's port identity
      for (std::size_t at = 44; at + 4 <= static_cast<std::size_t>(n);) {
        const std::uint16_t type = plat::get_be16(&in[at]);
        const std::uint16_t length = plat::get_be16(&in[at + 2]);
        if (type == 0x0004 && length == 6 && at + 10 <= static_cast<std::size_t>(n)) {
          const std::uint8_t grant[12] = {0x00,       0x05,       0x00,       0x08,       in[at + 4], in[at + 5],
                                          in[at + 6], in[at + 7], in[at + 8], in[at + 9], 0x00,       0x01};
          out.insert(out.end(), grant, grant + sizeof grant);
          ++grants_;
        }
        at += 4 + length;
      }
      if (out.size() > 44) {
        plat::put_be16(&out[2], static_cast<std::uint16_t>(out.size()));
        ::sendto(s.get(), out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> grants_{0};
  std::thread thread_;
};

// One family's run of ptp4l: its transport and how long its offset is watched (the IPv6 minute
// is the long check).
struct Ptp4lCase {
  const test::Family* family;
  const char* transport;
  int seconds;
};
void PrintTo(const Ptp4lCase& c, std::ostream* os) { *os << c.family->name << " over " << c.transport; }

class PeEmuE2ePtp4l : public PeEmuE2e, public ::testing::WithParamInterface<Ptp4lCase> {
 protected:
  const test::Family& family() const override { return *GetParam().family; }
};

// ptp4l as a unicast client of the card in the lan namespace, granted by the responder, follows
// the engine's Sync, Follow_Up and Announce and measures its path delay with the engine's
// Delay_Resp: it reaches SLAVE and its offset stays within 1 ms for the case's time. The card's
// time of day runs on the PTP timescale (37 s ahead of the machine's UTC clock), as the Announce
// says. The engine is the family's build of the driver on the FPGA model.
TEST_P(PeEmuE2ePtp4l, ClientFollowsTheEngine) {
  const Ptp4lCase& c = GetParam();
  ptpengine::PacketEngineClient client;
  ASSERT_TRUE(test::program_engine(client, 0, 1, -4, -4, *c.family));
  model_->set_tod_offset_ns(37'000'000'000);
  const std::string ip_program = find_program("ip");
  ASSERT_TRUE(emu_.start({ip_program, "netns", "exec", emu_ns_, kit::program("pe-emu"), "c2", "w2"},
                         {{"CARD_ROOT", root_}}, root_ + "/pe-emu.out"));
  ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();
  GrantResponder responder(emu_ns_, *c.family);

  const std::string cfg = root_ + "/ptp4l.cfg";
  const std::string uds = root_ + "/ptp4l.uds";
  std::ofstream(cfg) << "[global]\n"
                        "network_transport "
                     << c.transport
                     << "\n"
                        "time_stamping software\n"
                        "free_running 1\n"
                        "domainNumber 4\n"
                        "summary_interval -10\n"
                        "freq_est_interval 0\n"
                        "uds_address "
                     << uds
                     << "\n"
                        "[unicast_master_table]\n"
                        "table_id 1\n"
                        "logQueryInterval 0\n"
                     << c.transport << " " << c.family->card
                     << "\n"
                        "[lan0]\n"
                        "unicast_master_table 1\n";
  kit::ChildProgram ptp4l;
  ASSERT_TRUE(ptp4l.start({ip_program, "netns", "exec", lan_ns_, find_program("ptp4l"), "-f", cfg, "-m"}, {},
                          root_ + "/ptp4l.log"));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(uds); }, 10000)) << ptp4l.log();
  // With free_running the port stays UNCALIBRATED once it has chosen the card; this lets it
  // report SLAVE.
  ASSERT_TRUE(ptp4l.wait_for_log("to UNCALIBRATED", 30000)) << "grants " << responder.grants() << "\n" << ptp4l.log();
  ASSERT_TRUE(kit::run_program({ip_program, "netns", "exec", lan_ns_, find_program("pmc"), "-u", "-b", "0", "-d", "4",
                                "-s", uds, "SET SYNCHRONIZATION_UNCERTAIN_NP 0"})
                  .ok());
  ASSERT_TRUE(ptp4l.wait_for_log("to SLAVE", 10000)) << ptp4l.log();

  const std::size_t from = ptp4l.log().size();
  std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
  const kit::Ptp4lOffsets offsets = kit::ptp4l_offsets(ptp4l.log().substr(from), 1'000'000);
  EXPECT_TRUE(kit::ptp4l_follows(offsets, 1'000'000));
  RecordProperty("largest_offset_ns", std::to_string(offsets.largest_ns));
  RecordProperty("lone_late_offsets", offsets.lone);
  EXPECT_GT(offsets.count, c.seconds) << ptp4l.log().substr(from);
  EXPECT_EQ(ptp4l.log().substr(from).find("to LISTENING"), std::string::npos) << "the client left SLAVE";
  EXPECT_GT(responder.grants(), 0);
}

INSTANTIATE_TEST_SUITE_P(Family, PeEmuE2ePtp4l,
                         ::testing::Values(Ptp4lCase{&test::kIpv6, "UDPv6", 60}, Ptp4lCase{&test::kIpv4, "UDPv4", 30}),
                         [](const ::testing::TestParamInfo<Ptp4lCase>& info) { return info.param.family->name; });

}  // namespace
}  // namespace peemu
