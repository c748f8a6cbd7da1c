// The UDP/IPv4 port on a real interface: eth2 (10.77.0.1) in a network namespace of the test's
// own, its veth peer (10.77.0.2) in a second one, where the test plays the grandmaster.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "probe/udp4_port.h"

namespace probe {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kWaitMs = 10000;

struct Received {
  Bytes message;
  std::optional<PTP2_Time_T> time;
  std::string sender;
};

// What the port delivers, for the test thread to wait on.
class Inbox {
 public:
  ProbePort::Deliver deliver() {
    return [this](std::span<const std::uint8_t> m, const PTP2_Time_T* t, const PortAddress& from) {
      std::lock_guard<std::mutex> lock(mutex_);
      Received r{Bytes(m.begin(), m.end()), std::nullopt,
                 std::string(reinterpret_cast<const char*>(from.address), from.addressLength)};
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

ProbePortSetup setupOfEth2(std::uint8_t profile) {
  ProbePortSetup s;
  s.ifName = "eth2";
  s.ifAddress = "10.77.0.1";
  s.dscp = 0xB8;
  s.profile = profile;
  s.ownMac = {0x02, 0x00, 0x00, 0x00, 0xFF, 0x01};
  return s;
}

Bytes ptpMessage(std::uint8_t firstOctet) {
  Bytes m(44, 0);
  m[0] = firstOctet;
  m[1] = 0x02;
  return m;
}

void sendTo(int fd, const Bytes& bytes, const char* address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ASSERT_EQ(::inet_pton(AF_INET, address, &to.sin_addr), 1);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

// One datagram and its type-of-service byte (the socket asks for it with IP_RECVTOS).
struct Datagram {
  Bytes bytes;
  int tos = -1;
};
Datagram receiveWithTos(int fd) {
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
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      d.tos = *CMSG_DATA(c);
    }
  }
  return d;
}

PTP2_Message outgoing(Bytes& bytes, std::uint8_t type, std::uint8_t flag) {
  PTP2_Message m{};
  m.buffer = m.data = bytes.data();
  m.length = m.dataLength = static_cast<std::uint32_t>(bytes.size());
  m.messageType = type;
  m.flag = flag;
  m.address = udp4SenderAddress("10.77.0.2");
  return m;
}

TEST(Udp4PortNetns, UnicastEventDatagramsCarryTheKernelTimeAndLeavePadded) {
  kit::Ipv4PeerNetns net;
  if (!net.ok()) {
    GTEST_SKIP() << net.reason();
  }
  plat::UniqueFd master319 = kit::bound_udp4_socket_in(net.far(), "10.77.0.2", 319, kWaitMs);
  plat::UniqueFd master320 = kit::bound_udp4_socket_in(net.far(), "10.77.0.2", 320, kWaitMs);
  ASSERT_TRUE(master319 && master320);
  const int on = 1;
  ASSERT_EQ(::setsockopt(master319.get(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
  ASSERT_EQ(::setsockopt(master320.get(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);

  Inbox inbox;
  Udp4ProbePort port;
  ASSERT_EQ(port.open(setupOfEth2(0), inbox.deliver()), 0);
  ASSERT_FALSE(port.multicastMode());

  // The same Sync bytes to either port: only the event socket's copy has a receive time.
  sendTo(master319.get(), ptpMessage(0x00), "10.77.0.1", 319);
  ASSERT_TRUE(inbox.waitFor(1));
  sendTo(master320.get(), ptpMessage(0x00), "10.77.0.1", 320);
  ASSERT_TRUE(inbox.waitFor(2));
  const std::vector<Received> got = inbox.all();
  ASSERT_EQ(got.size(), 2u);
  for (const Received& r : got) {
    EXPECT_EQ(r.message, ptpMessage(0x00));
    EXPECT_EQ(r.sender, "10.77.0.2");
  }
  ASSERT_TRUE(got[0].time.has_value());
  EXPECT_GT(got[0].time->seconds, 0u);
  EXPECT_LT(got[0].time->nanoseconds, 1000000000u);
  EXPECT_EQ(got[0].time->nanoseconds % 1000, 0u);
  EXPECT_FALSE(got[1].time.has_value());

  // A Delay_Req that asks for it is filled to 124 bytes; a Follow_Up leaves from 320 unpadded.
  Bytes delayReq = ptpMessage(0x01);
  ASSERT_EQ(port.send(outgoing(delayReq, PTP2_MSG_DELAY_REQ, 0x01)), 0);
  const Datagram event = receiveWithTos(master319.get());
  Bytes padded = delayReq;
  padded.resize(124, 0);
  EXPECT_EQ(event.bytes, padded);
  EXPECT_EQ(event.tos, 0xB8);
  Bytes followUp = ptpMessage(0x08);
  ASSERT_EQ(port.send(outgoing(followUp, PTP2_MSG_FOLLOW_UP, 0x01)), 0);
  const Datagram general = receiveWithTos(master320.get());
  EXPECT_EQ(general.bytes, followUp);
  EXPECT_EQ(general.tos, 0xB8);
  port.close();
}

TEST(Udp4PortNetns, MulticastModeCapturesTheGroupsFramesAndSendsNothing) {
  kit::Ipv4PeerNetns net;
  if (!net.ok()) {
    GTEST_SKIP() << net.reason();
  }
  plat::UniqueFd raw;
  int peerIndex = 0;
  ASSERT_TRUE(kit::in_netns(net.far(), [&] {
    raw.reset(::socket(AF_PACKET, SOCK_RAW, 0));
    peerIndex = static_cast<int>(::if_nametoindex("peer"));
  }));
  ASSERT_TRUE(raw.valid());
  ASSERT_NE(peerIndex, 0);
  plat::UniqueFd master319 = kit::bound_udp4_socket_in(net.far(), "10.77.0.2", 319, kWaitMs);
  plat::UniqueFd marker = kit::bound_udp4_socket("10.77.0.1", 0);
  ASSERT_TRUE(master319 && marker);

  Inbox inbox;
  Udp4ProbePort port;
  ASSERT_EQ(port.open(setupOfEth2(1), inbox.deliver()), 0);
  ASSERT_TRUE(port.multicastMode());

  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = peerIndex;
  to.sll_halen = 6;
  auto sendFrame = [&](const char* ethernet, std::uint8_t firstOctet, std::size_t length) {
    Bytes f = kit::hex_bytes(ethernet);
    const Bytes ipUdp(28, 0);
    f.insert(f.end(), ipUdp.begin(), ipUdp.end());
    const Bytes m = ptpMessage(firstOctet);
    f.insert(f.end(), m.begin(), m.end());
    f.resize(length);
    ASSERT_EQ(::sendto(raw.get(), f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(f.size()));
  };
  const char* kGroup = "01005E000181 027700000002 0800";
  sendFrame(kGroup, 0x0B, 40);                            // too short: dropped
  sendFrame("01005E000182 027700000002 0800", 0x0B, 86);  // another group: dropped
  sendFrame(kGroup, 0x0B, 86);                            // an Announce
  sendFrame(kGroup, 0x00, 86);                            // a Sync
  ASSERT_TRUE(inbox.waitFor(2));
  // The veth may hand over two frames sent a moment apart in the other order on a loaded
  // machine: which messages the port took is what counts.
  const std::vector<Received> got = inbox.all();
  ASSERT_EQ(got.size(), 2u);
  std::set<Bytes> messages;
  for (const Received& r : got) {
    messages.insert(r.message);
    EXPECT_EQ(r.sender, "1.1.1.1");
    ASSERT_TRUE(r.time.has_value());
    EXPECT_GT(r.time->seconds, 0u);
  }
  EXPECT_EQ(messages, (std::set<Bytes>{ptpMessage(0x0B), ptpMessage(0x00)}));

  // Nothing leaves the port in multicast mode: the first datagram the master gets is the marker
  // sent on the same path after the port's send.
  Bytes delayReq = ptpMessage(0x01);
  EXPECT_EQ(port.send(outgoing(delayReq, PTP2_MSG_DELAY_REQ, 0x01)), 0);
  const Bytes mark = kit::hex_bytes("4D 41 52 4B");
  sendTo(marker.get(), mark, "10.77.0.2", 319);
  std::uint8_t buffer[256];
  const ssize_t n = ::recv(master319.get(), buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bytes(buffer, buffer + n), mark);
  port.close();
}

}  // namespace
}  // namespace probe
