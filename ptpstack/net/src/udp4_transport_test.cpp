/*
 * Tests the IPv4 transport without real network traffic. Frame tests build a multicast frame from
 * a template, compare it with fixed octets and decode it again. Receive tests pass octets or
 * messages straight into the transport and take the resulting event from a fake daemon, and send
 * tests call the free function that works on the bound port interface. Captured stdout shows which
 * check stopped a message, so both the wording and the order of the checks are pinned here.
 */
#include "ptpnet/udp4_transport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_ipv4_daemon.h"
#include "ptpnet/testing/test_port.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/debug_mask.h"

namespace {

using ptp2::net::MulticastFrameTemplate;

// Goes into both the template's source and the port's record, so a received frame that keeps this
// source counts as the port's own.
constexpr std::uint8_t kOwnMac[6] = {0x02, 0x13, 0x00, 0x00, 0x00, 0x02};
constexpr std::uint16_t kRowZeroVlan = 100;

// A PTP message of the type and length: the header's first words, then a counting pattern.
std::vector<std::uint8_t> message(std::uint8_t type, std::size_t length) {
  // The length must be at least 4, because the four header octets are written whatever it is. A
  // length of 44 puts 00 2C into octets 2 and 3, high octet first, and the counting pattern starts
  // again from 0 at octet 256.
  std::vector<std::uint8_t> m(length);
  for (std::size_t i = 0; i < length; ++i) {
    m[i] = static_cast<std::uint8_t>(i);
  }
  m[0] = type;
  m[1] = 2;
  m[2] = static_cast<std::uint8_t>(length >> 8);
  m[3] = static_cast<std::uint8_t>(length);
  return m;
}

// Sets only what stays the same from frame to frame. The UDP length and checksum are filled in
// when the frame is built, so they mean nothing in a fresh template.
MulticastFrameTemplate cardTemplate(bool tagged) {
  MulticastFrameTemplate t;
  std::memcpy(t.sourceMac.data(), kOwnMac, 6);
  t.tagged = tagged;
  // The priority takes the top three bits and the VLAN ID the low twelve: 0x6000 | 0x0064 gives
  // the 6064 seen in the tagged golden frame.
  t.tci = (3 << 13) | kRowZeroVlan;
  t.tos = 0xB8;
  t.source = {10, 69, 1, 1};
  return t;
}

struct GoldenCase {
  const char* what;
  bool tagged;
  std::uint8_t type;
  std::size_t length;
  std::uint16_t identification;
  // Ethernet 14, IPv4 20 and UDP 8 octets plus the message, with 4 more for a tag: 44 gives 86
  // untagged and 90 tagged.
  std::size_t frameLength;
  const char* header;  // the frame up to the message
};

// The frames as they leave, byte for byte (checksums worked out apart from this code), and read
// back by the multicast slot's checks.
TEST(Udp4MulticastFrameTest, GoldenFrames) {
  // Raising the identification by one lowers the IP checksum by one, 4d25 to 4d24, while the UDP
  // checksum stays 4231 because it covers neither the tag nor the identification. In the last row
  // 0049 + ffff folds to 0049, the same sum as 0048 + 0001 in the first, so 4d25 comes back.
  const GoldenCase cases[] = {
      {"44-octet Sync", false, PTP2_MSG_SYNC, 44, 1, 86,
       "01005e000181 021300000002 0800 45b8 0048 0001 4000 40 11 4d25 0a450101 e0000181 "
       "013f 013f 0034 4231"},
      {"44-octet Sync, tagged", true, PTP2_MSG_SYNC, 44, 2, 90,
       "01005e000181 021300000002 8100 6064 0800 45b8 0048 0002 4000 40 11 4d24 0a450101 e0000181 "
       "013f 013f 0034 4231"},
      {"64-octet Announce to the general port", false, PTP2_MSG_ANNOUNCE, 64, 3, 106,
       "01005e000181 021300000002 0800 45b8 005c 0003 4000 40 11 4d0f 0a450101 e0000181 "
       "0140 0140 0048 22d5"},
      {"odd length, last identification", false, PTP2_MSG_ANNOUNCE, 45, 65535, 87,
       "01005e000181 021300000002 0800 45b8 0049 ffff 4000 40 11 4d25 0a450101 e0000181 "
       "0140 0140 0035 0b2c"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.what);
    MulticastFrameTemplate t = cardTemplate(c.tagged);
    const std::vector<std::uint8_t> m = message(c.type, c.length);
    // Filled with a nonzero pattern so that a header octet the builder forgot shows up as ee
    // instead of passing for a zero.
    std::vector<std::uint8_t> out(ptp2::net::kMulticastFrameMax, 0xEE);
    // The 64 appears as the time-to-live octet 40 in each header. The message type picks the UDP
    // port: 013f (319) for Sync, 0140 (320) for Announce.
    const std::size_t size = ptp2::net::build_multicast_frame(t, c.type, m, c.identification, 64, out);
    ASSERT_EQ(size, c.frameLength);
    const std::vector<std::uint8_t> header = kit::hex_bytes(c.header);
    EXPECT_EQ(kit::hex_text(std::span(out).first(header.size())), kit::hex_text(header));
    EXPECT_EQ(kit::hex_text(std::span(out).subspan(header.size(), c.length)), kit::hex_text(m));

    // The receiver needs a MAC other than the frame's source, or the check would drop the frame as
    // its own.
    const std::uint8_t otherMac[6] = {0x02, 0, 0, 0, 0, 0x77};
    ptp2::net::MulticastReceipt receipt;
    ASSERT_TRUE(
        ptp2::net::check_multicast_frame(std::span(out).first(size), otherMac, c.tagged, kRowZeroVlan, receipt));
    EXPECT_EQ(kit::hex_text(receipt.payload), kit::hex_text(m));
    EXPECT_EQ(receipt.source, (std::array<std::uint8_t, 4>{10, 69, 1, 1}));
  }
  // The Internet checksum on its own: RFC 1071's example, and an odd last octet as a high byte.
  const std::vector<std::uint8_t> words = kit::hex_bytes("0001f203f4f5f6f7");
  // 0001 + f203 + f4f5 + f6f7 is 2ddf0; folding the carry gives ddf2, whose complement is 220d.
  EXPECT_EQ(PTP2_PortItf_T_checksum(8, words.data()), 0x220D);
  const std::vector<std::uint8_t> odd = kit::hex_bytes("0102 03");
  // The lone octet 03 counts as 0300, so the sum is 0402 and the result fbfd.
  EXPECT_EQ(PTP2_PortItf_T_checksum(3, odd.data()), static_cast<std::uint16_t>(~(0x0102 + 0x0300)));
}

// One port interface over the IPv4 transport, bound as the daemon's, with no socket opened.
class Udp4Port : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the record and the daemon's row already exist. VLAN
  // mode starts off, and a test that needs it sets it for each case.
  Udp4Port() {
    port_.record().vlanMode = 0;
    daemon_.rows[0].vlanId = kRowZeroVlan;
    std::memcpy(port_.record().macAddress, kOwnMac, 6);
  }

  // Declaration order matters: the transport is built from the learning object and the port from
  // the transport, so each must come after what it is given. Destruction then runs in reverse.
  ptp2::testing::FakeIpv4Daemon daemon_{ptp2::testing::kTestPortSlots};
  ptp2::ScopedDaemonApi stack_{daemon_};
  ptp2::testing::FakeReachability learning_;
  ptp2::net::Udp4Transport transport_{ptp2::testing::kTestPortSlots, learning_};
  ptp2::net::PortItf port_{transport_, ptp2::testing::kTestReceivePacing};
  // Lets the PTP2_PortItf_T functions, which take no port argument, reach this fixture's port.
  ptp2::StackBinding bound_{{.port = &port_}};
  // Switches on the port interface messages that the tests compare; the expected texts depend on
  // it.
  ptp2::testing::ScopedDebugMask mask_{PTP2_DEBUG_PORT_ITF};
};

struct ReceiveCase {
  const char* what;
  bool vlanMode;
  bool tagged;
  std::size_t length;                     // of the Sync carried
  void (*edit)(MulticastFrameTemplate&);  // changes the header after the checksums (none: null)
  long cut;                               // > 0: the frame ends there; < 0: that many pad octets follow
  const char* printed;                    // "" : dropped silently; nullptr: accepted
};

// A frame can break several rules at once, and the printed line tells which check came first.
// Changing the group leaves the UDP checksum stale, yet the address is reported, so the address is
// checked before the checksum. The limits come from the headers: 14 + 20 + 8 + 34 = 76 octets at
// least, 80 with a tag, and a UDP length from 8 + 34 = 42 to 400. A zero UDP checksum means none
// was computed and is accepted.
TEST_F(Udp4Port, MulticastReceiveChecksInTheirOrder) {
  // clang-format off
  const ReceiveCase cases[] = {
      {"13 octets", false, false, 44, nullptr, 13, ""},
      {"another destination MAC", false, false, 44,
       [](MulticastFrameTemplate& t) { t.destinationMac[5] = 0x82; }, 0, ""},
      {"our own frame", false, false, 44,
       [](MulticastFrameTemplate& t) { std::memcpy(t.sourceMac.data(), kOwnMac, 6); }, 0,
       "PORTITF: Received multicast frame from our own MAC. Drop it!\n"},
      {"IPv6 EtherType", false, false, 44, [](MulticastFrameTemplate& t) { t.etherType = 0x86DD; }, 0,
       "PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: 34525\n"},
      {"tagged frame outside VLAN mode", false, true, 44, nullptr, 0,
       "PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: 33024\n"},
      {"untagged frame in VLAN mode", true, false, 44, nullptr, 0,
       "PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: 2048\n"},
      {"another VLAN", true, true, 44, [](MulticastFrameTemplate& t) { t.tci = 200; }, 0,
       "PORTITF: Received multicast ethernet packet with wrong vlan id. VlanID: 200\n"},
      {"tag cut short", true, true, 44, nullptr, 15,
       "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"tagged, not IPv4", true, true, 44, [](MulticastFrameTemplate& t) { t.etherType = 0x88F7; }, 0,
       "PORTITF: Received multicast vlan ethernet packet with wrong ethertype. EtherType: 35063\n"},
      {"75 octets", false, false, 44, nullptr, 75, "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"79 octets tagged", true, true, 44, nullptr, 79, "PORTITF: Received multicast ptp ethernet packet too short\n"},
      {"another group", false, false, 44, [](MulticastFrameTemplate& t) { t.destination[3] = 130; }, 0,
       "PORTITF: Wrong destination multicast IP address\n"},
      {"UDP length 401", false, false, 393, nullptr, 0, "PORTITF: UDP length is greater than 400. UDP Len = 401\n"},
      {"UDP length past the frame", false, false, 44, [](MulticastFrameTemplate& t) { t.udpLength = 53; }, 0,
       "PORTITF: UDP length is greater than 400. UDP Len = 53\n"},
      {"UDP length 41", false, false, 44, [](MulticastFrameTemplate& t) { t.udpLength = 41; }, 0,
       "PORTITF: UDP length is less than the UDP and PTP headers. UDP Len = 41\n"},
      {"UDP length 7", false, false, 44, [](MulticastFrameTemplate& t) { t.udpLength = 7; }, 0,
       "PORTITF: UDP length is less than the UDP and PTP headers. UDP Len = 7\n"},
      {"UDP length 0", false, false, 44, [](MulticastFrameTemplate& t) { t.udpLength = 0; }, 0,
       "PORTITF: UDP length is less than the UDP and PTP headers. UDP Len = 0\n"},
      {"wrong UDP checksum", false, false, 44, [](MulticastFrameTemplate& t) { t.udpChecksum ^= 0x0100; }, 0,
       "PORTITF: multicast UDP Checksum error \n"},
      {"tagged, wrong UDP checksum", true, true, 44, [](MulticastFrameTemplate& t) { t.udpChecksum ^= 1; }, 0,
       "PORTITF: multicast UDP Checksum error \n"},
      {"no UDP checksum", false, false, 44, [](MulticastFrameTemplate& t) { t.udpChecksum = 0; }, 0, nullptr},
      {"Sync", false, false, 44, nullptr, 0, nullptr},
      {"tagged Sync with priority bits", true, true, 44, nullptr, 0, nullptr},
      {"only a PTP header (76 octets)", false, false, 34, nullptr, 0, nullptr},
      {"odd UDP payload", false, false, 45, nullptr, 0, nullptr},
      {"UDP length 400", false, false, 392, nullptr, 0, nullptr},
      {"Ethernet padding after the datagram", false, false, 44, nullptr, -6, nullptr},
  };
  // clang-format on
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The port is shared by all cases, so the mode is set each time and not inherited from the
    // case before.
    port_.record().vlanMode = c.vlanMode ? 1 : 0;
    MulticastFrameTemplate t = cardTemplate(c.tagged);
    // Gives the frame a foreign sender, since the template's default source is the port's own MAC
    // and would be dropped early.
    t.sourceMac = {0x02, 0x13, 0x00, 0x00, 0x00, 0x09};
    t.source = {10, 69, 1, 9};
    const std::vector<std::uint8_t> m = message(PTP2_MSG_SYNC, c.length);
    // The 8 spare octets hold the padding case, which extends the frame by 6 beyond what was
    // built.
    std::vector<std::uint8_t> frame(ptp2::net::kMulticastFrameMax + 8, 0);
    // Building also completes the template with its lengths and checksums, which is why it comes
    // before the edit: flipping one bit of udpChecksum is only a wrong checksum if the right one
    // is there.
    std::size_t size = ptp2::net::build_multicast_frame(t, PTP2_MSG_SYNC, m, 9, 1, frame);
    ASSERT_NE(size, 0u);
    if (c.edit != nullptr) {
      // Encoding again writes the edited fields as they are, and the frame must keep its size.
      c.edit(t);
      ASSERT_EQ(ptp2::net::encode_multicast_frame(t, m, frame), size);
    }
    // A positive cut replaces the size, and a negative one adds to it: -6 turns the 86-octet Sync
    // into 92 octets. Zero leaves it unchanged.
    size = c.cut > 0 ? static_cast<std::size_t>(c.cut) : size + static_cast<std::size_t>(-c.cut);
    // Shrinking keeps the vector's old capacity, so a separate copy is what gets passed to the
    // receiver.
    frame.resize(size);

    // The receive thread's buffer holds exactly what arrived: nothing past it may be read.
    std::vector<std::uint8_t> received(frame);
    ::testing::internal::CaptureStdout();
    transport_.receiveFrame(port_, received, 0);
    // Pushes out what stdio still buffers before the capture is read.
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Does not wait: the event has to be queued by the time receiveFrame returns.
    auto ev = daemon_.take(std::chrono::milliseconds(0));
    if (c.printed != nullptr) {
      EXPECT_EQ(printed, c.printed);
      EXPECT_FALSE(ev.has_value());
      continue;
    }
    EXPECT_EQ(printed, "PORTITF: Received frame on interface index 0\n");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->eventType, PTP2_ENV_EVENT_FRAME);
    EXPECT_EQ(ev->id, 0u);
    EXPECT_EQ(kit::hex_text(std::span(ev->message.data, ev->message.dataLength)), kit::hex_text(m));
    EXPECT_EQ(ev->message.address.networkProtocol, 1);
    EXPECT_EQ(ev->message.address.addressLength, 9);
    // The sender is passed on as text, with 9 as its length, and the rest of the 16-octet field
    // must be zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev->message.address.address), 16),
              std::string("10.69.1.9\0\0\0\0\0\0\0", 16));
    // The taken event leaves its message with the test, which has to release it.
    PTP2_Message_free(&ev->message);
  }
  // Multicast senders are never shown to the address learning.
  EXPECT_TRUE(learning_.asked().empty());
}

// Unicast frames go to the address learning first; the frame is posted whatever it answers.
TEST_F(Udp4Port, UnicastFramesAskTheLearningAndArePostedEitherWay) {
  struct Case {
    const char* what;
    int answer;
    std::uint16_t slot;
    const char* printed;
  };
  const Case cases[] = {
      {"sender's MAC known", 0, 2, "PORTITF: Received frame on interface index 2\n"},
      {"no MAC yet", -1, 17,
       "PORTITF: Received frame from 10.69.2.9 but can't find client MAC address\n"
       "PORTITF: Received frame on interface index 17\n"},
  };
  // Zeroed first, so the octet after the nine copied ones ends the text.
  PortAddress source{};
  source.networkProtocol = 1;
  source.addressLength = 9;
  std::memcpy(source.address, "10.69.2.9", 9);
  const std::vector<std::uint8_t> m = message(PTP2_MSG_DELAY_REQ, 44);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new learning object for each case keeps its list of questions down to the one being
    // checked. The local transport is called directly, while events still arrive through the
    // fixture's port.
    ptp2::testing::FakeReachability learning;
    learning.answer = c.answer;
    ptp2::net::Udp4Transport transport(ptp2::testing::kTestPortSlots, learning);
    ::testing::internal::CaptureStdout();
    transport.postReceivedFrame(port_, c.slot, m, source);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(learning.asked(), (std::vector<std::pair<std::uint16_t, std::string>>{{c.slot, "10.69.2.9/2"}}));
    auto ev = daemon_.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->eventType, PTP2_ENV_EVENT_UNICAST_FRAME);
    EXPECT_EQ(ev->id, c.slot);
    EXPECT_EQ(kit::hex_text(std::span(ev->message.data, ev->message.dataLength)), kit::hex_text(m));
    // Ten octets are compared, the nine of the text and the zero behind them.
    EXPECT_EQ(0, std::memcmp(ev->message.address.address, "10.69.2.9", 10));
    PTP2_Message_free(&ev->message);
  }
}

struct SendCase {
  const char* what;
  std::uint16_t slot;
  bool slotOpen;  // marked open (no socket behind it: a send that gets through fails in sendto)
  std::uint32_t length;
  std::uint8_t type;
  std::uint16_t protocol;
  const char* to;
  const char* printed;
};

// Which check stops a message, in their order; the multicast bounds are 22 and 1488 octets.
TEST_F(Udp4Port, SendRefusals) {
  // clang-format off
  const SendCase cases[] = {
      {"multicast, 21 octets", 0, false, 21, PTP2_MSG_SYNC, 1, "", "PORT_ITF: PTP message at of range \n"},
      {"multicast, 1489 octets", 0, false, 1489, PTP2_MSG_ANNOUNCE, 1, "", "PORT_ITF: PTP message at of range \n"},
      {"multicast, 22 octets", 0, false, 22, PTP2_MSG_SYNC, 1, "", "PORTITF: Interface index 0 is not open\n"},
      {"multicast, 1488 octets", 0, false, 1488, PTP2_MSG_ANNOUNCE, 1, "", "PORTITF: Interface index 0 is not open\n"},
      {"unicast has no length bound", 1, false, 1489, PTP2_MSG_ANNOUNCE, 1, "10.69.2.9",
       "PORTITF: Interface index 1 is not open\n"},
      {"slot past the table", 18, false, 64, PTP2_MSG_ANNOUNCE, 1, "10.69.2.9",
       "PORTITF: Interface index 18 is not open\n"},
      {"IPv6 destination", 1, true, 64, PTP2_MSG_ANNOUNCE, 2, "10.69.2.9", ""},
      {"Sync", 1, true, 44, PTP2_MSG_SYNC, 1, "10.69.2.9", "PORTITF: Can't send event messages\n"},
      {"Pdelay_Resp", 1, true, 54, PTP2_MSG_PDELAY_RESP, 1, "10.69.2.9", "PORTITF: Can't send event messages\n"},
      {"address that does not convert", 1, true, 64, PTP2_MSG_ANNOUNCE, 1, "10.69.2.x",
       "PORTITF: Invalid IP Address\n"},
      {"address text filling its field", 1, true, 64, PTP2_MSG_ANNOUNCE, 1, "1234567890123456",
       "PORTITF: Invalid IP Address\n"},
      {"Delay_Resp", 1, true, 54, PTP2_MSG_DELAY_RESP, 1, "10.69.2.9",
       "PORTITF: Send data to (10.69.2.9)\nPORTITF: Cannot send data\n"},
  };
  // clang-format on
  std::vector<std::uint8_t> buffer(1600, 0);
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Closes what the previous case opened, so only slot 1 can be open, and only when the case
    // asks for it.
    for (std::uint8_t& open : port_.record().slotOpen) {
      open = 0;
    }
    port_.record().slotOpen[1] = c.slotOpen ? 1 : 0;
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    msg.data = buffer.data();
    msg.dataLength = c.length;
    msg.messageType = c.type;
    msg.address.networkProtocol = c.protocol;
    msg.address.addressLength = static_cast<std::uint16_t>(std::strlen(c.to));
    // At most 16 octets fit the address field. The 16-digit case fills it completely and leaves no
    // terminating zero.
    std::memcpy(msg.address.address, c.to, std::min<std::size_t>(std::strlen(c.to), 16));
    ::testing::internal::CaptureStdout();
    PTP2_PortItf_T_send(7, &msg, c.slot);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
  }
  // None of these messages, including the multicast ones, used up an IP identification.
  EXPECT_EQ(transport_.ipIdentification(), 0);
}

using Udp4PortDeathTest = Udp4Port;

// No row in use: the epoll set cannot be made and the daemon ends.
TEST_F(Udp4PortDeathTest, SocketCountZeroEndsTheProcess) {
  // The statement runs in a child process, and the matcher reads only its stderr. Stdout is
  // therefore redirected there and unbuffered, so the printed line arrives before the exit. An
  // exit status of -1 is seen as 255.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        PTP2_PortItf_T_init();
      },
      ::testing::ExitedWithCode(255),
      "PORTITF: Can't create epol Q \n(.|\n)*Error: Port receiver thread clean up, abort");
}

}  // namespace
