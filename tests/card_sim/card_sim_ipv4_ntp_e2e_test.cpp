// The simulated card with IPv4 packet ports as an NTP server and then as an NTP probe, one card
// start for both: scripts/card-sim --net --ipv4 --ntp makes port 0 an NTP server on 192.168.1.11
// (ntpsrv4, process ntpsrv40, programs the packet engine; the packet-engine stand-in in line on
// the port answers). A real chronyd in the client namespace (-x -Q: it measures and never touches
// a clock) takes the card's answers once the card is told it is locked to GPS with a valid time.
// Then port 0 becomes the probe of a chronyd server on 192.168.1.100: the engine's requests reach
// it and its answers become the Compact and RAWSTATS lines the management card's probe channel 1
// hands its reader. tshark on the client's interface all along decodes the card's frames as NTP
// over UDP/IPv4 with both checksums good, and gives the transmit times of the engine's requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "card_sim_fixture.h"
#include "card_sim_peers.h"
#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "korv_ntp.h"
#include "platform/paths.h"

namespace {

constexpr const char* kCardAddress = "192.168.1.11";
constexpr const char* kClientAddress = "192.168.1.100";
// The source port of the test's own readiness queries, whose answers the checks leave out.
constexpr std::uint16_t kQueryPort = 12300;
constexpr std::uint16_t kPort = 2;  // eth2: the request socket "/tmp/.ntpsrv42"

// Unix seconds of an NTP time (seconds since 1900 and a 32-bit fraction).
double unix_of(std::uint32_t seconds, std::uint32_t fraction) {
  return static_cast<double>(seconds) - 2208988800.0 + fraction / 4294967296.0;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::istringstream in(line.substr(0, line.find('\n')));
  for (std::string f; std::getline(in, f, separator);) {
    out.push_back(f);
  }
  return out;
}

// A bytes field as tshark prints it ("47:50:53:00" or "47505300"), as one hexadecimal text.
std::string bytes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  return text;
}

// T1 of a probe line (Compact or RAWSTATS), in Unix seconds; NaN when the line has no T1.
double t1_of(const std::string& line, bool compact) {
  try {
    if (compact) {
      const std::vector<std::string> f = split(line, ',');
      return f.size() > 2 ? unix_of(static_cast<std::uint32_t>(std::stoul(f[1], nullptr, 16)),
                                    static_cast<std::uint32_t>(std::stoul(f[2], nullptr, 16)))
                          : std::nan("");
    }
    const std::vector<std::string> f = split(line, ' ');
    return f.size() > 4 ? std::stod(f[4]) : std::nan("");
  } catch (const std::exception&) {
    return std::nan("");
  }
}

// The transmit times (bytes 40-47 of the datagram) of these frames, whose UDP payload is field
// `payload` of each, in Unix seconds.
std::vector<double> transmit_times(const std::vector<std::vector<std::string>>& frames, std::size_t payload) {
  std::vector<double> out;
  for (const auto& f : frames) {
    const std::string hex = bytes(f[payload]);
    if (hex.size() >= 96) {
      out.push_back(unix_of(static_cast<std::uint32_t>(std::stoul(hex.substr(80, 8), nullptr, 16)),
                            static_cast<std::uint32_t>(std::stoul(hex.substr(88, 8), nullptr, 16))));
    }
  }
  return out;
}

bool contains(const std::vector<double>& times, double t) {
  return std::any_of(times.begin(), times.end(), [&](double x) { return std::fabs(x - t) < 1e-6; });
}

// What the capture prints of each frame (kit::printed_frames).
const std::vector<std::string> kPrinted = {"ip.src", "ip.dst", "udp.dstport", "ntp.flags.mode", "udp.payload"};

// Whether the card, asked once from the client namespace, answers as a synchronised stratum 1
// server (leap bits other than 3, stratum 1) within a second.
bool card_serves_stratum_one(const std::string& lan_ns) {
  plat::UniqueFd fd;
  if (!kit::in_netns(lan_ns, [&] { fd = plat::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }) || !fd) {
    return false;
  }
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(kQueryPort);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    return false;
  }
  const timeval wait{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in card{};
  card.sin_family = AF_INET;
  card.sin_port = htons(123);
  ::inet_pton(AF_INET, kCardAddress, &card.sin_addr);
  std::uint8_t request[48] = {0x23};  // version 4, client
  if (::sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&card), sizeof card) < 0) {
    return false;
  }
  std::uint8_t reply[128] = {};
  const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
  return n >= 48 && (reply[0] >> 6) != 3 && reply[1] == 1;
}

class CardSimIpv4Ntp : public card_sim_test::CardSimTest {
 protected:
  void TearDown() override {
    if (!card_root_.empty()) {
      card_sim_test::disable_probe_channel(card_root_ + "/imc");
    }
    chronyd_.stop();
    tshark_.stop();
    CardSimTest::TearDown();
  }

  std::string context() const {
    return "\nchronyd:\n" + chronyd_.log() + "\ncard-sim:\n" + card_logs() +
           "\nntpsrv40 running: " + (service_pid("ntpsrv40") != 0 ? "yes" : "no") + "\n";
  }

  // The NTP frames from `from` to `to` in the capture (but the answers to the readiness queries), with these fields
  // after the four every check reads: IPv4 checksum status, UDP checksum status, malformed, UDP source port.
  std::vector<std::vector<std::string>> ntp_frames(const std::string& from, const std::string& to,
                                                   std::vector<std::string> fields) const {
    fields.insert(fields.begin(), {"ip.checksum.status", "udp.checksum.status", "_ws.malformed", "udp.srcport"});
    return card_sim_test::decoded(capture_,
                                  "ip.src == " + from + " && ip.dst == " + to +
                                      " && ntp && udp.dstport != " + std::to_string(kQueryPort),
                                  fields);
  }

  // The NTP frames of this mode from `from` to `to` that the capture has printed so far (but the
  // answers to the readiness queries), as kPrinted.
  std::vector<std::vector<std::string>> printed(const std::string& from, const std::string& to,
                                                const std::string& mode) const {
    std::vector<std::vector<std::string>> out;
    for (auto& f : kit::printed_frames(tshark_.log(), kPrinted.size())) {
      if (f[0] == from && f[1] == to && f[2] != std::to_string(kQueryPort) && f[3] == mode) {
        out.push_back(std::move(f));
      }
    }
    return out;
  }

  std::string capture_;
  kit::ChildProgram tshark_;
  kit::ChildProgram chronyd_;
};

TEST_F(CardSimIpv4Ntp, ChronydMeasuresTheCardThenTheCardProbesChronyd) {
  ASSERT_TRUE(start_card({"--ipv4", "--ntp"})) << card_logs();
  ASSERT_NE(card_.log().find(std::string("port 0 serves NTP on ") + kCardAddress), std::string::npos) << card_logs();

  // tshark on the client's interface for the whole run; live once a broadcast datagram of the
  // client's subnet to port 123 (no ARP needed, whatever the card's state) is in the file. It
  // prints each frame once the frame is in the file: the checks decode the file only once the
  // frames they need have been printed.
  capture_ = root_.path() + "/ioc1e2.pcap";
  std::vector<std::string> capture_argv = {
      kit::find_program("ip"), "netns", "exec",  lan_ns_, kit::find_program("tshark"), "-n", "-i", "ioc1e2", "-f",
      "udp port 123",          "-w",    capture_};
  const std::vector<std::string> print = kit::capture_print_fields(kPrinted);
  capture_argv.insert(capture_argv.end(), print.begin(), print.end());
  ASSERT_TRUE(tshark_.start(capture_argv, {}, root_.path() + "/tshark.log"));
  {
    plat::UniqueFd poker;
    ASSERT_TRUE(
        kit::in_netns(lan_ns_, [&] { poker = plat::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }));
    ASSERT_TRUE(poker);
    const int on = 1;
    ASSERT_EQ(::setsockopt(poker.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    sockaddr_in subnet{};
    subnet.sin_family = AF_INET;
    subnet.sin_port = htons(123);
    ::inet_pton(AF_INET, "192.168.1.255", &subnet.sin_addr);
    ASSERT_TRUE(kit::wait_capture_live(capture_, [&] {
      (void)::sendto(poker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&subnet), sizeof subnet);
    })) << tshark_.log();
  }

  // ---- Port 0 as the NTP server ----
  // The daemon serves its request socket once it has started; then the card is locked to GPS.
  plat::set_card_root(card_root_);
  ASSERT_TRUE(kit::wait_until([&] { return NTP_setTimeValid(kPort, 1) == 0; }, 120000)) << context();
  ASSERT_EQ(NTP_setTimeSource(kPort, 2), 0);
  ASSERT_EQ(NTP_setSystemMode(kPort, 4), 0);
  std::uint8_t stratum = 0;
  ASSERT_EQ(NTP_getStratum(kPort, &stratum), 0);
  ASSERT_EQ(stratum, 1);
  plat::set_card_root("");
  // paramd may still be giving the port its address and starting its daemon again: the client
  // starts once the card answers as a stratum 1 server.
  ASSERT_TRUE(kit::wait_until([&] { return card_serves_stratum_one(lan_ns_); }, 180000)) << context();
  EXPECT_NE(service_pid("ntpsrv40"), 0) << "the IPv4 build serves port 0" << context();
  EXPECT_EQ(service_pid("ntpsrv60"), 0);

  const std::string client_dir = root_.path() + "/chrony-client";
  const std::string client_cfg =
      card_sim_test::write_chrony_config(client_dir, std::string("server ") + kCardAddress +
                                                         " iburst minpoll -2 maxpoll -2\nport 0\nlog measurements\n");
  ASSERT_TRUE(chronyd_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("chronyd"), "-x",
                              "-u", "root", "-d", "-Q", "-f", client_cfg},
                             {}, root_.path() + "/chronyd-client.out"));
  ASSERT_TRUE(kit::wait_until([&] { return !chronyd_.running(); }, 60000)) << chronyd_.log();
  const std::string measurements = kit::read_file(client_dir + "/measurements.log");
  const auto samples = card_sim_test::chrony_measurements(measurements, kCardAddress);
  for (const card_sim_test::ChronyMeasurement& m : samples) {
    EXPECT_EQ(m.leap, "N") << m.line;
    EXPECT_EQ(m.stratum, "1") << m.line;
    EXPECT_EQ(m.tests123, "111") << m.line;
    EXPECT_EQ(m.tests567, "111") << m.line;
    EXPECT_EQ(m.refid, "47505300") << m.line;
    // A sample's offset is known to within half its round trip: the stand-in engine is a
    // process, which a loaded machine may keep between its time stamp and the wire.
    EXPECT_LT(std::fabs(m.offset_s), 0.001 + m.delay_s / 2) << "offset of " << m.line;
  }
  EXPECT_GE(samples.size(), 2u) << measurements << chronyd_.log() << context();
  // chronyd ends on its last answer: the capture holds them all once tshark has printed as many.
  EXPECT_TRUE(kit::wait_until([&] { return printed(kCardAddress, kClientAddress, "4").size() >= samples.size(); },
                              kit::kToolStartMs))
      << samples.size() << " answers measured, the capture's so far:\n"
      << tshark_.log().substr(0, 20000);

  // The card's replies in the capture: server mode from port 123, stratum 1, "GPS", no leap, both
  // checksums good, nothing malformed.
  const auto replies =
      ntp_frames(kCardAddress, kClientAddress, {"ntp.flags.mode", "ntp.stratum", "ntp.refid", "ntp.flags.li"});
  std::vector<std::vector<std::string>> faulty;
  for (const auto& f : replies) {
    if (f[0] != "1" || f[1] != "1" || !f[2].empty() || f[3] != "123" || f[4] != "4" || f[5] != "1" ||
        bytes(f[6]) != "47505300" || f[7] != "0") {
      faulty.push_back(f);
    }
  }
  EXPECT_GE(replies.size(), samples.size());
  EXPECT_TRUE(faulty.empty()) << "replies without good IPv4 and UDP checksums, or not a synchronised stratum 1 "
                                 "server's (IPv4 checksum|UDP checksum|malformed|port|mode|stratum|refid|leap):\n"
                              << card_sim_test::summary(faulty) << card_sim_test::summary(replies);

  // ---- Port 0 as the NTP probe of a chronyd server in lan ----
  const std::string server_dir = root_.path() + "/chrony-server";
  const std::string server_cfg =
      card_sim_test::write_chrony_config(server_dir, "local stratum 1\nallow 192.168.1.0/24\n");
  ASSERT_TRUE(chronyd_.start({kit::find_program("ip"), "netns", "exec", lan_ns_, kit::find_program("chronyd"), "-x",
                              "-u", "root", "-d", "-f", server_cfg},
                             {}, root_.path() + "/chronyd-server.out"));
  // The probe retries until chronyd answers: its lines below are the readiness.

  // Each SET of these starts port 0's daemon again (a new process ntpsrv40); the probe's line
  // form (1134) is read when the daemon starts.
  const auto restart = [&](const std::vector<std::string>& sets) {
    const pid_t before = service_pid("ntpsrv40");
    for (const std::string& set : sets) {
      const std::string reply = paramcli(set);
      if (reply.find("Param set to") == std::string::npos && reply.find("Same value") == std::string::npos) {
        return ::testing::AssertionFailure() << set << "\n" << reply;
      }
    }
    if (!kit::wait_until(
            [&] {
              const pid_t now = service_pid("ntpsrv40");
              return now != 0 && now != before;
            },
            60000)) {
      return ::testing::AssertionFailure() << "ntpsrv40 did not start again";
    }
    return ::testing::AssertionSuccess();
  };

  // Both line forms (1134: 0 RAWSTATS, 1 Compact), the probe started for each and then port 0
  // made the server again.
  struct Form {
    const char* value;   // of 1134
    const char* prefix;  // of its result lines
  };
  std::vector<std::string> lines;
  std::string pending;
  for (const Form& form : {Form{"0", "6"}, Form{"1", "N,"}}) {
    SCOPED_TRACE(form.value[0] == '1' ? "Compact" : "RAWSTATS");
    ASSERT_TRUE(restart({std::string("1 1134 0 0 0 ") + form.value, "1 1075 0 0 0 3",
                         std::string("1 1127 0 0 0 ") + kClientAddress, "1 1129 0 0 0 1", "1 1128 0 0 0 -1"}))
        << context();
    const std::size_t from = lines.size();
    const auto enough = [&](const std::vector<std::string>& got) {
      return std::count_if(got.begin() + static_cast<std::ptrdiff_t>(from), got.end(),
                           [&](const std::string& l) { return l.rfind(form.prefix, 0) == 0; }) >= 3;
    };
    std::string all;
    const bool got = card_sim_test::read_probe_lines(card_root_ + "/imc", lines, pending, enough, 120000);
    for (const std::string& l : lines) {
      all += l;
    }
    ASSERT_TRUE(got) << all << context();
    // The requests these lines answer are in the capture once tshark has printed their transmit times.
    std::vector<double> wanted;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].rfind(form.prefix, 0) == 0) {
        wanted.push_back(t1_of(lines[i], form.value[0] == '1'));
      }
    }
    EXPECT_TRUE(kit::wait_until(
        [&] {
          const std::vector<double> shown = transmit_times(printed(kCardAddress, kClientAddress, "3"), 4);
          return std::all_of(wanted.begin(), wanted.end(), [&](double t1) { return contains(shown, t1); });
        },
        kit::kToolStartMs))
        << all << "the capture's so far:\n"
        << tshark_.log().substr(0, 20000);

    // The engine's requests in the capture so far: their transmit times (bytes 40-47 of the
    // datagram), each a client's request from port 123 with both checksums good.
    const auto requests = ntp_frames(kCardAddress, kClientAddress, {"ntp.flags.mode", "udp.payload"});
    std::set<std::string> sent;
    faulty.clear();
    for (const auto& f : requests) {
      const std::string payload = bytes(f[5]);
      if (f[0] != "1" || f[1] != "1" || !f[2].empty() || f[3] != "123" || payload.size() < 96) {
        faulty.push_back(f);
        continue;
      }
      if (f[4] == "3") {
        std::string transmit = payload.substr(80, 16);
        std::transform(transmit.begin(), transmit.end(), transmit.begin(), ::toupper);
        sent.insert(transmit);
      }
    }
    EXPECT_TRUE(faulty.empty()) << "datagrams from the card without good checksums or from another port "
                                   "(IPv4 checksum|UDP checksum|malformed|port|mode|payload):\n"
                                << card_sim_test::summary(faulty);
    ASSERT_FALSE(sent.empty()) << card_sim_test::summary(requests);
    const auto was_sent = [&](double t1) {
      return std::any_of(sent.begin(), sent.end(), [&](const std::string& t) {
        return std::fabs(unix_of(static_cast<std::uint32_t>(std::stoul(t.substr(0, 8), nullptr, 16)),
                                 static_cast<std::uint32_t>(std::stoul(t.substr(8), nullptr, 16))) -
                         t1) < 1e-6;
      });
    };

    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind(form.prefix, 0) != 0) {
        continue;
      }
      SCOPED_TRACE(line);
      ASSERT_EQ(line.back(), '\n');
      double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
      if (form.value[0] == '1') {
        const std::vector<std::string> f = split(line, ',');
        ASSERT_EQ(f.size(), 9u);
        std::uint32_t w[8] = {};
        for (std::size_t k = 0; k < 8; ++k) {
          ASSERT_EQ(f[k + 1].size(), 8u);
          w[k] = static_cast<std::uint32_t>(std::stoul(f[k + 1], nullptr, 16));
        }
        EXPECT_EQ(sent.count(f[1] + f[2]), 1u) << "T1 is the transmit time of a request the engine sent";
        t1 = unix_of(w[0], w[1]);
        t2 = unix_of(w[2], w[3]);
        t3 = unix_of(w[4], w[5]);
        ASSERT_LT(w[7], 1000000u);
        t4 = w[6] + w[7] / 1e6;
      } else {
        const std::vector<std::string> f = split(line, ' ');
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[2], kClientAddress);
        EXPECT_EQ(f[3], kCardAddress);
        t1 = std::stod(f[4]);
        t2 = std::stod(f[5]);
        t3 = std::stod(f[6]);
        t4 = std::stod(f[7]);
        EXPECT_TRUE(was_sent(t1)) << "T1 is the transmit time of a request the engine sent";
        // Day and second of day of T1: MJD 40587 is 1970-01-01.
        const double day = (std::stod(f[0]) - 40587) * 86400 + std::stod(f[1]);
        EXPECT_NEAR(day, t1, 0.0011);
      }
      // chronyd stamps T2 and T3 and the card's kernel T4 on the machine's clock; T1 is the card's.
      EXPECT_LE(t2, t3);
      EXPECT_LE(t3, t4 + 0.001);
      EXPECT_LT(t4 - t2, 1.0);
      EXPECT_NEAR(t1, t2, 1.0);
    }
    ASSERT_TRUE(restart({"1 1075 0 0 0 2"})) << context();
  }
  // The probe names its server and its own address before its first line.
  std::string all;
  for (const std::string& l : lines) {
    all += l;
  }
  EXPECT_NE(all.find(std::string("M,,,,,,,INFO: Server IP Address ") + kClientAddress + ",\n"), std::string::npos)
      << all;
  EXPECT_TRUE(card_.running()) << context();
}

}  // namespace
