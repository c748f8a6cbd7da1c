/*
 * Checks the UDP/IPv4 port's decisions on plain byte vectors, with no socket or capture involved.
 * On the way out, udp4Outgoing picks a socket for a message and pads it or lets nothing leave; on
 * the way in, udp4CapturedMessage filters a raw Ethernet frame and hands back its PTP part. Both
 * are driven by tables of cases, whose label SCOPED_TRACE prints with a failure. The last test
 * covers the conversion of the kernel's receive time.
 */
#include "probe/udp4_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "probe/l2_port.h"

namespace probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

PTP2_Message message(Bytes& bytes, std::uint8_t type, std::uint8_t flag, std::uint16_t protocol = 1,
                     const char* to = "192.0.2.1") {
  PTP2_Message m{};
  m.buffer = bytes.data();
  m.length = static_cast<std::uint32_t>(bytes.size());
  m.data = bytes.data();
  m.dataLength = static_cast<std::uint32_t>(bytes.size());
  m.messageType = type;
  m.flag = flag;
  m.address.networkProtocol = protocol;
  m.address.addressLength = static_cast<std::uint16_t>(std::strlen(to));
  std::memcpy(m.address.address, to, std::strlen(to));
  return m;
}

TEST(Udp4Send, EventMessagesWithThePadFlagAreFilledTo124Bytes) {
  using Socket = Udp4Outgoing::Socket;
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint8_t flag;
    std::size_t length;
    bool multicast;
    std::uint16_t protocol;
    Socket socket;
    std::size_t sent;
  };
  // Only bit 0 of the flag asks for padding, and only Delay_Req and Sync heed it: 0xFE leaves 44
  // bytes as they are, and a flagged Pdelay_Req stays at 54. The 124 bytes are a minimum, not a
  // limit, so a Sync of 130 goes out uncut.
  const Case cases[] = {
      {"Delay_Req, flag", PTP2_MSG_DELAY_REQ, 0x01, 44, false, 1, Socket::kEvent, 124},
      {"Delay_Req, other flag bits", PTP2_MSG_DELAY_REQ, 0xFE, 44, false, 1, Socket::kEvent, 44},
      {"Delay_Req, no flag", PTP2_MSG_DELAY_REQ, 0x00, 44, false, 1, Socket::kEvent, 44},
      {"Sync, flag", PTP2_MSG_SYNC, 0x01, 44, false, 1, Socket::kEvent, 124},
      {"Sync longer than the padding", PTP2_MSG_SYNC, 0x01, 130, false, 1, Socket::kEvent, 130},
      {"Pdelay_Req, flag", PTP2_MSG_PDELAY_REQ, 0x01, 54, false, 1, Socket::kEvent, 54},
      {"Pdelay_Resp", PTP2_MSG_PDELAY_RESP, 0x00, 54, false, 1, Socket::kEvent, 54},
      {"Follow_Up, flag", PTP2_MSG_FOLLOW_UP, 0x01, 44, false, 1, Socket::kGeneral, 44},
      {"Signaling", PTP2_MSG_SIGNALING, 0x00, 56, false, 1, Socket::kGeneral, 56},
      {"multicast mode", PTP2_MSG_DELAY_REQ, 0x01, 44, true, 1, Socket::kNone, 0},
      {"multicast mode, Signaling", PTP2_MSG_SIGNALING, 0x00, 56, true, 1, Socket::kNone, 0},
      {"an IPv6 destination", PTP2_MSG_DELAY_REQ, 0x01, 44, false, 2, Socket::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes(c.length, 0xA5);
    const Udp4Outgoing out = udp4Outgoing(message(bytes, c.type, c.flag, c.protocol), c.multicast);
    EXPECT_EQ(out.socket, c.socket);
    ASSERT_EQ(out.bytes.size(), c.sent);
    for (std::size_t i = 0; i < out.bytes.size(); ++i) {
      // The padding must be zeros behind the untouched message: for 44 bytes filled to 124,
      // indices 0 to 43 keep 0xA5 and 44 to 123 are 0.
      ASSERT_EQ(out.bytes[i], i < c.length ? 0xA5 : 0x00) << "byte " << i;
    }
    if (c.socket != Socket::kNone) {
      EXPECT_EQ(out.destination, "192.0.2.1");
    }
  }
}

// Ethernet to the group from a peer, IPv4 and UDP headers (not examined), then `ptp` bytes.
Bytes captured(std::size_t ptp, const char* ethernet = "01005E000181 020000000009 0800") {
  // With the default Ethernet header the frame has 14 + 28 + ptp bytes, so 44 PTP bytes make 86. A
  // VLAN tag adds 4 and makes it 90.
  Bytes f = kit::hex_bytes(ethernet);
  const Bytes headers(28, 0x11);
  f.insert(f.end(), headers.begin(), headers.end());
  for (std::size_t i = 0; i < ptp; ++i) {
    f.push_back(static_cast<std::uint8_t>(i));
  }
  return f;
}

Bytes truncated(Bytes f, std::size_t length) {
  f.resize(length);
  return f;
}

TEST(Udp4Capture, FramesAreCheckedBeforeTheirUdpPayloadIsTaken) {
  struct Case {
    const char* what;
    bool vlanMode;
    Bytes frame;
    std::size_t message;  // 0: dropped
    std::string trace;
  };
  // The low 12 bits of the tag hold the VLAN ID and the top three the priority, so 0xA006 is VLAN
  // 6 at priority 5. The comparison has to mask the priority off to match the configured 6.
  const char* kTagged = "01005E000181 020000000009 8100 A006 0800";
  // The length limits are the headers plus a 34-byte PTP header: 14 + 28 + 34 = 76 untagged and 80
  // tagged, so 75 and 79 are the longest frames still too short. A frame of 13 bytes, less than an
  // Ethernet header, and one to another group are dropped without a trace.
  const Case cases[] = {
      {"PTP over UDP", false, captured(44), 44, ""},
      {"the shortest PTP header", false, captured(34), 34, ""},
      {"13 bytes", false, truncated(captured(44), 13), 0, ""},
      {"to another group", false, captured(44, "01005E000182 020000000009 0800"), 0, ""},
      {"from the own MAC", false, captured(44, "01005E000181 02000000FF01 0800"), 0,
       "PORTITF: Received multicast frame from our own MAC. Drop it!\n"},
      {"IPv6", false, captured(44, "01005E000181 020000000009 86DD"), 0,
       "PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: 0x86DD\n"},
      {"34 bytes", false, truncated(captured(44), 34), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"41 bytes", false, truncated(captured(44), 41), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"42 bytes", false, truncated(captured(44), 42), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"75 bytes", false, truncated(captured(44), 75), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"tagged, VLAN 6", true, captured(44, kTagged), 44, ""},
      {"tagged, 79 bytes", true, truncated(captured(44, kTagged), 79), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"tagged, 45 bytes", true, truncated(captured(44, kTagged), 45), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"tagged, 38 bytes", true, truncated(captured(44, kTagged), 38), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"tagged, 16 bytes", true, truncated(captured(44, kTagged), 16), 0,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"tagged, VLAN 5", true, captured(44, "01005E000181 020000000009 8100 A005 0800"), 0,
       "PORTITF: Received multicast ethernet packet with wrong vlan id. VlanID: 5\n"},
      {"untagged on a VLAN", true, captured(44), 0,
       "PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: 0x0800\n"},
      {"tagged IPv6", true, captured(44, "01005E000181 020000000009 8100 0006 86DD"), 0,
       "PORTITF: Received multicast vlan ethernet packet with wrong ethertype. EtherType: 0x86DD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Udp4CaptureConfig config{c.vlanMode, 6, {0x02, 0x00, 0x00, 0x00, 0xFF, 0x01}};
    // Starts non-empty so that the cases with an empty trace also prove that the call clears the
    // string.
    std::string drop = "stale";
    const auto m = udp4CapturedMessage(c.frame, config, &drop);
    EXPECT_EQ(drop, c.trace);
    ASSERT_EQ(m.size(), c.message);
    // A dropped frame gives an empty result, which has no first or last byte to index.
    if (c.message != 0) {
      // The message starts behind the UDP header: its first bytes count up from 0.
      EXPECT_EQ(m[0], 0);
      EXPECT_EQ(m[c.message - 1], c.message - 1);
    }
  }
}

TEST(Udp4Receive, KernelTimeKeepsItsMicrosecondsAsNanoseconds) {
  // 12 s and 250 microseconds become 12 s and 250 * 1000 = 250000 ns.
  const PTP2_Time_T t = l2ReceiveTime(12, 250);
  EXPECT_EQ(t.seconds, 12u);
  EXPECT_EQ(t.nanoseconds, 250000u);
  EXPECT_EQ(t.positive, 1);
}

}  // namespace
}  // namespace probe
