// The NTP side of pe-emu end to end, on veth pairs in network namespaces that the test makes:
// the engine programmed by the NTP daemon's own engine code answers a real chronyd in the "lan"
// namespace, which logs the leap, stratum, reference id and root dispersion that the templates
// carry, and a reference dissector (tshark) reads the answers, and the probe's requests, as NTP
// with good UDP checksums (and IPv4 header checksums): for the IPv6 and the IPv4 daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "ntp/testing/fake_env.h"
#include "ntpengine/engine.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fd.h"

namespace peemu {
namespace {

using kit::wait_until;

constexpr std::uint32_t kNtpUnixOffset = 2208988800u;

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

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, sep)) {
    out.push_back(field);
  }
  return out;
}

using ntpengine::IpVersion;

// The addresses of an IP version: the card's port and the client (or the probe's server).
struct Addressing {
  const char* card;
  const char* client;
  const char* prefix;          // of both interfaces
  const char* dscp_field;      // the dissector's field of the traffic class
  const char* checksum_field;  // the IPv4 header checksum's status; none for IPv6
};
const Addressing& addressing(IpVersion ip) {
  static const Addressing v6{"fd00::1", "fd00::100", "/64", "ipv6.tclass", nullptr};
  static const Addressing v4{"192.168.1.11", "192.168.1.100", "/24", "ip.dsfield", "ip.checksum.status"};
  return ip == IpVersion::kIpv4 ? v4 : v6;
}

class NtpE2e : public ptpengine::test::EngineTest, public ::testing::WithParamInterface<IpVersion> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    const std::string tag = "pn" + std::to_string(::getpid());
    emu_ns_ = tag + "e";
    lan_ns_ = tag + "l";
    ASSERT_TRUE(ip({"netns", "add", emu_ns_}));
    ASSERT_TRUE(ip({"netns", "add", lan_ns_}));
    // The card's port (k2, fd00::1 or 192.168.1.11) behind the engine's card side (c2); the
    // engine's wire side (w2) to the client's interface (lan0, fd00::100 or 192.168.1.100) in the
    // lan namespace.
    const bool v6 = GetParam() == IpVersion::kIpv6;
    const std::string card = std::string(at_.card) + at_.prefix;
    const std::string client = std::string(at_.client) + at_.prefix;
    std::vector<std::string> card_address = {"-n", emu_ns_, "addr", "add", card, "dev", "k2"};
    std::vector<std::string> client_address = {"-n", lan_ns_, "addr", "add", client, "dev", "lan0"};
    if (v6) {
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
             {"-n", lan_ns_, "link", "set", "lo", "up"},
             {"-n", emu_ns_, "link", "set", "c2", "up"},
             {"-n", emu_ns_, "link", "set", "k2", "up"},
             {"-n", emu_ns_, "link", "set", "w2", "up"},
             {"-n", lan_ns_, "link", "set", "lan0", "up"},
         }) {
      ASSERT_TRUE(ip(step)) << plat::command_text(step);
    }
    // The engine's two sides share the namespace with the card's port: without this their
    // kernel would answer the client's ARP for the card's address with the wire side's MAC, and
    // take the requests sent to it itself.
    if (!v6) {
      for (const char* side : {"w2", "c2"}) {
        ASSERT_TRUE(ip({"-n", emu_ns_, "link", "set", side, "arp", "off"})) << side;
      }
    }
    // The card's clock on the PTP timescale, as card-sim runs it: the engine's NTP timebase
    // gives UTC again.
    model_->set_tod_offset_ns((static_cast<std::int64_t>(model_->leap_count()) + 19) * 1'000'000'000);

    state_.stratum = 1;
    state_.refId = ntp::kRefIdGps;
    state_.synchronised = 1;
    state_.leapBits = ntp::kLeapInsert;
    state_.rootDispersion = 0x0CCD;  // 0.05 s
    state_.referenceTime = static_cast<std::uint32_t>(std::time(nullptr)) + kNtpUnixOffset - 3;
    state_.trafficClass = 184;
    state_.ttl = 64;
    state_.ntpEnabled = 1;
    state_.probeFlowControl = 1;
    state_.ports[0].mac = {0x02, 0, 0, 0, 0, 0x02};
    const int family = v6 ? AF_INET6 : AF_INET;
    inet_pton(family, at_.card, state_.ports[0].ipv6Address.data());
    inet_pton(family, at_.client, state_.ports[0].probeServer.data());
    probe_.nextHopResult = 0;
    probe_.nextHop = {0x02, 0, 0, 0, 0x01, 0x00};
    engine_.setProbePath(&probe_);
  }
  void TearDown() override {
    chronyd_.stop();
    tshark_.stop();
    emu_.stop();
    ip({"netns", "del", emu_ns_});
    ip({"netns", "del", lan_ns_});
    EngineTest::TearDown();
  }

  // The daemon's start-up and start of service, then the engine between the two namespaces.
  void start(std::uint8_t mode, std::int8_t interval = 0) {
    state_.ntpMode = mode;
    state_.probeInterval = interval;
    ASSERT_EQ(engine_.init(0, 0), 0);
    ASSERT_EQ(engine_.start(1, 0, 1, 0), 0);
    ASSERT_EQ(engine_.setResponseLimit(1000), 0);
    ASSERT_EQ(engine_.updateTemplate(0), 0);
    ASSERT_EQ(engine_.enableOwnClient(1), 0);
    ASSERT_TRUE(emu_.start({find_program("ip"), "netns", "exec", emu_ns_, kit::program("pe-emu"), "-d", "c2", "w2"},
                           {{"CARD_ROOT", root_}}, root_ + "/pe-emu.out"));
    ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();
  }

  // tshark on the client's interface, live once a frame sent on it is in the file ("Capturing
  // on" comes before the interface is open). It prints each frame's source MAC and NTP mode once
  // the frame is in the file.
  void capture() {
    std::vector<std::string> argv = {
        find_program("ip"), "netns", "exec", lan_ns_, find_program("tshark"), "-n", "-i", "lan0", "-w", capture_};
    const std::vector<std::string> print = kit::capture_print_fields({"eth.src", "ntp.flags.mode"});
    argv.insert(argv.end(), print.begin(), print.end());
    ASSERT_TRUE(tshark_.start(argv, {}, root_ + "/tshark.out"));
    // The poke: a broadcast frame of a local experimental EtherType from lan0, which nothing
    // answers and the decode leaves out.
    plat::UniqueFd poker;
    int lan0 = 0;
    ASSERT_TRUE(kit::in_netns(lan_ns_, [&] {
      poker = plat::UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
      lan0 = static_cast<int>(::if_nametoindex("lan0"));
    }));
    ASSERT_TRUE(poker);
    ASSERT_NE(lan0, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = lan0;
    to.sll_halen = ETH_ALEN;
    std::fill(std::begin(to.sll_addr), std::begin(to.sll_addr) + ETH_ALEN, 0xFF);
    std::uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x88, 0xB5};
    ASSERT_TRUE(kit::wait_capture_live(capture_, [&] {
      (void)::sendto(poker.get(), frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    })) << tshark_.log();
  }

  // Waits until the capture has printed `count` NTP frames of this mode from the card (then they
  // are all in its file), and ends it.
  ::testing::AssertionResult capture_holds(std::size_t count, const char* mode) {
    const auto shown = [&] {
      const auto frames = kit::printed_frames(tshark_.log(), 2);
      return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
        return f[0] == "02:00:00:00:00:02" && f[1] == mode;
      }));
    };
    const bool held = wait_until([&] { return shown() >= count; }, kit::kToolStartMs);
    tshark_.stop();
    if (!held) {
      return ::testing::AssertionFailure() << shown() << " of " << count << " frames printed:\n" << tshark_.log();
    }
    return ::testing::AssertionSuccess();
  }

  // The NTP packets the card sent, decoded: one row of fields per packet.
  std::vector<std::vector<std::string>> decoded(const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark", "-n",
                                     "-r",     capture_,
                                     "-o",     "udp.check_checksum:TRUE",
                                     "-o",     "ip.check_checksum:TRUE",
                                     "-Y",     "ntp && eth.src == 02:00:00:00:00:02",
                                     "-T",     "fields",
                                     "-E",     "separator=|"};
    for (const std::string& f : fields) {
      argv.insert(argv.end(), {"-e", f});
    }
    plat::CommandResult r = kit::run_program(argv);
    EXPECT_TRUE(r.ok()) << "tshark exit " << r.exit_code;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> row = split(line, '|');
      row.resize(fields.size());
      rows.push_back(row);
    }
    return rows;
  }

  // The fields every packet of the card shows, beside the NTP ones: the traffic class and, for
  // IPv4, the header checksum's status.
  std::vector<std::string> ipFields() const {
    std::vector<std::string> f = {at_.dscp_field};
    if (at_.checksum_field != nullptr) {
      f.emplace_back(at_.checksum_field);
    }
    return f;
  }
  std::vector<std::string> ipValues() const {
    std::vector<std::string> v = {GetParam() == IpVersion::kIpv4 ? "0xb8" : "0x000000b8"};  // DSCP 46
    if (at_.checksum_field != nullptr) {
      v.emplace_back("1");
    }
    return v;
  }

  const Addressing& at_ = addressing(GetParam());
  ntp::NtpServiceState state_;
  ntp::testing::RecordingProbe probe_;
  ntpengine::NtpPacketEngine engine_{state_, GetParam()};
  std::string emu_ns_;
  std::string lan_ns_;
  std::string capture_ = root_ + "/lan.pcap";
  kit::ChildProgram emu_;
  kit::ChildProgram tshark_;
  kit::ChildProgram chronyd_;
};

TEST_P(NtpE2e, ChronydTakesTheEnginesAnswers) {
  ASSERT_NO_FATAL_FAILURE(start(ntp::kNtpModeServer));
  ASSERT_NO_FATAL_FAILURE(capture());
  const std::string dir = root_ + "/chrony";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string cfg = dir + "/chrony.conf";
  std::ofstream(cfg) << "server " << at_.card
                     << " iburst minpoll -2 maxpoll -2\n"
                        "port 0\n"
                        "cmdport 0\n"
                        "bindcmdaddress "
                     << dir
                     << "/chronyd.sock\n"
                        "pidfile "
                     << dir
                     << "/chronyd.pid\n"
                        "logdir "
                     << dir
                     << "\n"
                        "log measurements\n";
  // -Q: measure only, never touch the clock; it ends once it has its measurements.
  ASSERT_TRUE(chronyd_.start({find_program("ip"), "netns", "exec", lan_ns_, find_program("chronyd"), "-x", "-u", "root",
                              "-d", "-Q", "-f", cfg},
                             {}, root_ + "/chronyd.out"));
  ASSERT_TRUE(wait_until([&] { return !chronyd_.running(); }, 40000)) << chronyd_.log();
  EXPECT_NE(chronyd_.log().find("System clock wrong by"), std::string::npos) << chronyd_.log();

  // Date Time IP L St 123 567 ABCD LP RP Score Offset PeerDelay PeerDisp RootDelay RootDisp Refid ...
  std::ifstream log(dir + "/measurements.log");
  std::string line;
  int samples = 0;
  while (std::getline(log, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) {
      f.push_back(w);
    }
    if (f.size() < 17 || f[2] != at_.card) {
      continue;
    }
    ++samples;
    EXPECT_EQ(f[3], "+") << line;  // a leap second to insert
    EXPECT_EQ(f[4], "1") << line;
    EXPECT_EQ(f[5], "111") << line;  // the packet tests passed
    EXPECT_EQ(f[6], "111") << line;
    EXPECT_NEAR(std::stod(f[15]), 0.05, 0.0005) << line;
    EXPECT_EQ(f[16], "47505300") << line;
    EXPECT_LT(std::fabs(std::stod(f[11])), 0.1) << "offset of " << line;  // the engine's clock in UTC
  }
  EXPECT_GE(samples, 2) << kit::read_file(dir + "/measurements.log") << chronyd_.log();

  // chronyd ends on its last answer.
  ASSERT_TRUE(capture_holds(static_cast<std::size_t>(samples), "4"));
  std::vector<std::string> fields = {"ntp.flags.li",       "ntp.flags.vn",        "ntp.flags.mode", "ntp.stratum",
                                     "ntp.rootdispersion", "udp.checksum.status", "_ws.malformed"};
  const std::vector<std::string> ip_fields = ipFields();
  fields.insert(fields.end(), ip_fields.begin(), ip_fields.end());
  const auto rows = decoded(fields);
  ASSERT_GE(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r[0], "1");  // insertion
    EXPECT_EQ(r[1], "4");
    EXPECT_EQ(r[2], "4");
    EXPECT_EQ(r[3], "1");
    EXPECT_EQ(r[4], "3277");  // 0x0CCD in 2^-16 s
    EXPECT_EQ(r[5], "1") << "UDP checksum";
    EXPECT_EQ(r[6], "");
    EXPECT_EQ(std::vector<std::string>(r.begin() + 7, r.end()), ipValues());
  }
}

TEST_P(NtpE2e, TheProbesRequestsReachItsServer) {
  ASSERT_NO_FATAL_FAILURE(start(ntp::kNtpModeClient, -1));
  ASSERT_NO_FATAL_FAILURE(capture());
  // The server's socket in the lan namespace: its kernel takes only requests whose checksum holds.
  plat::UniqueFd server;
  std::thread([&] {
    plat::UniqueFd ns(::open(("/run/netns/" + lan_ns_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      return;
    }
    const bool v6 = GetParam() == IpVersion::kIpv6;
    plat::UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a{};
    socklen_t a_len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(123);
      inet_pton(AF_INET6, at_.client, &a6->sin6_addr);
      a_len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(123);
      inet_pton(AF_INET, at_.client, &a4->sin_addr);
      a_len = sizeof(sockaddr_in);
    }
    const timeval timeout{0, 200000};
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (s && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), a_len) == 0) {
      server = std::move(s);
    }
  }).join();
  ASSERT_TRUE(server);
  std::vector<std::vector<std::uint8_t>> requests;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  while (std::chrono::steady_clock::now() < until) {
    std::uint8_t buf[128];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(server.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) {
      requests.emplace_back(buf, buf + n);
      const std::uint16_t port = from.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port
                                                            : reinterpret_cast<const sockaddr_in*>(&from)->sin_port;
      EXPECT_EQ(ntohs(port), 123);
    }
  }
  // Every 0.5 s: about six in 3.2 s.
  EXPECT_GE(requests.size(), 5u);
  EXPECT_LE(requests.size(), 8u);
  const auto now = static_cast<std::uint32_t>(std::time(nullptr)) + kNtpUnixOffset;
  for (const auto& r : requests) {
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[0], 0x63);  // leap insertion, version 4, client
    EXPECT_EQ(r[2], 4);     // poll: the interval, at least 4
    // The transmit time in UTC: the requests of the last 3.2 s, read just now.
    const std::int64_t behind = std::int64_t{now} - plat::get_be32(&r[40]);
    EXPECT_GE(behind, -1);
    EXPECT_LE(behind, 5);
  }

  ASSERT_TRUE(capture_holds(requests.size(), "3"));
  std::vector<std::string> fields = {"ntp.flags.vn", "ntp.flags.mode",      "ntp.ppoll",    "udp.srcport",
                                     "udp.dstport",  "udp.checksum.status", "_ws.malformed"};
  std::vector<std::string> want = {"4", "3", "4", "123", "123", "1", ""};
  const std::vector<std::string> ip_fields = ipFields();
  const std::vector<std::string> ip_values = ipValues();
  fields.insert(fields.end(), ip_fields.begin(), ip_fields.end());
  want.insert(want.end(), ip_values.begin(), ip_values.end());
  const auto rows = decoded(fields);
  ASSERT_GE(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_EQ(r, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Ip, NtpE2e, ::testing::Values(IpVersion::kIpv6, IpVersion::kIpv4),
                         [](const ::testing::TestParamInfo<IpVersion>& info) {
                           return info.param == IpVersion::kIpv4 ? std::string("IPv4") : std::string("IPv6");
                         });

}  // namespace
}  // namespace peemu
