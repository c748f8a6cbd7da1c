// The message layer: which Announce messages reach the best master decision, and how a sampled
// Delay_Req registers its sender as a client.
#include "ptpgm/ptp_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptpgm/bmc.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/debug_mask.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "ptpstack/testing/test_clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ptpgm::testing::FakeLink;

// Builds a received message around a heap copy of the frame, sent from fd00:13::42. The buffer
// then belongs to the message, and the handler under test has to release it. The extra byte keeps
// the allocation non-empty even for an empty frame.
PTP2_Message message(const Bytes& b) {
  auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size() + 1));
  std::memcpy(buf, b.data(), b.size());
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 0, 2, 0);
  const std::uint8_t from[16] = {0xFD, 0x00, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  std::memcpy(msg.address.address, from, 16);
  msg.address.addressLength = 16;
  return msg;
}

// An Announce of a grandmaster better than the fake's own clock (priority1 100 < 128).
Bytes announce(std::size_t length = 64) {
  Bytes b(length, 0);
  b[0] = 0x0B;
  b[1] = 0x02;
  b[33] = 0x01;
  // Octets 47 to 52 hold the grandmaster's priority1, clockClass, clockAccuracy, variance (two
  // octets) and priority2. The 63-byte frame gets them too, so its length alone sets it apart from
  // the valid one.
  if (length > 60) {
    b[47] = 100;
    b[48] = 6;
    b[49] = 0x21;
    b[50] = 0x4E;
    b[51] = 0x5D;
    b[52] = 128;
    b[53] = 0x00;
  }
  return b;
}

// Builds a 44-byte Delay_Req with the sender's clock identity at octet 20, the sequence number in
// network order at octet 30 and the interval at octet 33. For example, 0x0110 is stored as 01 10,
// and an interval of -4 as FC.
Bytes delayReq(std::uint16_t sequenceId, std::int8_t interval) {
  Bytes b(44, 0);
  b[0] = 0x01;
  b[1] = 0x02;
  const std::uint8_t id[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0xAB, 0xCD, 0xEF};
  std::memcpy(&b[20], id, 8);
  b[30] = static_cast<std::uint8_t>(sequenceId >> 8);
  b[31] = static_cast<std::uint8_t>(sequenceId);
  b[33] = static_cast<std::uint8_t>(interval);
  return b;
}

// Runs both handlers against a fake link that records the injected command lines and the outcome
// of the master decision. The rx helpers also check that the message buffer was released, so each
// test using them covers ownership as well.
class MessageLayer : public ::testing::Test {
 protected:
  // Declared before its binding, which keeps a pointer to it: members are destroyed in reverse
  // order, so the binding goes first.
  ptp2::ClockItf clockItf{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  void SetUp() override {
    PTP2_Debug_setMask(0);
    // A starting value that the decision replaces, so a test can tell whether an Announce reached
    // it.
    link.ds.pauseState = PTP2_BMC_UNDECIDED;
    // Without an owner, the comparison with the locally leased interval is skipped.
    PTP2_PTPMessages_T_init(&layer, nullptr);
  }

  void rxAnnounce(const Bytes& b) {
    PTP2_Message msg = message(b);
    PTP2_PTPMessages_T_rxAnnounce(link, &layer, &msg);
    EXPECT_EQ(msg.buffer, nullptr);
  }
  void rxDelayReq(const Bytes& b, std::uint16_t ifIndex = 2) {
    PTP2_Message msg = message(b);
    PTP2_PTPMessages_T_rxDelayReq(link, &msg, ifIndex, 0);
    EXPECT_EQ(msg.buffer, nullptr);
  }

  FakeLink link;
  PTP2_PTPMessages_T layer{};
};

TEST_F(MessageLayer, AnnouncesThatNeverReachTheComparison) {
  struct Case {
    const char* what;
    Bytes frame;
    std::uint32_t portState;
  };
  Bytes alternate = announce();
  // Octet 6 is the first flag octet, and its lowest bit marks an alternate master.
  alternate[6] = 0x01;
  const Case cases[] = {
      {"63 bytes", announce(63), ptpgm::kPortMaster},
      {"alternate master", alternate, ptpgm::kPortMaster},
      {"port initializing", announce(), ptpgm::kPortInitializing},
      {"port faulty", announce(), ptpgm::kPortFaulty},
      {"port disabled", announce(), ptpgm::kPortDisabled},
  };
  for (const Case& c : cases) {
    link.state = c.portState;
    rxAnnounce(c.frame);
    EXPECT_EQ(link.ds.pauseState, PTP2_BMC_UNDECIDED) << c.what;
    EXPECT_TRUE(link.lines.empty()) << c.what;
  }
  // The counter-check: the unmodified Announce on a master port does change the state, so the
  // cases above were stopped by their one difference and not by a frame the decision ignores.
  link.state = ptpgm::kPortMaster;
  rxAnnounce(announce());
  EXPECT_EQ(link.ds.pauseState, PTP2_BMC_PASSIVE);
}

// On standby the Announce passes all checks and is logged, but no decision follows: the state
// stays undecided, no line is injected and the receipt timer is not restarted.
TEST_F(MessageLayer, StandbyCardOnlyLogsAnnounces) {
  link.isStandby = true;
  ptp2::testing::ScopedDebugMask mask(PTP2_DEBUG_INFO | PTP2_DEBUG_MESSAGES);
  ::testing::internal::CaptureStdout();
  rxAnnounce(announce());
  std::string out = ::testing::internal::GetCapturedStdout();
  // The sequence number and identity print as zeros because announce() leaves those octets unset.
  EXPECT_NE(out.find("PTP MSG: RX Announce with Seq_ID: 0 from 0 0 0 0 0 0 0 0 on port 1\n"), std::string::npos) << out;
  EXPECT_EQ(link.ds.pauseState, PTP2_BMC_UNDECIDED);
  EXPECT_TRUE(link.lines.empty());
  EXPECT_EQ(link.receiptTimerRestarts, 0);
}

// A null message leaves nothing to release, but with a null layer the message is still owned by
// the handler and must come back without its buffer.
TEST_F(MessageLayer, NullArgumentsAreRefused) {
  PTP2_PTPMessages_T_rxAnnounce(link, &layer, nullptr);
  PTP2_Message msg = message(announce());
  PTP2_PTPMessages_T_rxAnnounce(link, nullptr, &msg);
  EXPECT_EQ(msg.buffer, nullptr);
  PTP2_PTPMessages_T_rxDelayReq(link, nullptr, 1, 0);
  EXPECT_TRUE(link.lines.empty());
}

TEST_F(MessageLayer, SampledDelayReqRegistersItsClient) {
  ptp2::testing::FakeDaemonApi api;
  api.ifaces[2].configured = true;
  api.ifaces[2].vlanId = 200;
  ptp2::ScopedDaemonApi installed(api);
  // Shows up as the last field of each "u" line below.
  PTP2_ClockItf_T_setMcastClientTimeout(600);

  rxDelayReq(delayReq(0x0110, -4));
  EXPECT_EQ(link.lines, (std::vector<std::string>{"s 00:1b:21:ff:fe:ab:cd:ef a fd00:13::42 v 200 y",
                                                  "u 00:1b:21:ff:fe:ab:cd:ef d s -4 600"}));
  link.lines.clear();
  // 0x0210 has the same low byte as 0x0110, so it is sampled too.
  rxDelayReq(delayReq(0x0210, 0), 9);  // an interface without VLAN entry: VLAN 0
  EXPECT_EQ(link.lines, (std::vector<std::string>{"s 00:1b:21:ff:fe:ab:cd:ef a fd00:13::42 v 0 y",
                                                  "u 00:1b:21:ff:fe:ab:cd:ef d s 0 600"}));
}

// Checks the clamping through the injected line: -9 and -128 become -7, 9 becomes 7, the limits -7
// and 7 pass unchanged, and 0x7F gives -6 instead of 7. The 300 is the client timeout in force
// when a test sets none.
TEST_F(MessageLayer, DelayReqIntervalBounds) {
  struct Case {
    std::int8_t asked;
    const char* line;
  };
  const Case cases[] = {
      {0x7F, "u 00:1b:21:ff:fe:ab:cd:ef d s -6 300"}, {-9, "u 00:1b:21:ff:fe:ab:cd:ef d s -7 300"},
      {9, "u 00:1b:21:ff:fe:ab:cd:ef d s 7 300"},     {-7, "u 00:1b:21:ff:fe:ab:cd:ef d s -7 300"},
      {7, "u 00:1b:21:ff:fe:ab:cd:ef d s 7 300"},     {-128, "u 00:1b:21:ff:fe:ab:cd:ef d s -7 300"},
  };
  for (const Case& c : cases) {
    link.lines.clear();
    rxDelayReq(delayReq(0x0010, c.asked));
    ASSERT_EQ(link.lines.size(), 2u);
    EXPECT_EQ(link.lines[1], c.line) << int(c.asked);
  }
}

// A UDP/IPv4 sender's address is its dotted text as the transport stored it (never read past
// the field's 16 bytes); the rest of the registration is as for an IPv6 sender.
TEST_F(MessageLayer, DelayReqFromAnIpv4Sender) {
  // Warnings are enabled so that the refusal of the last case, 0x0111, can be found in the
  // captured output.
  ptp2::testing::ScopedDebugMask mask(PTP2_DEBUG_WARNING | PTP2_DEBUG_MESSAGES);
  struct Case {
    std::uint16_t sequenceId;
    std::int8_t asked;
    const char* address;  // 16 characters: no terminator
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0x0110,
       0x7F,
       "10.1.1.9",
       {"s 00:1b:21:ff:fe:ab:cd:ef a 10.1.1.9 v 0 y", "u 00:1b:21:ff:fe:ab:cd:ef d s -6 300"}},
      {0x0110,
       8,
       "192.168.100.200",
       {"s 00:1b:21:ff:fe:ab:cd:ef a 192.168.100.200 v 0 y", "u 00:1b:21:ff:fe:ab:cd:ef d s 7 300"}},
      {0x0210,
       -9,
       "10.1.1.9XXXXXXXX",
       {"s 00:1b:21:ff:fe:ab:cd:ef a 10.1.1.9XXXXXXXX v 0 y", "u 00:1b:21:ff:fe:ab:cd:ef d s -7 300"}},
      {0x0111, 0, "10.1.1.9", {}},
  };
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    link.lines.clear();
    PTP2_Message msg = message(delayReq(c.sequenceId, c.asked));
    // Clears the IPv6 address set by message(), so a text shorter than the field is followed by
    // zeros and ends there.
    msg.address = PortAddress{};
    msg.address.networkProtocol = 1;
    msg.address.addressLength = static_cast<std::uint16_t>(std::strlen(c.address));
    // Copies no terminator. The 16-character case fills the whole field, so its expected line
    // shows that reading stops at the field's end.
    std::memcpy(msg.address.address, c.address, std::min<std::size_t>(16, std::strlen(c.address)));
    PTP2_PTPMessages_T_rxDelayReq(link, &msg, 1, 1);
    EXPECT_EQ(msg.buffer, nullptr);
    EXPECT_EQ(link.lines, c.lines) << c.address;
  }
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PTP MSG: Received delay request discarded: Seq Id does not match\n"), std::string::npos) << out;
}

// Each case breaks one condition of an otherwise accepted request: the sampled sequence number,
// the reported master state (6), or the minimum length, missed by one byte. No command line may be
// injected, and the helper checks that the message was still released.
TEST_F(MessageLayer, DelayReqRefusals) {
  struct Case {
    const char* what;
    Bytes frame;
    int reportedState;
  };
  Bytes shortFrame = delayReq(0x0110, 0);
  shortFrame.resize(43);
  const Case cases[] = {
      {"not sampled", delayReq(0x0111, 0), 6},
      {"port passive", delayReq(0x0110, 0), 7},
      {"43 bytes", shortFrame, 6},
  };
  for (const Case& c : cases) {
    // The handler tests the reported port state, not the link's own state that the Announce cases
    // set.
    link.reported = c.reportedState;
    rxDelayReq(c.frame);
    EXPECT_TRUE(link.lines.empty()) << c.what;
  }
}

}  // namespace
