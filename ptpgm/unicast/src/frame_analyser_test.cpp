/*
 * Feeds hand-made PTP frames to the frame analyser and checks whether each is discarded or reaches
 * a handler. A test sets the mode and profile in the fake environment, builds a frame, alters
 * single bytes and runs it through the unicast or multicast path. The outcome holds the analyser's
 * result, the handler call recorded by the environment and the debug output. An empty call means
 * that no handler ran, so the debug text is what tells one reason for a discard from another.
 */
#include "ptpgm/frame_analyser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ptpstack/debug.h"
#include "testing/analyser_fixture.h"
#include "testing/unicast_fixture.h"
#include "unicast_internal.h"

namespace ptpgm::test {
namespace {

using FrameAnalyserTest = AnalyserFixture<UnicastTest>;

TEST_F(FrameAnalyserTest, HeaderChecksDiscardInTheirOrder) {
  // The identity is copied from the port's own data set, so the two own-clock cases below match
  // whatever the fixture uses.
  const Identity own = [this] {
    Identity i{};
    std::memcpy(i.data(), env_.ds.clockIdentity, i.size());
    return i;
  }();
  struct Case {
    const char* name;
    Path path;
    std::uint8_t mode;
    std::function<void(Frame&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"33 bytes", Path::kUnicast, 0, [](Frame& f) { f.bytes.resize(33); }, "frame to short"},
      {"length before version", Path::kUnicast, 0,
       [](Frame& f) {
         // Both the length and the version are made wrong here. Getting the length message shows
         // that the length is checked first.
         f.bytes[3] = 45;
         f.bytes[1] = 1;
       },
       "message_length_ not valid"},
      {"version 1", Path::kUnicast, 0, [](Frame& f) { f.bytes[1] = 1; }, "versionPTP unequal"},
      {"no unicast flag", Path::kUnicast, 0, [](Frame& f) { f.bytes[6] = 0; }, "UNICAST flag not set"},
      {"unicast flag on the multicast path", Path::kMulticast, 1, [](Frame&) {}, "UNICAST flag is set"},
      {"other domain", Path::kUnicast, 0, [](Frame& f) { f.bytes[4] = 5; }, "domainNumber unequal"},
      {"own frame, own port", Path::kUnicast, 0,
       [&own](Frame& f) { std::memcpy(&f.bytes[20], own.data(), own.size()); },
       "message was sent from the same clock and the same port"},
      {"own identity, other port", Path::kMulticast, 1,
       [&own](Frame& f) {
         std::memcpy(&f.bytes[20], own.data(), own.size());
         // On the multicast path the unicast flag has to be cleared, or the frame would be refused
         // for the flag before its identity is compared.
         f.bytes[6] = 0;
         f.bytes[29] = 2;
       },
       "same clock but from a port other than"},
      {"IPv4 sender", Path::kUnicast, 0, [](Frame& f) { f.protocol = 1; }, "wrong network protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.mode = c.mode;
    Frame f(PTP2_MSG_MANAGEMENT);
    c.change(f);
    const Outcome o = analyse(f, c.path);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.call, "");
    // The reason text is what proves that the intended check fired, since all these cases give the
    // same result and no call.
    EXPECT_NE(o.output.find(c.reason), std::string::npos) << o.output;
  }
}

// 34 bytes is the shortest frame accepted; the 33-byte case above is refused.
TEST_F(FrameAnalyserTest, ShortestHeaderAndHybridDelayReqPassTheChecks) {
  env_.mode = 2;
  Frame f(PTP2_MSG_DELAY_REQ, 34);
  f.bytes[6] = 0;  // no unicast flag: accepted on the unicast path in the Hybrid mode
  const Outcome o = analyse(f, Path::kUnicast, 3);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.call, "delayReq unicast if3");
  EXPECT_NE(o.output.find("FRM: Received Unicast delay request message from 2000::9"), std::string::npos);
}

TEST_F(FrameAnalyserTest, FramesGoToTheirHandlerByPathTypeModeAndProfile) {
  struct Case {
    Path path;
    std::uint8_t type;
    std::uint8_t mode;
    std::uint8_t profile;
    const char* call;  // "" discarded
    bool complaint;    // discarded with a debug line
  };
  const Case cases[] = {
      {Path::kUnicast, PTP2_MSG_DELAY_REQ, 2, 0, "delayReq unicast if1", false},
      {Path::kUnicast, PTP2_MSG_DELAY_REQ, 0, 0, "", false},
      {Path::kUnicast, PTP2_MSG_PDELAY_REQ, 2, 0, "", false},
      {Path::kUnicast, 4, 0, 99, "hwSignaling if1", false},
      {Path::kUnicast, 4, 0, 0, "", false},
      {Path::kUnicast, PTP2_MSG_SIGNALING, 0, 0, "signaling if1", false},
      {Path::kUnicast, PTP2_MSG_SIGNALING, 2, 0, "signaling if1", false},
      {Path::kUnicast, PTP2_MSG_SIGNALING, 1, 0, "", false},
      {Path::kUnicast, PTP2_MSG_MANAGEMENT, 0, 0, "management if1", false},
      {Path::kUnicast, PTP2_MSG_SYNC, 0, 0, "", true},
      {Path::kUnicast, PTP2_MSG_ANNOUNCE, 1, 0, "", true},
      {Path::kMulticast, PTP2_MSG_ANNOUNCE, 0, 0, "", false},
      {Path::kMulticast, PTP2_MSG_ANNOUNCE, 1, 0, "announce if0", false},
      {Path::kMulticast, PTP2_MSG_ANNOUNCE, 2, 0, "announce if0", false},
      {Path::kMulticast, PTP2_MSG_MANAGEMENT, 0, 0, "management if1", false},
      {Path::kMulticast, PTP2_MSG_DELAY_REQ, 1, 0, "delayReq multicast if1", false},
      {Path::kMulticast, PTP2_MSG_DELAY_REQ, 2, 0, "", false},
      {Path::kMulticast, PTP2_MSG_SIGNALING, 1, 0, "", true},
  };
  // The own-identity pseudo-node that receives the multicast Announce.
  const PortAddress group = ipv6("ff02::181");
  // Added before the loop, so the multicast Announce in mode 0 is dropped because of the mode and
  // not for lack of this node.
  ASSERT_NE(PTP2_UnicastPort_T_addNode(port_, env_.ds.clockIdentity, &group, 1, 1, 0, 0), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.path == Path::kUnicast) + " type " + std::to_string(c.type) + " mode " +
                 std::to_string(c.mode) + " profile " + std::to_string(c.profile));
    env_.mode = c.mode;
    env_.profileIndex = c.profile;
    Frame f(c.type);
    // Frames are built with the unicast flag set, which the multicast path refuses before it looks
    // at the type.
    if (c.path == Path::kMulticast) {
      f.bytes[6] = 0;
    }
    const Outcome o = analyse(f, c.path);
    EXPECT_EQ(o.call, c.call);
    EXPECT_EQ(o.result, std::string(c.call).empty() ? 0 : 1);
    // Separates the discards that log a line, as for a type the path does not know, from the
    // silent ones caused by mode or profile.
    EXPECT_EQ(o.output.find("discarded") != std::string::npos, c.complaint) << o.output;
  }
}

TEST_F(FrameAnalyserTest, MulticastAnnounceWithoutTheOwnPseudoNodeIsDropped) {
  env_.mode = 1;
  Frame f(PTP2_MSG_ANNOUNCE, 64);
  f.bytes[6] = 0;
  // This node has the multicast group's address but not the port's identity, so the drop shows
  // that the lookup goes by identity and not by address.
  ASSERT_NE(add(1, "ff02::181", 1), nullptr);  // a multicast node of another identity
  const Outcome o = analyse(f, Path::kMulticast, 0);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.call, "");
}

TEST_F(FrameAnalyserTest, ManagementIsAnsweredWhereItCameFrom) {
  Frame multicast(PTP2_MSG_MANAGEMENT);
  multicast.bytes[6] = 0;
  analyse(multicast, Path::kMulticast, 0);
  EXPECT_EQ(detail::addressText(env_.lastMmAddress), "ff02::181");
  // 16 is the size of a binary IPv6 address, so the group is stored as bytes here and not as text.
  EXPECT_EQ(env_.lastMmAddress.addressLength, 16);
  // On the unicast path the sender's address must reach the handler unchanged, whereas the
  // multicast path replaces it with the group.
  analyse(Frame(PTP2_MSG_MANAGEMENT), Path::kUnicast, 1);
  EXPECT_EQ(detail::addressText(env_.lastMmAddress), "2000::9");
}

TEST_F(FrameAnalyserTest, TransportSpecificSetsTheCompatibilityFlagOnlyInModeTwo) {
  Frame f(PTP2_MSG_SIGNALING);
  // Sets transportSpecific to 1 in the upper half of the byte; the messageType in the lower half
  // stays Signaling.
  f.bytes[0] |= 0x10;
  analyse(f, Path::kUnicast);
  EXPECT_EQ(port_->transportCompatFlag, 0);
  port_->transportCompatMode = 2;
  analyse(f, Path::kUnicast);
  EXPECT_EQ(port_->transportCompatFlag, 1);
  // The flag lasts 60 ticks after the frame: it is still set after 59 and the next tick clears it.
  tick(59);
  EXPECT_EQ(port_->transportCompatFlag, 1);
  tick();
  EXPECT_EQ(port_->transportCompatFlag, 0);
}

}  // namespace
}  // namespace ptpgm::test
