// Gratuitous ARP: the exact bytes of the untagged and the 802.1Q-tagged frame, and which frames go
// out on which interface of the list, paced on the card's clock, when interfaces lack an address,
// a hardware address, or the packet socket fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "kit/hex.h"
#include "kit/log_capture.h"
#include "paramdb/net_util.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/clock.h"

namespace paramdb {
namespace {

using testing::RecordingNetIoctl;

constexpr std::uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

std::uint32_t ipv4(const char* text) {
  std::uint32_t a = 0;
  (void)::inet_pton(AF_INET, text, &a);
  return a;
}

const std::string kUntagged =
    "ffffffffffff001122334455"
    "0806"
    "0001080006040002001122334455c000020a000000000000c000020a"
    "000000000000000000000000000000000000";
const std::string kTagged100 =
    "ffffffffffff001122334455"
    "81000064"
    "0806"
    "0001080006040002001122334455c000020a000000000000c000020a"
    "0000000000000000000000000000";

TEST(GratuitousArpFrame, Bytes) {
  EXPECT_EQ(gratuitous_arp_frame(kMac, ipv4("192.0.2.10"), 0), kit::hex_bytes(kUntagged));
  EXPECT_EQ(gratuitous_arp_frame(kMac, ipv4("192.0.2.10"), 100), kit::hex_bytes(kTagged100));
  EXPECT_EQ(gratuitous_arp_frame(kMac, ipv4("192.0.2.10"), 4094).size(), kArpFrameSize);
}

class GratuitousArpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.add_iface("lo", "127.0.0.1");
    net_.add_iface("eth2", "192.0.2.10", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    net_.add_iface("eth3", "198.51.100.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x66});
    net_.add_iface("eth2.100", "192.0.2.10", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    net_.add_iface("eth2.200", "", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});  // no IPv4 address
  }
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_{clock_};
  kit::LogCapture log_;
  RecordingNetIoctl net_;
};

// eth2 and eth2.100 match "eth2": an untagged frame on each, the tagged one 10 ms after the
// untagged one of the VLAN, 20 ms per interface; eth2.200 has no address and gets nothing.
TEST_F(GratuitousArpTest, FramesPerMatchingInterface) {
  const std::int64_t start = clock_.now_ns();
  EXPECT_EQ(send_gratuitous_arp(net_, "eth2"), 0);
  const auto frames = net_.frames();
  ASSERT_EQ(frames.size(), 3u);
  struct Want {
    const char* ifname;
    const std::string& bytes;
    std::int64_t at_ms;
  };
  const Want want[] = {{"eth2", kUntagged, 0}, {"eth2.100", kUntagged, 20}, {"eth2.100", kTagged100, 30}};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].ifname, want[i].ifname) << i;
    EXPECT_EQ(frames[i].bytes, kit::hex_bytes(want[i].bytes)) << i;
    EXPECT_EQ((frames[i].at_ns - start) / 1000000, want[i].at_ms) << i;
  }
  EXPECT_EQ((clock_.now_ns() - start) / 1000000, 40);
  EXPECT_TRUE(log_.contains("Arp packet sent to eth2\n"));
}

TEST_F(GratuitousArpTest, FailuresAndNoMatch) {
  struct Case {
    const char* what;
    const char* fragment;
    const char* failing;  // request that fails, or nullptr
    bool eth2_without_mac;
    int result;
    std::size_t frames;
    bool logged;
  };
  const Case cases[] = {
      {"no interface matches", "bond0", nullptr, false, 0, 0, true},
      {"one interface without a hardware address", "eth", nullptr, true, -1, 3, true},
      {"packet socket cannot be opened", "eth2", "socket", false, -1, 0, false},
      {"sends fail", "eth3", "sendto", false, -1, 0, true},
  };
  for (const Case& c : cases) {
    RecordingNetIoctl net;
    net.add_iface("eth2", "192.0.2.10", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}).has_mac = !c.eth2_without_mac;
    net.add_iface("eth3", "198.51.100.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x66});
    net.add_iface("eth3.7", "198.51.100.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x66});
    if (c.failing != nullptr) {
      net.fail(c.failing);
    }
    log_.clear();
    EXPECT_EQ(send_gratuitous_arp(net, c.fragment), c.result) << c.what;
    EXPECT_EQ(net.frames().size(), c.frames) << c.what;
    EXPECT_EQ(log_.contains(std::string("Arp packet sent to ") + c.fragment + "\n"), c.logged) << c.what;
  }
}

}  // namespace
}  // namespace paramdb
