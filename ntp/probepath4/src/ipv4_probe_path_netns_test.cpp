// The IPv4 probe path on real sockets, in the test kit's namespaces: the port eth2 (10.77.0.1/24)
// in the test thread's own, the server 10.77.0.2 behind a veth pair in a second one, so nothing
// outside them is touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kit/netns.h"
#include "kit/wait.h"
#include "ntp/ipv4_probe_path.h"

namespace ntp {
namespace {

using Mac = std::array<std::uint8_t, 6>;
constexpr Mac kPeerMac = {0x02, 0x77, 0, 0, 0, 0x02};

void setAddress(std::array<std::uint8_t, kIpv6Bytes>& field, const char* text) {
  field.fill(0);
  ASSERT_TRUE(parseDottedQuad(text, ipv4Of(field))) << text;
}

// One datagram from the server's namespace, sent from its address and the given port to the
// probe socket.
bool sendFromServer(const std::string& netns, std::uint16_t fromPort, const std::vector<std::uint8_t>& datagram) {
  bool sent = false;
  const bool joined = kit::in_netns(netns, [&] {
    plat::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(fromPort);
    (void)::inet_pton(AF_INET, "10.77.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(123);
    (void)::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    sent = s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
           ::sendto(s.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
  });
  return joined && sent;
}

std::vector<std::uint8_t> answer(std::uint32_t originateSeconds, std::uint8_t mode) {
  NtpAnswer a{{originateSeconds, 0x80000000u}, {originateSeconds, 0x10}, {originateSeconds, 0x20}};
  a.mode = mode;
  std::array<std::uint8_t, kNtpAnswerMinBytes> bytes{};
  encodeNtpAnswer(a, bytes);
  return {bytes.begin(), bytes.end()};
}

class Ipv4ProbePathNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) {
      GTEST_SKIP() << net_.reason();
    }
    s_.ntpMode = kNtpModeClient;
    s_.probeFlowControl = 1;
    s_.streamCompact = 1;
    NtpPortRecord& p = s_.ports[0];
    std::strcpy(p.ifaceName.data(), "eth2");
    setAddress(p.ipv6Address, "10.77.0.1");
    setAddress(p.netmask, "255.255.255.0");
    setAddress(p.gateway, "10.77.0.254");
    setAddress(p.probeServer, "10.77.0.2");
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  kit::Ipv4PeerNetns net_;
  NtpServiceState s_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(Ipv4ProbePathNetns, TheServersAnswersBecomeLinesWithTheKernelsReceiveTime) {
  Ipv4ProbePath path(s_, svc::realIpv4NetSystem(), [this](std::uint8_t, std::span<const std::uint8_t> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(record.begin(), record.end());
    return 0;
  });
  ASSERT_EQ(path.portItfInit(), 0);
  const std::uint32_t t = 3913056000u;
  // A request echoed back and an answer from another port make no line; the answer after them
  // does, and it is the only one.
  ASSERT_TRUE(sendFromServer(net_.far(), 123, answer(t, kNtpModeClient)));
  ASSERT_TRUE(sendFromServer(net_.far(), 1123, answer(t, kNtpModeServer)));
  ASSERT_TRUE(sendFromServer(net_.far(), 123, answer(t + 1, kNtpModeServer)));
  ASSERT_TRUE(kit::wait_until([&] { return !lines().empty(); }, 10000));
  path.portItfClose();
  const std::vector<std::string> taken = lines();
  ASSERT_EQ(taken.size(), 1u);
  const std::string& line = taken[0];
  const std::string words = "N,E93C7F01,80000000,E93C7F01,00000010,E93C7F01,00000020,";
  ASSERT_EQ(line.rfind(words, 0), 0u) << line;
  // T4: the kernel's time stamp of the datagram, not the zero of a lost control message.
  unsigned seconds = 0;
  unsigned micros = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + words.size(), "%08X,%08X", &seconds, &micros), 2) << line;
  EXPECT_GT(seconds, 1700000000u);
  EXPECT_LT(micros, 1000000u);
}

TEST_F(Ipv4ProbePathNetns, TheServerOnTheSubnetIsResolvedThroughTheArpCache) {
  Ipv4ProbePath path(s_);
  Mac mac{};
  EXPECT_EQ(path.getNextHopMac("10.77.0.2", mac), -1);  // not known yet
  // The echo makes the kernel resolve the server, which answers.
  (void)path.checkServerReachable("10.77.0.2");
  ASSERT_TRUE(kit::wait_until([&] { return path.getNextHopMac("10.77.0.2", mac) == 0; }, 5000));
  EXPECT_EQ(mac, kPeerMac);
}

}  // namespace
}  // namespace ntp
