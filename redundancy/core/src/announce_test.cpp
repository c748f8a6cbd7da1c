/*
 * Checks the announcements as far as they can be tested without a network: the exact bytes of both
 * messages, the two parsers, the choice of IP version and the early exits of hsbd_send_arp.
 * Parameters come from the fake environment's map, where a missing key makes the read fail, so a
 * failure is set up by leaving its key out. No test here gets as far as opening a socket.
 */
#include "redundancy/announce.h"

#include <gtest/gtest.h>

#include "kit/hex.h"
#include "kit/log_capture.h"
#include "redundancy/testing/fake_env.h"

namespace hsbd {
namespace {

// All six bytes differ, so a swapped or shifted byte shows in the comparison.
constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits and the terminator.
  char b[3];
  for (std::uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(Announce, GratuitousArpFrames) {
  const std::array<std::uint8_t, 4> address{192, 0, 2, 7};
  // The 28 bytes of ARP are the same in both frames; only the tag and the padding around them
  // change.
  const std::string arp =
      "0001080006040002"
      "021122334455"
      "c0000207"
      "000000000000"
      "c0000207";
  // 14 + 28 bytes leave 18 of padding, which are 36 zero digits.
  EXPECT_EQ(hex(build_gratuitous_arp(kMac, address, 0)),
            "ffffffffffff"
            "021122334455"
            "0806" +
                arp + std::string(36, '0'));
  // VLAN 25 is 0x0019. The tag's 4 bytes come out of the padding, now 14 bytes or 28 digits, and
  // the frame stays at 60.
  EXPECT_EQ(hex(build_gratuitous_arp(kMac, address, 25)),
            "ffffffffffff"
            "021122334455"
            "81000019"
            "0806" +
                arp + std::string(28, '0'));
}

TEST(Announce, NeighbourAdvertisement) {
  // The bytes not set are zero, which makes the target fd00::11.
  std::array<std::uint8_t, 16> target{0xFD, 0x00};
  target[15] = 0x11;
  EXPECT_EQ(hex(build_neighbour_advertisement(target, kMac)),
            "88000000"
            "20000000"
            "fd000000000000000000000000000011"
            "0201"
            "021122334455");
}

TEST(Announce, VlanIdsAndAddressLines) {
  EXPECT_EQ(interface_vlan("eth3"), 0);
  EXPECT_EQ(interface_vlan("eth3.25"), 25);
  // 4094 is the highest usable VLAN ID.
  EXPECT_EQ(interface_vlan("bond0.4094"), 4094);

  AddressLine line;
  ASSERT_TRUE(parse_address_line("fe800000000000000000000000000111 0c 40 20 80     eth3.25\n", line));
  EXPECT_EQ(hex(line.address), "fe800000000000000000000000000111");
  // The index field "0c" is read as hexadecimal.
  EXPECT_EQ(line.index, 12u);
  EXPECT_EQ(line.name, "eth3.25");
  // A name longer than an interface name can be is cut, never written past its buffer.
  ASSERT_TRUE(parse_address_line("00000000000000000000000000000001 01 80 10 80 abcdefghijklmnopqrstuvwxyz\n", line));
  EXPECT_EQ(line.name, "abcdefghijklmno");
  // With too short an address the byte pairs run on into the later fields and stop at the "t" of
  // the name, far below 18 conversions.
  EXPECT_FALSE(parse_address_line("fe80 0c 40 20 80 eth3\n", line));
  // One number and the name are missing, so only 17 conversions succeed.
  EXPECT_FALSE(parse_address_line("fe800000000000000000000000000111 0c 40 20\n", line));
}

// The keys are parameter, card and port: 1057 gives the card, 1051 its active port and 1177 the IP
// version. Each failing read is the first key its case leaves out.
TEST(Announce, IpVersionOfThePortBehindTheName) {
  struct Case {
    const char* what;
    const char* name;
    std::map<std::tuple<int, int, int>, std::string> params;
    int mode;
    const char* log;
  };
  const Case cases[] = {
      {"eth2",
       "eth2",
       {{{1057, 0, 0}, "1"}, {{1177, 1, 0}, "0"}},
       0,
       "get_interface_ip_mode: interface eth2 ip mode is 0"},
      {"eth3",
       "eth3",
       {{{1057, 0, 0}, "0"}, {{1177, 0, 1}, "1"}},
       1,
       "get_interface_ip_mode: interface eth3 ip mode is 1"},
      {"bond0 on port 1", "bond0", {{{1057, 0, 0}, "1"}, {{1051, 1, 0}, "1"}, {{1177, 1, 1}, "1"}}, 1, nullptr},
      {"bond0 on port 0", "bond0", {{{1057, 0, 0}, "1"}, {{1051, 1, 0}, "0"}, {{1177, 1, 0}, "0"}}, 0, nullptr},
      {"bond0, bad active port",
       "bond0",
       {{{1057, 0, 0}, "0"}, {{1051, 0, 0}, "2"}},
       -1,
       "get_interface_ip_mode: Istate call ISTATE_REDUNDANCY_ACT_PORT returns bad value 2"},
      {"bond0, active port unread",
       "bond0",
       {{{1057, 0, 0}, "0"}},
       -1,
       "get_interface_ip_mode: Istate call ISTATE_REDUNDANCY_ACT_PORT failed"},
      {"no card id", "eth2", {}, -1, "get_interface_ip_mode: Istate call ISTATE_EFFECTIVE_CARD_ID failed"},
      {"no IP version",
       "eth2",
       {{{1057, 0, 0}, "0"}},
       -1,
       "get_interface_ip_mode: Istate call ISTATE_IOC_IP_VER failed"},
      {"another interface", "eth1", {{{1057, 0, 0}, "0"}}, -1, "get_interface_ip_mode: bad interface string eth1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new environment and log for each case, so that an expected line cannot come from an
    // earlier one.
    testing::FakeEnv fake;
    fake.params = c.params;
    kit::LogCapture log;
    EXPECT_EQ(get_interface_ip_mode(fake, c.name), c.mode);
    // Null means that the case checks the mode alone.
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

TEST(Announce, NothingIsSentWithoutAUsableIpVersion) {
  testing::FakeEnv fake;
  // 4 is read successfully but is neither of the two versions hsbd_send_arp accepts.
  fake.params = {{{1057, 0, 0}, "0"}, {{1177, 0, 0}, "4"}};
  int opened = 0;
  AnnounceEnv env{fake, [&] {
                    ++opened;
                    return std::unique_ptr<FpgaDevice>();
                  }};
  kit::LogCapture log;
  EXPECT_EQ(hsbd_send_arp(env, "eth2"), -1);
  EXPECT_TRUE(log.contains("hsbd_send_arp: wrong IP mode 4"));
  // The version was rejected before the device was asked for.
  EXPECT_EQ(opened, 0);
  // IPv6 without the FPGA device.
  fake.params[{1177, 0, 0}] = "1";
  // The factory returns null, and ipv6_send_una asks for the device before it opens its raw
  // socket, so this path needs no privileges.
  EXPECT_EQ(hsbd_send_arp(env, "eth2"), -1);
  EXPECT_TRUE(log.contains("ipv6_send_una: failed to open HSBD_HW_DEVNODE"));
}

}  // namespace
}  // namespace hsbd
