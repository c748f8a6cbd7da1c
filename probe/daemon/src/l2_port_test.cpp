// The layer-2 port's checks of a received Ethernet frame, the receive time it hands on and the
// send entry.
#include "probe/l2_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kit/hex.h"

namespace probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An Ethernet frame: destination, source, (tag), EtherType and a PTP message of `ptp` octets.
Bytes frame(const char* dst, const char* src, const char* tagAndType, std::size_t ptp) {
  Bytes f = kit::hex_bytes(dst);
  for (const auto& part : {kit::hex_bytes(src), kit::hex_bytes(tagAndType)}) {
    f.insert(f.end(), part.begin(), part.end());
  }
  // The octets count up from 0, so the message starts with 0 and a result that begins one octet
  // early or late fails the check of m[0].
  for (std::size_t i = 0; i < ptp; ++i) {
    f.push_back(static_cast<std::uint8_t>(i));
  }
  return f;
}

constexpr const char* kDefault = "01 1B 19 00 00 00";
constexpr const char* kPeerDelay = "01 80 C2 00 00 0E";
constexpr const char* kPeer = "02 00 00 00 00 09";
// Has to equal the ownMac given to the config in CheckTable, or the own-source case would not be
// dropped.
constexpr const char* kOwn = "00 A0 12 34 56 78";

// Type and tag numbers in the expected texts are frame octets in decimal: 88 F7 is 35063, 08 00 is
// 2048, 81 00 is 33024. The tag A0 64 is priority 5 with VLAN 100 and passes. B0 64 also sets the
// drop-eligible bit, which stays in the compared number, 0x1064 = 4196, so that frame is dropped.
TEST(L2Frames, CheckTable) {
  struct Case {
    const char* what;
    bool vlanMode;
    Bytes frame;
    std::size_t messageLength;  // 0: dropped
    // Empty for an accepted frame, but also for the 13-octet one, which is shorter than the
    // 14-octet Ethernet header and is dropped without a text.
    const char* drop;
  };
  // clang-format off
  const Case cases[] = {
      {"default address", false, frame(kDefault, kPeer, "88 F7", 44), 44, ""},
      {"peer-delay address", false, frame(kPeerDelay, kPeer, "88 F7", 54), 54, ""},
      {"other address", false, frame("01 00 5E 00 01 81", kPeer, "88 F7", 44), 0,
       "PORTITF: Received multicast frame with incorrect MAC address. Drop it!\n"},
      {"own source", false, frame(kDefault, kOwn, "88 F7", 44), 0,
       "PORTITF: Received multicast frame from our own MAC. Drop it!\n"},
      {"other EtherType", false, frame(kDefault, kPeer, "08 00", 44), 0,
       "PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: 2048\n"},
      {"13 octets", false, Bytes(13, 1), 0, ""},
      {"33-octet message", false, frame(kDefault, kPeer, "88 F7", 33), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"34-octet message", false, frame(kDefault, kPeer, "88 F7", 34), 34, ""},
      {"VLAN 100 tagged", true, frame(kDefault, kPeer, "81 00 A0 64 88 F7", 44), 44, ""},
      {"VLAN untagged", true, frame(kDefault, kPeer, "88 F7", 44), 0,
       "PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: 35063\n"},
      {"VLAN 100 drop-eligible", true, frame(kDefault, kPeer, "81 00 B0 64 88 F7", 44), 0,
       "PORTITF: Received multicast ethernet packet with wrong vlan id. VlanID: 4196\n"},
      {"VLAN other type", true, frame(kDefault, kPeer, "81 00 00 64 08 00", 44), 0,
       "PORTITF: Received multicast vlan ethernet packet with wrong ethertype. EtherType: 2048\n"},
      {"VLAN tag cut", true, frame(kDefault, kPeer, "81 00", 0), 0,
       "PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: 33024\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    L2PortConfig config{c.vlanMode, 100, {0x00, 0xA0, 0x12, 0x34, 0x56, 0x78}};
    // Starts non-empty, so that an expected empty text proves the call cleared it.
    std::string drop = "x";
    const auto m = l2PtpMessage(c.frame, config, &drop);
    EXPECT_EQ(m.size(), c.messageLength);
    EXPECT_EQ(drop, c.drop);
    if (!m.empty()) {
      EXPECT_EQ(m[0], 0);  // the first octet of the PTP message
      // The ends coincide in memory: the result is a view into the frame's own bytes and is valid
      // only as long as the frame is.
      EXPECT_EQ(m.data() + m.size(), c.frame.data() + c.frame.size());
    }
  }
}

TEST(L2Frames, ReceiveTimeAndSend) {
  // The second argument is in microseconds: 250 becomes 250000 ns.
  const PTP2_Time_T t = l2ReceiveTime(1000, 250);
  EXPECT_EQ(t.seconds, 1000u);
  EXPECT_EQ(t.nanoseconds, 250000u);
  EXPECT_EQ(t.positive, 1);

  PTP2_Message m{};
  m.address.addressLength = 11;
  // Eleven characters are copied without a NUL; addressLength carries the size. The calls below
  // need no open port: a length of 11 gives 1, a length of 0 gives 0.
  std::memcpy(m.address.address, "224.0.1.129", 11);
  EXPECT_EQ(L2PortItf::send(m), 1);
  m.address.addressLength = 0;
  EXPECT_EQ(L2PortItf::send(m), 0);
}

}  // namespace
}  // namespace probe
