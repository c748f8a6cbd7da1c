// The unicast port of the IPv4 grandmaster: client addresses are dotted texts, compared by the
// address they read as; the frame analyser's checks and hand-offs for UDP/IPv4 senders, with
// multicast management answered to 224.0.1.129; the node dataset printed with the text as stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/stepping_clock.h"
#include "ptpgm/frame_analyser.h"
#include "ptpstack/debug.h"
#include "testing/analyser_fixture.h"
#include "testing/unicast_fixture.h"
#include "unicast_internal.h"

namespace ptpgm::test {
namespace {

// The expected texts, lengths and protocol numbers below hold for an IPv4 build alone, so any
// other build stops here.
static_assert(BuildTraits::kIpVersion == 4);

// A 16-byte address field without a terminator.
PortAddress unterminated(const char* sixteen) {
  // The text must supply at least 16 characters, because the copy fills the whole field and leaves
  // no room for a terminating zero.
  PortAddress a = ipv4Text("");
  std::memcpy(a.address, sixteen, sizeof a.address);
  a.addressLength = 16;
  return a;
}

TEST(Ipv4PortAddress, EqualByTheAddressTheTextsReadAs) {
  const struct {
    PortAddress a, b;
    int equal;
  } cases[] = {
      {ipv4Text("10.1.1.1"), ipv4Text("10.1.1.1"), 1},
      {ipv4Text("10.1.1.1"), ipv4Text("10.1.1.01"), 1},
      {ipv4Text("10.1.1.1"), ipv4Text("10.1.1.2"), 0},
      {ipv4Text("192.168.1.10"), ipv4Text("192.168.1.100"), 0},
      // Texts that are no address equal nothing, not even themselves.
      {ipv4Text("10.1.1.1"), ipv4Text("10.1.1.x"), 0},
      {ipv4Text("host"), ipv4Text("host"), 0},
      {unterminated("10.1.1.1XXXXXXXX"), ipv4Text("10.1.1.1"), 0},
  };
  // Both orders are checked, since equality must not depend on which side holds the odd spelling
  // or the unreadable text.
  for (const auto& c : cases) {
    const std::string what = portAddressStoredText(c.a) + " ~ " + portAddressStoredText(c.b);
    EXPECT_EQ(portAddressEqual(c.a, c.b), c.equal) << what;
    EXPECT_EQ(portAddressEqual(c.b, c.a), c.equal) << what;
  }
}

TEST(Ipv4PortAddress, BuiltFromAnAddressAsItsText) {
  const PortAddress group = makePortAddress(BuildTraits::kMulticastGroup);
  EXPECT_EQ(group.networkProtocol, 1);
  EXPECT_EQ(group.addressLength, 11);
  EXPECT_EQ(portAddressText(group), "224.0.1.129");
  EXPECT_TRUE(detail::isPtpMulticastAddress(ipv4Text("224.0.1.129")));
  EXPECT_FALSE(detail::isPtpMulticastAddress(ipv4Text("224.0.1.130")));
}

class Ipv4UnicastTest : public UnicastTest {
 protected:
  // Adds a static node on interface 1 with noLookup set, so no MAC address has to resolve and the
  // node is counted as local.
  PTP2_UnicastNode_T* add4(std::uint8_t last, const char* text) {
    const Identity id = identity(last);
    const PortAddress a = ipv4Text(text);
    return PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 1, 1, 0, 1);
  }
  PTP2_UnicastNode_T* byAddress(const char* text) {
    const PortAddress a = ipv4Text(text);
    return PTP2_UnicastPort_T_findNodeByAddress(port_, &a);
  }
};

TEST_F(Ipv4UnicastTest, NodesAreFoundAndKeptByTheirAddressesValue) {
  PTP2_UnicastNode_T* one = add4(1, "10.1.1.1");
  PTP2_UnicastNode_T* two = add4(2, "10.1.1.2");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(byAddress("10.1.1.01"), one);
  EXPECT_EQ(byAddress("10.1.1.2"), two);
  EXPECT_EQ(byAddress("10.1.1.3"), nullptr);
  EXPECT_EQ(byAddress("10.1.1.x"), nullptr);
  // The same identity at the same address (another spelling) is the known node; at another
  // address the node is replaced.
  EXPECT_EQ(add4(1, "10.1.1.001"), one);
  // The old node is freed before the new one is allocated, so its memory may be reused. The test
  // therefore checks look-ups and the stored text rather than comparing the new pointer with the
  // old one.
  PTP2_UnicastNode_T* moved = add4(1, "10.1.1.9");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(find(1), moved);
  EXPECT_EQ(portAddressText(moved->record.portAddress), "10.1.1.9");
  EXPECT_EQ(byAddress("10.1.1.1"), nullptr);
}

// The hybrid mark comes from comparing the client's address with the clock's own, so a client at
// another address must stay unmarked.
TEST_F(Ipv4UnicastTest, OwnAddressMakesTheHybridPseudoNode) {
  PTP2_UnicastNode_T* own = add4(1, kOwnIpv4Address);
  PTP2_UnicastNode_T* other = add4(2, "192.0.2.2");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(own->record.hybrid, 1);
  EXPECT_EQ(other->record.hybrid, 0);
}

TEST_F(Ipv4UnicastTest, DatasetPrintsTheAddressAsStored) {
  PTP2_UnicastNode_T* node = add4(1, "10.1.1.100");
  ASSERT_NE(node, nullptr);
  node->record.portAddress.addressLength = 9;
  node->record.clientRamAddr = 0x40;
  ::testing::internal::CaptureStdout();
  PTP2_UnicastNode_T_print(node);
  // Flushes what stdio still buffers, so that the whole print is in the captured text.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n IP address: 10.1.1.10 \n Network: Local\n"), std::string::npos) << out;
  // The scheduler line must follow the client address directly, so this build prints no Extended
  // field between them.
  EXPECT_NE(out.find("\n Client Address: 00000040\n Announce Scheduler Address"), std::string::npos) << out;
  EXPECT_NE(out.find(" Hybrid: FALSE\n Operation: "), std::string::npos) << "no reflector line: " << out;
}

// Interval -3 means 2^-3 s between messages, or 8 a second, so a two-second burst is about 16
// Announces. Afterwards the node must be back at interval 1, one message every 2 s.
TEST_F(Ipv4UnicastTest, ResumeInMulticastModeBurstsAnnounceForTwoSeconds) {
  kit::SteppingClock clock;
  // The resume sleeps through the platform clock, so the stepping clock has to be in place before
  // it runs.
  plat::ScopedClock scoped(clock);
  env_.mode = 1;
  PTP2_UnicastNode_T* node = add4(1, "224.0.1.129");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->record.multicast, 1);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, 1, PTP2_PERMANENT_LEASE);
  PTP2_UnicastNode_T_pause(node);
  std::vector<std::int8_t> programmedAt;
  // Records the interval in force at the moment of each sleep. The single entry expected below
  // proves one sleep, taken while the burst interval was programmed.
  clock.on_sleep([&](std::int64_t) { programmedAt.push_back(node->record.logInterval[PTP2_SLOT_ANNOUNCE]); });
  PTP2_UnicastNode_T_resume(node);
  EXPECT_EQ(clock.slept_ms(), 2000);
  EXPECT_EQ(programmedAt, std::vector<std::int8_t>{-3});
  EXPECT_EQ(node->record.logInterval[PTP2_SLOT_ANNOUNCE], 1);
  EXPECT_EQ(node->record.paused, 0);
}

// A frame from the UDP/IPv4 client 10.1.1.9.
struct Frame4 : Frame {
  // The default of 44 bytes is above the 34-byte minimum that the analyser asks for, so a test
  // shortens the frame only when length is its subject.
  explicit Frame4(std::uint8_t type, std::size_t length = 44) : Frame(type, length) {
    protocol = 1;
    sender = ipv4Text("10.1.1.9");
  }
};

using Ipv4FrameAnalyserTest = AnalyserFixture<Ipv4UnicastTest>;

TEST_F(Ipv4FrameAnalyserTest, FramesByPathModeAndProfile) {
  // One row is one frame under one setting. Mode 0 is Unicast, 1 Multicast and 2 Hybrid, as the
  // case names show.
  struct Case {
    const char* name;
    Path path;
    std::uint8_t type;
    std::uint8_t mode;
    std::uint8_t profile;
    std::function<void(Frame&)> change;
    const char* call;    // "" dropped
    const char* reason;  // the drop's line ("" silent, nullptr not looked at)
  };
  auto same = [](Frame&) {};
  // Byte 6 is the first flag octet of the PTP header, which holds the unicast flag. Clearing it
  // makes the frame look like one sent to the group.
  auto noUnicastFlag = [](Frame& f) { f.bytes[6] = 0; };
  // The rows come in contrasting pairs where they can: 34 bytes pass and 33 do not, and a missing
  // unicast flag drops Signaling in Unicast mode but not a Delay_Req in Hybrid mode. Type 4 is
  // handed on under profile 99 and dropped silently under profile 3.
  const Case cases[] = {
      {"34 bytes", Path::kUnicast, PTP2_MSG_MANAGEMENT, 0, 0, [](Frame& f) { f = Frame4(PTP2_MSG_MANAGEMENT, 34); },
       "management if1", nullptr},
      {"33 bytes", Path::kUnicast, PTP2_MSG_MANAGEMENT, 0, 0, [](Frame& f) { f.bytes.resize(33); }, "",
       "frame to short"},
      {"no unicast flag, Unicast", Path::kUnicast, PTP2_MSG_SIGNALING, 0, 0, noUnicastFlag, "", "UNICAST flag not set"},
      {"no unicast flag, Hybrid Delay_Req", Path::kUnicast, PTP2_MSG_DELAY_REQ, 2, 0, noUnicastFlag,
       "delayReq unicast if1", nullptr},
      {"unicast flag on the multicast path, Multicast", Path::kMulticast, PTP2_MSG_DELAY_REQ, 1, 0, same, "",
       "UNICAST flag is set"},
      {"IPv6 sender", Path::kUnicast, PTP2_MSG_MANAGEMENT, 0, 0, [](Frame& f) { f.protocol = 2; }, "",
       "wrong network protocol"},
      {"Delay_Req, Unicast", Path::kUnicast, PTP2_MSG_DELAY_REQ, 0, 0, same, "", ""},
      {"engine Signaling, profile 99", Path::kUnicast, 4, 0, 99, same, "hwSignaling if1", nullptr},
      {"engine Signaling, profile 3", Path::kUnicast, 4, 0, 3, same, "", ""},
      {"Signaling, Unicast", Path::kUnicast, PTP2_MSG_SIGNALING, 0, 0, same, "signaling if1", nullptr},
      {"Signaling, Hybrid", Path::kUnicast, PTP2_MSG_SIGNALING, 2, 0, same, "signaling if1", nullptr},
      {"Signaling, Multicast", Path::kUnicast, PTP2_MSG_SIGNALING, 1, 0, same, "", ""},
      {"multicast Delay_Req, Multicast", Path::kMulticast, PTP2_MSG_DELAY_REQ, 1, 0, noUnicastFlag,
       "delayReq multicast if1", nullptr},
      {"multicast Delay_Req, Hybrid", Path::kMulticast, PTP2_MSG_DELAY_REQ, 2, 0, noUnicastFlag, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.mode = c.mode;
    env_.profileIndex = c.profile;
    // The frame is built anew for every row, so a change made by one case cannot leak into the
    // next.
    Frame4 f(c.type);
    c.change(f);
    const Outcome o = analyse(f, c.path);
    EXPECT_EQ(o.call, c.call);
    // The analyser returns 1 for a frame it handed on and 0 for one it dropped, so the result must
    // agree with the recorded call.
    EXPECT_EQ(o.result, std::string(c.call).empty() ? 0 : 1);
    if (c.reason != nullptr && c.reason[0] != '\0') {
      EXPECT_NE(o.output.find(c.reason), std::string::npos) << o.output;
    } else if (c.reason != nullptr) {
      // A silent drop must leave no "discarded" line in the output.
      EXPECT_EQ(o.output.find("discarded"), std::string::npos) << o.output;
    }
  }
}

TEST_F(Ipv4FrameAnalyserTest, ManagementIsAnsweredWhereItCameFrom) {
  Frame4 multicast(PTP2_MSG_MANAGEMENT);
  // The multicast path refuses a frame whose unicast flag is set, so the flag has to go before the
  // frame can reach management.
  multicast.bytes[6] = 0;
  EXPECT_EQ(analyse(multicast, Path::kMulticast).call, "management if1");
  EXPECT_EQ(env_.lastMmAddress.networkProtocol, 1);
  EXPECT_EQ(env_.lastMmAddress.addressLength, 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(env_.lastMmAddress.address)), "224.0.1.129");
  EXPECT_EQ(analyse(Frame4(PTP2_MSG_MANAGEMENT), Path::kUnicast).call, "management if1");
  EXPECT_EQ(portAddressText(env_.lastMmAddress), "10.1.1.9");
}

TEST_F(Ipv4FrameAnalyserTest, HybridDelayReqIsLoggedWithTheSendersText) {
  env_.mode = 2;
  const Outcome o = analyse(Frame4(PTP2_MSG_DELAY_REQ), Path::kUnicast);
  // The newline is part of the match, so nothing may follow the sender's text in the log line.
  EXPECT_NE(o.output.find("FRM: Received Unicast delay request message from 10.1.1.9\n"), std::string::npos)
      << o.output;
}

}  // namespace
}  // namespace ptpgm::test
