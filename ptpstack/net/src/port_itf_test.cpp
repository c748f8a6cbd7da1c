/*
 * Drives the port interface's send and receive paths from two tables of cases, with a fake event
 * queue and a fake name lookup in place of the running system. The send test goes through the C
 * entry point PTP2_PortItf_T_send, which reaches the port object through a StackBinding, and tells
 * the refusals apart by the text printed. The receive test hands datagrams to deliverDatagram,
 * then checks the text, the time spent on a virtual clock and the event left in the queue. The
 * scoped bindings refer to objects declared before them, so that order has to stay.
 */
#include "ptpnet/port_itf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "ptpnet/testing/fake_event_queue.h"
#include "ptpnet/testing/test_port.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/debug_mask.h"

namespace {

// Interface names and indexes as a test wants them, without asking the system.
class FakeLookup : public ptp2::net::IfaceLookup {
 public:
  std::map<std::string, unsigned> indexes;
  unsigned indexOf(const char* name) override {
    // Uses find so that asking for an unknown name adds no entry. The result 0 stands for "no such
    // interface".
    auto it = indexes.find(name);
    return it != indexes.end() ? it->second : 0;
  }
};

// One call to send; printed is the entire expected output, so an extra line fails the case too.
struct SendCase {
  const char* what;
  bool nullMessage;
  std::uint32_t dataLength;
  std::uint8_t messageType;
  std::uint16_t ifIndex;
  const char* printed;
};

// No slot is open in this program (the port interface is never initialised here), so every
// send ends at one of the refusals; which one shows the order of the checks.
TEST(PortItfSendTest, Refusals) {
  // The lengths 21/22 and 1536/1537 bracket the accepted range from both sides. Index 0 takes the
  // multicast path, where a Sync gets as far as the closed slot, while at index 1 the same type is
  // turned down as an event message.
  const SendCase cases[] = {
      {"no message", true, 44, PTP2_MSG_ANNOUNCE, 1, "PORT_ITF: PTP2_Message * msg == NULL\n"},
      {"21 octets", false, 21, PTP2_MSG_ANNOUNCE, 1, "PORT_ITF: PTP message length out of range \n"},
      {"1537 octets", false, 1537, PTP2_MSG_ANNOUNCE, 1, "PORT_ITF: PTP message length out of range \n"},
      {"22 octets pass the length check", false, 22, PTP2_MSG_ANNOUNCE, 1, "PORTITF: Cannot send data\n"},
      {"1536 octets pass the length check", false, 1536, PTP2_MSG_ANNOUNCE, 1, "PORTITF: Cannot send data\n"},
      {"multicast slot not open", false, 64, PTP2_MSG_ANNOUNCE, 0, "PORT_ITF: Could not send data on port 7\n"},
      {"Sync multicast takes the multicast path", false, 44, PTP2_MSG_SYNC, 0,
       "PORT_ITF: Could not send data on port 7\n"},
      {"Sync", false, 44, PTP2_MSG_SYNC, 1, "PORTITF: Can't send event messages\n"},
      {"Delay_Req", false, 44, PTP2_MSG_DELAY_REQ, 1, "PORTITF: Can't send event messages\n"},
      {"Pdelay_Req", false, 54, PTP2_MSG_PDELAY_REQ, 3, "PORTITF: Can't send event messages\n"},
      {"Pdelay_Resp", false, 54, PTP2_MSG_PDELAY_RESP, 3, "PORTITF: Can't send event messages\n"},
      {"Delay_Resp", false, 54, PTP2_MSG_DELAY_RESP, 1, "PORTITF: Cannot send data\n"},
      {"interface index 18", false, 64, PTP2_MSG_ANNOUNCE, 18, "PORTITF: Cannot get interface name\n"},
      {"interface index 300", false, 64, PTP2_MSG_ANNOUNCE, 300, "PORTITF: Cannot get interface name\n"},
      {"entry not configured", false, 64, PTP2_MSG_ANNOUNCE, 4, "PORTITF: Cannot get interface name\n"},
      {"interface unknown to the system", false, 64, PTP2_MSG_ANNOUNCE, 2, "PORTITF: Cannot get interface index\n"},
  };
  ptp2::testing::FakeEventQueue daemon;
  // Each entry serves certain rows: 1 and 3 have names the lookup knows, 2 is configured but its
  // name "eth2.100" is left out of the lookup, and 4 stays unset for the "entry not configured"
  // row.
  daemon.ifaces[1] = {true, "eth2", {0xFD, 0, 0, 0x13}, 0, 0};
  daemon.ifaces[2] = {true, "eth2.100", {0xFD, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 100, 3};
  daemon.ifaces[3] = {true, "eth3", {0xFD, 0, 0, 0x14}, 0, 0};
  ptp2::ScopedDaemonApi use(daemon);
  FakeLookup lookup;
  lookup.indexes = {{"eth2", 4}, {"eth3", 5}};
  ptp2::net::Udp6Transport transport(ptp2::testing::kTestPortSlots);
  ptp2::net::PortItf port(transport, lookup, ptp2::testing::kTestReceivePacing);
  ptp2::StackBinding bound({.port = &port});

  // Larger than the longest length in the table, 1537, so dataLength stays within real memory in
  // each case.
  std::vector<std::uint8_t> buffer(1600, 0);
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.what);
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    msg.data = buffer.data();
    msg.dataLength = c.dataLength;
    msg.messageType = c.messageType;
    msg.address.networkProtocol = 2;
    msg.address.addressLength = 16;
    ::testing::internal::CaptureStdout();
    // The 7 is the port number that reappears in the "on port 7" texts.
    PTP2_PortItf_T_send(7, c.nullMessage ? nullptr : &msg, c.ifIndex);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
  }
}

struct DeliverCase {
  const char* what;
  int running;
  std::size_t backlog;  // events already waiting in the daemon's queue
  std::uint16_t slot;
  std::size_t length;
  bool posted;
  // Compared only when posted is true, so the refused rows just hold 0.
  std::uint32_t eventType;
  std::int64_t pauseMs;  // card time the receive thread spends before going on
  const char* printed;
};

TEST(PortItfDeliverTest, OneDatagram) {
  // Slot 0 yields the plain frame event and the other accepted slots the unicast one; 17 is
  // accepted and 18 refused. With 1023 events waiting the new one becomes number 1024 and fits;
  // with 1024 waiting it is refused and costs 50 ms. That refusal still prints the "Received
  // frame" line, so the text alone does not prove delivery.
  const DeliverCase cases[] = {
      {"unicast slot", 1, 0, 3, 90, true, PTP2_ENV_EVENT_UNICAST_FRAME, 0,
       "PORTITF: Received frame on interface index 3\n"},
      {"slot 17", 1, 0, 17, 44, true, PTP2_ENV_EVENT_UNICAST_FRAME, 0,
       "PORTITF: Received frame on interface index 17\n"},
      {"multicast slot", 1, 0, 0, 64, true, PTP2_ENV_EVENT_FRAME, 0, "PORTITF: Received frame on interface index 0\n"},
      {"full receive buffer", 1, 0, 1, PTP2_PORT_ITF_RX_BUFFER, true, PTP2_ENV_EVENT_UNICAST_FRAME, 0,
       "PORTITF: Received frame on interface index 1\n"},
      {"empty datagram", 1, 0, 1, 0, true, PTP2_ENV_EVENT_UNICAST_FRAME, 0,
       "PORTITF: Received frame on interface index 1\n"},
      {"1023 waiting: still queued", 1, 1023, 2, 60, true, PTP2_ENV_EVENT_UNICAST_FRAME, 0,
       "PORTITF: Received frame on interface index 2\n"},
      {"1024 waiting: refused, copy released, back-off", 1, 1024, 2, 60, false, 0, 50,
       "PORTITF: Received frame on interface index 2\n"},
      {"environment stopped", 0, 0, 1, 60, false, 0, 0, "PORTITF: Received frame but the port is disabled\n"},
      {"slot outside the table", 1, 0, 18, 60, false, 0, 0, "PORTITF: interface index error\n"},
  };
  ptp2::testing::ScopedDebugMask mask(PTP2_DEBUG_PORT_ITF);
  // With virtual time the 50 ms back-off can be compared exactly.
  plat::VirtualClock clock;
  plat::ScopedClock useClock(clock);
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  const std::uint8_t source[16] = {0xFD, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::memcpy(from.sin6_addr.s6_addr, source, 16);

  ptp2::net::Udp6Transport transport(ptp2::testing::kTestPortSlots);
  ptp2::net::PortItf port(transport, ptp2::testing::kTestReceivePacing);
  for (const DeliverCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh queue for each case keeps the backlog and running flag of one row from affecting the
    // next.
    ptp2::testing::FakeEventQueue daemon;
    daemon.runningFlag = c.running;
    daemon.backlog(c.backlog);
    ptp2::ScopedDaemonApi use(daemon);
    std::vector<std::uint8_t> datagram(c.length);
    for (std::size_t i = 0; i < datagram.size(); ++i) {
      // Gives 1, 8, 15 and so on, wrapping at 256, so a zeroed or slightly shifted copy would not
      // match.
      datagram[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::int64_t before = plat::mono_ms();
    ::testing::internal::CaptureStdout();
    ptp2::net::deliverDatagram(port, datagram, from, c.slot);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(plat::mono_ms() - before, c.pauseMs);
    // A refused datagram must leave the count as it was: 1024 waiting stays 1024, while 1023
    // becomes 1024.
    EXPECT_EQ(daemon.waiting(), c.backlog + (c.posted ? 1 : 0));
    if (!c.posted) {
      continue;
    }
    // The filler events were queued first, so they are taken off before the delivered one can be
    // examined.
    for (std::size_t i = 0; i < c.backlog; ++i) {
      daemon.take();
    }
    auto ev = daemon.take();
    // An ASSERT because the lines below dereference ev; a failure ends the whole test, not just
    // this case.
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->eventType, c.eventType);
    EXPECT_EQ(ev->id, c.slot);
    EXPECT_EQ(ev->message.length, c.length);
    EXPECT_EQ(ev->message.dataLength, c.length);
    EXPECT_EQ(ev->message.data, ev->message.buffer);
    // An empty vector may return a null data pointer, so the pointer and content checks are
    // skipped for length 0.
    if (c.length > 0) {
      EXPECT_NE(ev->message.data, datagram.data());  // a copy of its own
      EXPECT_EQ(0, std::memcmp(ev->message.data, datagram.data(), c.length));
    }
    EXPECT_EQ(ev->message.address.networkProtocol, 2);
    EXPECT_EQ(ev->message.address.addressLength, 16);
    EXPECT_EQ(0, std::memcmp(ev->message.address.address, source, 16));
    // The event has left the queue, so the test releases the message's buffer itself.
    PTP2_Message_free(&ev->message);
  }
}

}  // namespace
