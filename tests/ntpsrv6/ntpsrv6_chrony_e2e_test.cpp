// ntpsrv6 steering what a real NTP client sees: the daemon programs the packet engine, the
// packet-engine stand-in (pe-emu) in line on the card's port answers chronyd in a client
// namespace, and chronyd's measurements log shows the leap indicator, stratum, reference id and
// root dispersion that the daemon sets, changed through libkorv_ntp as the card's other daemons
// change them. A burst of requests from the client namespace raises the load alarm, which
// clears once the burst ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/program.h"
#include "kit/wait.h"
#include "ntpsrv6_fixture.h"
#include "platform/alarm_store.h"
#include "platform/fd.h"

namespace ntpsrv6_test {
namespace {

constexpr std::uint16_t kPort = 2;

// One measurement of chronyd's log: leap, stratum, root dispersion, reference id.
struct Sample {
  std::string leap;
  std::string stratum;
  double rootDispersion = 0;
  std::string refId;
};

// One client request from the namespace (by a thread that joins it) and the reply's first 16
// bytes: leap/version/mode, stratum, poll, precision, root delay, root dispersion, reference id.
std::vector<std::uint8_t> queryOnce(const std::string& ns) {
  std::vector<std::uint8_t> reply;
  std::thread([&] {
    plat::UniqueFd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd || ::setns(nsFd.get(), CLONE_NEWNET) != 0) {
      return;
    }
    plat::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval timeout{1, 0};
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(123);
    (void)::inet_pton(AF_INET6, kCardAddress, &to.sin6_addr);
    std::array<std::uint8_t, 48> request{};
    request[0] = 0x23;  // version 4, client
    for (int attempt = 0; attempt < 10 && reply.empty(); ++attempt) {
      (void)::sendto(s.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::array<std::uint8_t, 128> buf{};
      const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n >= 16) {
        reply.assign(buf.begin(), buf.begin() + 16);
      }
    }
  }).join();
  return reply;
}

class Ntpsrv6ChronyTest : public Ntpsrv6LanTest {
 protected:
  void SetUp() override {
    Ntpsrv6LanTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    chronyDir_ = root_.path() + "/chrony";
    std::filesystem::create_directories(chronyDir_);
    ::chmod(chronyDir_.c_str(), 0700);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      chronyd_.stop();
    }
    Ntpsrv6LanTest::TearDown();
  }

  // chronyd -Q in the client namespace (it never touches a clock): the samples of its run.
  std::vector<Sample> measure() {
    const std::string cfg = chronyDir_ + "/chrony.conf";
    const std::string logFile = chronyDir_ + "/measurements.log";
    std::filesystem::remove(logFile);
    std::ofstream(cfg) << "server " << kCardAddress << " iburst minpoll -2 maxpoll -2\n"
                       << "port 0\ncmdport 0\n"
                       << "bindcmdaddress " << chronyDir_ << "/chronyd.sock\n"
                       << "pidfile " << chronyDir_ << "/chronyd.pid\n"
                       << "logdir " << chronyDir_ << "\nlog measurements\n";
    EXPECT_TRUE(chronyd_.start({kit::find_program("ip"), "netns", "exec", lan_, kit::find_program("chronyd"), "-x",
                                "-u", "root", "-d", "-Q", "-f", cfg},
                               {}, root_.path() + "/chronyd-" + std::to_string(++runs_) + ".out"));
    EXPECT_TRUE(kit::wait_until([&] { return !chronyd_.running(); }, 40000)) << chronyd_.log();
    // Date Time IP L St 123 567 ABCD LP RP Score Offset PeerDelay PeerDisp RootDelay RootDisp Refid ...
    std::vector<Sample> samples;
    std::ifstream log(logFile);
    for (std::string line; std::getline(log, line);) {
      std::istringstream in(line);
      std::vector<std::string> f;
      for (std::string w; in >> w;) {
        f.push_back(w);
      }
      if (f.size() >= 17 && f[2] == kCardAddress) {
        samples.push_back({f[3], f[4], std::stod(f[15]), f[16]});
      }
    }
    EXPECT_FALSE(samples.empty()) << kit::read_file(logFile) << chronyd_.log();
    return samples;
  }

  std::string chronyDir_;
  kit::ChildProgram chronyd_;
  int runs_ = 0;
};

TEST_F(Ntpsrv6ChronyTest, RepliesFollowWhatTheDaemonIsTold) {
  // Holdover since 200000 s (2 days and 27200 s) at start: root dispersion 3 units of 2^-16 s.
  set({{2025, 0, 0, 0, "5"}, {115, 0, 0, 0, "200000"}});
  ASSERT_NO_FATAL_FAILURE(startCard());
  struct Step {
    const char* what;
    std::function<int()> change;
    Sample expected;
  };
  const Step steps[] = {
      {"holdover", [] { return 0; }, {"N", "1", 3.0 / 65536, "47505300"}},
      {"locked to GPS: the dispersion returns to 0",
       [] { return NTP_setSystemMode(kPort, 4); },
       {"N", "1", 0, "47505300"}},
      {"a leap second to insert", [] { return NTP_setLeapEvent(kPort, 1); }, {"+", "1", 0, "47505300"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.change(), 0);
    // The dispersion returns to 0 at the next 8-second refresh.
    if (step.expected.rootDispersion == 0) {
      std::uint32_t dispersion = 1;
      ASSERT_TRUE(
          kit::wait_until([&] { return NTP_getRootDispersion(kPort, &dispersion) == 0 && dispersion == 0; }, 20000));
    }
    const std::vector<Sample> samples = measure();
    ASSERT_FALSE(samples.empty());
    const Sample& last = samples.back();
    EXPECT_EQ(last.leap, step.expected.leap);
    EXPECT_EQ(last.stratum, step.expected.stratum);
    EXPECT_NEAR(last.rootDispersion, step.expected.rootDispersion, 1e-6);
    EXPECT_EQ(last.refId, step.expected.refId);
  }
  // Time not valid: the replies say unsynchronised (leap indicator 3, stratum 0, "INIT"), of
  // which chronyd takes no sample; a plain request shows them.
  ASSERT_EQ(NTP_setTimeValid(kPort, 0), 0);
  const std::vector<std::uint8_t> reply = queryOnce(lan_);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[0], 0xE4);  // unsynchronised, version 4, server (the leap pending is not shown)
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(std::string(reply.begin() + 12, reply.end()), "INIT");
}

// Requests from the client namespace, sent by a thread that joins it.
class RequestBurst {
 public:
  RequestBurst(const std::string& ns, int perSecond) {
    thread_ = std::thread([this, ns, perSecond] {
      plat::UniqueFd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!nsFd || ::setns(nsFd.get(), CLONE_NEWNET) != 0) {
        return;
      }
      plat::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(123);
      (void)::inet_pton(AF_INET6, kCardAddress, &to.sin6_addr);
      std::array<std::uint8_t, 48> request{};
      request[0] = 0x23;  // version 4, client
      while (!stop_.load()) {
        (void)::sendto(s.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / perSecond));
      }
    });
  }
  ~RequestBurst() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Ntpsrv6ChronyTest, LoadAlarmFollowsTheEnginesResponseCount) {
  // 20 requests a second may be answered; the alarm at 50 % of that.
  set({{1126, 0, 0, 0, "20"}, {1155, 0, 0, 0, "50"}});
  ASSERT_NO_FATAL_FAILURE(startCard());
  const auto raised = [&] {
    std::uint8_t on = 0;
    std::uint32_t value = 0;
    return plat::alarm::query(42, 0, on, value) == 0 && on == 1 && value == 50;
  };
  {
    RequestBurst burst(lan_, 100);
    ASSERT_TRUE(kit::wait_until(raised, 20000)) << kit::read_file(root_.path() + "/tmp/.alarm_log");
    std::uint8_t load = 0;
    EXPECT_EQ(NTP_getRequestsLoad(kPort, &load), 0);
    EXPECT_GE(load, 50);
  }
  ASSERT_TRUE(kit::wait_until([&] { return !raised(); }, 20000)) << kit::read_file(root_.path() + "/tmp/.alarm_log");
}

}  // namespace
}  // namespace ntpsrv6_test
