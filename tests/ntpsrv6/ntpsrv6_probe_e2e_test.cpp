// ntpsrv6 in probe mode against a real NTP server: chronyd serves (local stratum 1, never
// adjusting the clock) in the lan namespace, the packet-engine stand-in (pe-emu) in line on the
// card's port sends the probe's requests, and the daemon reads the answers on its port-123
// socket with the kernel's receive times, finds the server's MAC in the real neighbour table
// (ip -6 neigh) after its echo requests, and hands its Compact or RAWSTATS lines to the card
// link, whose fake carries them to the management card's probe channel 1. A sniffer on the lan
// side sees the requests: each line's T1 is the transmit time of one of them.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/cardlinkd.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "ntpsrv6_fixture.h"
#include "platform/fd.h"

namespace ntpsrv6_test {
namespace {

constexpr const char* kLanMac = "02:00:00:00:01:00";
constexpr std::uint64_t kLanMacValue = 0x020000000100;
constexpr std::uint32_t kNtpUnixOffset = 2208988800u;
constexpr int kLinesWanted = 6;

// NTP timestamps as 64-bit fixed point (seconds << 32 | fraction).
using Ntp64 = std::uint64_t;
double unixOf(Ntp64 t) {
  return static_cast<double>(static_cast<std::uint32_t>((t >> 32) - kNtpUnixOffset)) +
         static_cast<double>(t & 0xFFFFFFFFu) / 4294967296.0;
}

// The probe's requests as the lan side receives them: the transmit timestamp and the
// destination MAC of every NTP client request from the card's address.
class RequestSniffer {
 public:
  explicit RequestSniffer(const std::string& ns) {
    thread_ = std::thread([this, ns] {
      if (!kit::enter_netns(ns)) {
        return;
      }
      plat::UniqueFd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IPV6)));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IPV6);
      at.sll_ifindex = static_cast<int>(::if_nametoindex("lan0"));
      if (!s || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return;
      }
      ready_ = true;
      while (!stop_.load()) {
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          continue;
        }
        std::array<std::uint8_t, 1500> f{};
        const ssize_t n = ::recv(s.get(), f.data(), f.size(), 0);
        take(std::span<const std::uint8_t>(f.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
      }
    });
  }
  ~RequestSniffer() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_.load(); }
  // Transmit timestamps of the requests seen, and whether every one went to this MAC.
  std::set<Ntp64> transmits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transmits_;
  }
  std::set<std::uint64_t> macs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return macs_;
  }

 private:
  // Ethernet (14), IPv6 (40), UDP (8), NTP: a client request (mode 3) from fd00::111 to port 123.
  void take(std::span<const std::uint8_t> f) {
    constexpr std::size_t kIp = 14, kUdp = kIp + 40, kNtp = kUdp + 8;
    if (f.size() < kNtp + 48 || f[kIp + 6] != 17 || f[kUdp + 2] != 0 || f[kUdp + 3] != 123 || (f[kNtp] & 7) != 3) {
      return;
    }
    std::array<std::uint8_t, 16> card{};
    (void)::inet_pton(AF_INET6, kCardAddress, card.data());
    if (!std::equal(card.begin(), card.end(), f.begin() + kIp + 8)) {
      return;
    }
    std::uint64_t mac = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      mac = mac << 8 | f[i];
    }
    Ntp64 transmit = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      transmit = transmit << 8 | f[kNtp + 40 + i];
    }
    std::lock_guard<std::mutex> lock(mutex_);
    transmits_.insert(transmit);
    macs_.insert(mac);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  std::set<Ntp64> transmits_;
  std::set<std::uint64_t> macs_;
  std::thread thread_;
};

// The management card's reader of probe channel 1: the records, split at their NULs.
class ProbeChannelReader {
 public:
  explicit ProbeChannelReader(const std::string& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  bool connected() const { return connected_; }
  // Reads until `count` records whose text starts with prefix arrived (or the time is up); the
  // records read so far.
  std::vector<std::string> readUntil(const std::string& prefix, int count, int timeoutMs) {
    (void)kit::wait_until(
        [&] {
          pollfd p{fd_.get(), POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) {
            std::array<char, 2048> buf{};
            const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
            pending_.append(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
            for (std::size_t nul; (nul = pending_.find('\0')) != std::string::npos;) {
              records_.push_back(pending_.substr(0, nul));
              pending_.erase(0, nul + 1);
            }
          }
          return std::count_if(records_.begin(), records_.end(),
                               [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }) >= count;
        },
        timeoutMs);
    return records_;
  }

 private:
  plat::UniqueFd fd_;
  bool connected_ = false;
  std::string pending_;
  std::vector<std::string> records_;
};

class Ntpsrv6ProbeTest : public Ntpsrv6LanTest {
 protected:
  void SetUp() override {
    Ntpsrv6LanTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    ASSERT_EQ(run({"ip", "-n", lan_, "link", "set", "lan0", "address", kLanMac}), 0);
    // The probe of the lan's server, two requests a second, its lines flowing.
    set({{1075, 0, 0, 0, "3"},
         {1152, 0, 0, 0, "FD000000000000000000000000000100"},
         {1129, 0, 0, 0, "1"},
         {1128, 0, 0, 0, "-1"}});
    // The card link: this card (IOC1) and the management card, which serves the probe channels.
    mgmtRoot_ = root_.path() + "/imc";
    std::filesystem::create_directories(mgmtRoot_);
    ASSERT_NE(bridge_.add_card(fake::kCardIoc1, root_.path()), nullptr);
    fake::FakeCardLinkd* mgmt = bridge_.add_card(fake::kCardImc, mgmtRoot_);
    ASSERT_NE(mgmt, nullptr);
    ASSERT_TRUE(mgmt->serve_probes());
    // chronyd as the server (it never touches a clock: -x).
    const std::string dir = root_.path() + "/chrony";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string cfg = dir + "/chrony.conf";
    std::ofstream(cfg) << "local stratum 1\nallow fd00::/8\ncmdport 0\n"
                       << "bindcmdaddress " << dir << "/chronyd.sock\n"
                       << "pidfile " << dir << "/chronyd.pid\n";
    ASSERT_TRUE(chronyd_.start({kit::find_program("ip"), "netns", "exec", lan_, kit::find_program("chronyd"), "-x",
                                "-u", "root", "-d", "-f", cfg},
                               {}, root_.path() + "/chronyd.out"));
    ASSERT_NO_FATAL_FAILURE(startEngine());
  }
  void TearDown() override {
    if (!IsSkipped()) {
      daemon_.stop();
      chronyd_.stop();
      bridge_.stop();
    }
    Ntpsrv6LanTest::TearDown();
  }

  // The daemon in the foreground without debug (its lines go to the card link), once its
  // management socket answers.
  void startProbe() {
    ASSERT_TRUE(start("ntpsrv6", "-f"));
    ASSERT_TRUE(kit::wait_until(
        [&] {
          std::uint8_t status = 0;
          return NTP_getDaemonStatus(2, &status) == 0 || !daemon_.running();
        },
        kReadyMs));
    ASSERT_TRUE(daemon_.running()) << daemon_.log();
  }

  std::string mgmtRoot_;
  fake::CardLinkBridge bridge_;
  kit::ChildProgram chronyd_;
};

// Fields of a line split at one separator.
std::vector<std::string> fields(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::istringstream in(line.substr(0, line.find('\n')));
  for (std::string f; std::getline(in, f, separator);) {
    out.push_back(f);
  }
  return out;
}

TEST_F(Ntpsrv6ProbeTest, LinesCarryTheEnginesTransmitTimeAndTheKernelsReceiveTime) {
  RequestSniffer sniffer(lan_);
  ASSERT_TRUE(kit::wait_until([&] { return sniffer.ready(); }, 5000));
  struct Run {
    const char* format;  // IState 1134
    const char* prefix;  // of its result lines
  };
  for (const Run& r : {Run{"1", "N,"}, Run{"0", "6"}}) {
    SCOPED_TRACE(r.format[0] == '1' ? "Compact" : "RAWSTATS");
    set({{1134, 0, 0, 0, r.format}});
    ProbeChannelReader reader(mgmtRoot_ + "/tmp/.ccom_eth0_probe1");
    ASSERT_TRUE(reader.connected());
    ASSERT_NO_FATAL_FAILURE(startProbe());
    const std::vector<std::string> records = reader.readUntil(r.prefix, kLinesWanted, 60000);
    EXPECT_EQ(daemon_.stop(), 0);
    ASSERT_GE(records.size(), 2u) << daemon_.log();
    EXPECT_EQ(records[0], "M,,,,,,,INFO: Server IP Address fd00::100,\n");
    EXPECT_EQ(records[1], "M,,,,,,,INFO: Probe IP Address fd00::111,\n");
    const std::set<Ntp64> sent = sniffer.transmits();
    EXPECT_EQ(sniffer.macs(), std::set<std::uint64_t>{kLanMacValue}) << "the server's MAC from the neighbour table";
    int lines = 0;
    for (const std::string& record : records) {
      if (record.rfind(r.prefix, 0) != 0) {
        continue;
      }
      SCOPED_TRACE(record);
      ++lines;
      ASSERT_EQ(record.back(), '\n');
      double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
      if (r.format[0] == '1') {
        const std::vector<std::string> f = fields(record, ',');
        ASSERT_EQ(f.size(), 9u);
        std::uint32_t w[8] = {};
        for (int i = 0; i < 8; ++i) {
          ASSERT_EQ(f[static_cast<std::size_t>(i + 1)].size(), 8u);
          w[i] = static_cast<std::uint32_t>(std::stoul(f[static_cast<std::size_t>(i + 1)], nullptr, 16));
        }
        const Ntp64 originate = static_cast<Ntp64>(w[0]) << 32 | w[1];
        EXPECT_EQ(sent.count(originate), 1u) << "T1 is the transmit time of a request the engine sent";
        t1 = unixOf(originate);
        t2 = unixOf(static_cast<Ntp64>(w[2]) << 32 | w[3]);
        t3 = unixOf(static_cast<Ntp64>(w[4]) << 32 | w[5]);
        ASSERT_LT(w[7], 1000000u);
        t4 = w[6] + w[7] / 1e6;
      } else {
        const std::vector<std::string> f = fields(record, ' ');
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[2], "fd00::100");
        EXPECT_EQ(f[3], "fd00::111");
        t1 = std::stod(f[4]);
        t2 = std::stod(f[5]);
        t3 = std::stod(f[6]);
        t4 = std::stod(f[7]);
        const bool echoed =
            std::any_of(sent.begin(), sent.end(), [&](Ntp64 t) { return std::fabs(unixOf(t) - t1) < 1e-6; });
        EXPECT_TRUE(echoed) << "T1 is the transmit time of a request the engine sent";
        // Day and second of day of T1: MJD 40587 is 1970-01-01.
        const double day = (std::stod(f[0]) - 40587) * 86400 + std::stod(f[1]);
        EXPECT_NEAR(day, t1, 0.0011);
      }
      // chronyd stamps T2 and T3 and the kernel T4 on the machine's clock; T1 is the card's.
      EXPECT_LE(t2, t3);
      EXPECT_LE(t3, t4 + 0.001);
      EXPECT_LT(t4 - t2, 1.0);
      EXPECT_NEAR(t1, t2, 1.0);
    }
    EXPECT_GE(lines, kLinesWanted) << daemon_.log();
  }
}

}  // namespace
}  // namespace ntpsrv6_test
