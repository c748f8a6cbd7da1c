/*
 * Checks the UDP/IPv6 port without any traffic. The table for udp6Outgoing compares the datagram,
 * its destination and the refusal text, and a short test covers the address conversion that the
 * message helper here uses too. The last test gives open() bad setups, which it turns down before
 * it creates a socket.
 */
#include "probe/udp6_port.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kit/ipv6.h"

namespace probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The protocol is written over the one udp6SenderAddress sets, so a case can claim IPv4 while the
// 16 address octets stay valid. The message points into the caller's vector, which must outlive
// it.
PTP2_Message message(Bytes& bytes, std::uint8_t type, const char* to, std::uint16_t protocol = 2) {
  PTP2_Message m{};
  m.buffer = m.data = bytes.data();
  m.length = m.dataLength = static_cast<std::uint32_t>(bytes.size());
  m.messageType = type;
  m.address = udp6SenderAddress(kit::ipv6_address(to));
  m.address.networkProtocol = protocol;
  return m;
}

TEST(Udp6Send, GeneralMessagesLeaveWithTwoZeroOctetsEventMessagesAndNoAddressAreRefused) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::size_t length;
    const char* to;
    std::uint16_t protocol;
    std::size_t sent;  // 0: nothing leaves
    const char* refusal;
  };
  // Sizes grow by the two-octet suffix: 44 becomes 46 and 54 becomes 56. The IPv4 case expects no
  // bytes and no refusal text either, unlike the other cases where nothing leaves.
  const Case cases[] = {
      {"a Signaling of 54 bytes leaves as 56", PTP2_MSG_SIGNALING, 54, "2001:db8::100", 2, 56, ""},
      {"Follow_Up", PTP2_MSG_FOLLOW_UP, 44, "2001:db8::100", 2, 46, ""},
      {"Management", PTP2_MSG_MANAGEMENT, 56, "fd00:1::100", 2, 58, ""},
      {"Delay_Req (the packet engine sends it)", PTP2_MSG_DELAY_REQ, 44, "2001:db8::100", 2, 0,
       "PORTITF: Can't send event messages\n"},
      {"Sync", PTP2_MSG_SYNC, 44, "2001:db8::100", 2, 0, "PORTITF: Can't send event messages\n"},
      {"Pdelay_Req", PTP2_MSG_PDELAY_REQ, 54, "2001:db8::100", 2, 0, "PORTITF: Can't send event messages\n"},
      {"Pdelay_Resp", PTP2_MSG_PDELAY_RESP, 54, "2001:db8::100", 2, 0, "PORTITF: Can't send event messages\n"},
      {"the destination ::", PTP2_MSG_SIGNALING, 54, "::", 2, 0,
       "PORTITF: Probe Dest IPv6 address is all zero, return\n"},
      {"an IPv4 destination", PTP2_MSG_SIGNALING, 54, "2001:db8::100", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes(c.length, 0xA5);
    const PTP2_Message m = message(bytes, c.type, c.to, c.protocol);
    const Udp6Outgoing out = udp6Outgoing(&m);
    EXPECT_EQ(out.refusal, c.refusal);
    ASSERT_EQ(out.bytes.size(), c.sent);
    for (std::size_t i = 0; i < out.bytes.size(); ++i) {
      ASSERT_EQ(out.bytes[i], i < c.length ? 0xA5 : 0x00) << "byte " << i;
    }
    if (c.sent != 0) {
      EXPECT_EQ(out.destination, kit::ipv6_address(c.to));
    }
  }
  EXPECT_EQ(udp6Outgoing(nullptr).refusal, "PORTITF: PTP2_Message * msg == NULL\n");
}

// The twenty bytes are two 16-bit fields, protocol and length, and the 16 address octets.
TEST(Udp6Send, TheSenderAddressIsTheTwentyByteIpv6Form) {
  const PortAddress a = udp6SenderAddress(kit::ipv6_address("fd00:1::100"));
  EXPECT_EQ(a.networkProtocol, 2);
  EXPECT_EQ(a.addressLength, 16);
  EXPECT_EQ(std::memcmp(a.address, kit::ipv6_address("fd00:1::100").data(), 16), 0);
}

TEST(Udp6Port, AMulticastProfileOrAnAddressThatIsNoneStopsTheStart) {
  struct Case {
    const char* what;
    const char* name;
    const char* address;
    std::uint8_t profile;
  };
  // Each case spoils one input and keeps the others usable, so the failure can only come from that
  // one.
  const Case cases[] = {
      {"multicast profile", "lo", "::1", 1},
      {"no address", "lo", "", 0},
      {"an IPv4 address", "lo", "127.0.0.1", 0},
      {"no interface name", "", "::1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbePortSetup setup;
    setup.ifName = c.name;
    setup.ifAddress = c.address;
    setup.profile = c.profile;
    Udp6ProbePort port;
    EXPECT_EQ(port.open(setup, nullptr), -1);
    // Nothing is left open: the port sends nothing.
    Bytes bytes(54, 0);
    const PTP2_Message m = message(bytes, PTP2_MSG_SIGNALING, "::1");
    // With "lo" the name and index checks pass, and it is the missing socket that makes sendto
    // fail; with the empty name send() stops earlier.
    EXPECT_EQ(port.send(m), -1);
  }
}

}  // namespace
}  // namespace probe
