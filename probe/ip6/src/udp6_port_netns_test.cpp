// The UDP/IPv6 port on a real interface: eth2 (fd00:77::1) in a network namespace of the test's
// own, its veth peer (fd00:77::2) in a second one, where the test plays the grandmaster.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "kit/ipv6.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "probe/udp6_port.h"

namespace probe {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kWaitMs = 10000;

struct Received {
  Bytes message;
  std::optional<PTP2_Time_T> time;
  PortAddress sender;
};

// What the port delivers, for the test thread to wait on.
class Inbox {
 public:
  ProbePort::Deliver deliver() {
    return [this](std::span<const std::uint8_t> m, const PTP2_Time_T* t, const PortAddress& from) {
      std::lock_guard<std::mutex> lock(mutex_);
      Received r{Bytes(m.begin(), m.end()), std::nullopt, from};
      if (t != nullptr) {
        r.time = *t;
      }
      received_.push_back(r);
    };
  }
  bool waitFor(std::size_t count) {
    return kit::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return received_.size() >= count;
        },
        kWaitMs);
  }
  std::vector<Received> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
};

Bytes ptpMessage(std::uint8_t firstOctet, std::size_t length = 44) {
  Bytes m(length, 0);
  m[0] = firstOctet;
  m[1] = 0x02;
  return m;
}

void sendTo(int fd, const Bytes& bytes, const char* address, std::uint16_t port) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  ASSERT_EQ(::inet_pton(AF_INET6, address, &to.sin6_addr), 1);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

// One datagram and its traffic class (the socket asks for it with IPV6_RECVTCLASS).
struct Datagram {
  Bytes bytes;
  int trafficClass = -1;
};
Datagram receiveWithClass(int fd) {
  Datagram d;
  std::uint8_t data[2048];
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) {
    return d;
  }
  d.bytes.assign(data, data + n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int value = 0;
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      d.trafficClass = value;
    }
  }
  return d;
}

TEST(Udp6PortNetns, EventDatagramsCarryTheKernelTimeAndSignalingLeavesWithItsTwoOctets) {
  kit::Ipv6PeerNetns net;
  if (!net.ok()) {
    GTEST_SKIP() << net.reason();
  }
  plat::UniqueFd master319 = kit::bound_udp6_socket_in(net.far(), "fd00:77::2", 319, kWaitMs);
  plat::UniqueFd master320 = kit::bound_udp6_socket_in(net.far(), "fd00:77::2", 320, kWaitMs);
  ASSERT_TRUE(master319 && master320);
  const int on = 1;
  ASSERT_EQ(::setsockopt(master320.get(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on), 0);

  ProbePortSetup setup;
  setup.ifName = "eth2";
  setup.ifAddress = "fd00:77::1";
  setup.dscp = 0xB8;
  Inbox inbox;
  Udp6ProbePort port;
  ASSERT_EQ(port.open(setup, inbox.deliver()), 0);

  // The same Sync bytes to either port: only the event socket's copy has a receive time.
  sendTo(master319.get(), ptpMessage(0x00), "fd00:77::1", 319);
  ASSERT_TRUE(inbox.waitFor(1));
  sendTo(master320.get(), ptpMessage(0x00), "fd00:77::1", 320);
  ASSERT_TRUE(inbox.waitFor(2));
  const std::vector<Received> got = inbox.all();
  ASSERT_EQ(got.size(), 2u);
  for (const Received& r : got) {
    EXPECT_EQ(r.message, ptpMessage(0x00));
    EXPECT_EQ(r.sender.networkProtocol, 2);
    EXPECT_EQ(r.sender.addressLength, 16);
    EXPECT_EQ(std::memcmp(r.sender.address, kit::ipv6_address("fd00:77::2").data(), 16), 0);
  }
  ASSERT_TRUE(got[0].time.has_value());
  EXPECT_GT(got[0].time->seconds, 0u);
  EXPECT_EQ(got[0].time->nanoseconds % 1000, 0u);
  EXPECT_FALSE(got[1].time.has_value());

  // A 54-byte Signaling reaches the grandmaster's 320 as 56 bytes, with the DSCP byte as its
  // traffic class.
  Bytes signaling = ptpMessage(0x0C, 54);
  PTP2_Message m{};
  m.buffer = m.data = signaling.data();
  m.length = m.dataLength = static_cast<std::uint32_t>(signaling.size());
  m.messageType = PTP2_MSG_SIGNALING;
  m.address = udp6SenderAddress(kit::ipv6_address("fd00:77::2"));
  ASSERT_EQ(port.send(m), 0);
  const Datagram d = receiveWithClass(master320.get());
  Bytes expected = signaling;
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(d.bytes, expected);
  EXPECT_EQ(d.trafficClass, 0xB8);

  // To :: nothing leaves.
  m.address = udp6SenderAddress(kit::ipv6_address("::"));
  EXPECT_EQ(port.send(m), -1);
  port.close();
}

}  // namespace
}  // namespace probe
