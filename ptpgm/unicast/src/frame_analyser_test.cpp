#include "ptpgm/frame_analyser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ptpstack/debug.h"
#include "testing/unicast_fixture.h"
#include "unicast_internal.h"

namespace ptpgm::test {
namespace {

enum class Path { kUnicast, kMulticast };

// A PTP frame as a client sends it: version 2, domain 0, unicast flag, the client's identity.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint16_t protocol = 2;

  explicit Frame(std::uint8_t type, std::size_t length = 44) : bytes(length, 0) {
    if (length < 34) {
      return;
    }
    bytes[0] = type;
    bytes[1] = 2;
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    bytes[6] = 0x04;
    const Identity id = identity(9);
    std::memcpy(&bytes[20], id.data(), id.size());
    bytes[29] = 1;
  }
  // A received message owning a heap copy of exactly the frame's bytes.
  PTP2_Message message() const {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    PTP2_Message msg{};
    PTP2_Message_set(&msg, buffer, static_cast<std::uint32_t>(bytes.size()), bytes[0] & 0x0F, protocol, 0);
    msg.address.addressLength = 16;
    msg.address.address[0] = 0x20;
    msg.address.address[15] = 0x09;
    return msg;
  }
};

class FrameAnalyserTest : public UnicastTest {
 protected:
  void SetUp() override {
    UnicastTest::SetUp();
    savedMask_ = PTP2_Debug_getMask();
    PTP2_Debug_setMask(PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER);
  }
  void TearDown() override {
    PTP2_Debug_setMask(savedMask_);
    UnicastTest::TearDown();
  }

  // Hands the frame to one path; the analyser's result, its debug output and the hand-off.
  struct Outcome {
    int result;
    std::string output;
    std::string call;
  };
  Outcome analyse(const Frame& f, Path path, std::uint16_t ifIndex = 1) {
    env_.calls.clear();
    PTP2_Message msg = f.message();
    ::testing::internal::CaptureStdout();
    const int result = path == Path::kUnicast ? PTP2_UnicastPort_T_receiveUnicast(port_, &msg, ifIndex)
                                              : PTP2_UnicastPort_T_receiveMulticast(port_, &msg, ifIndex);
    std::fflush(stdout);
    Outcome o{result, ::testing::internal::GetCapturedStdout(), env_.calls.empty() ? "" : env_.calls.front()};
    EXPECT_EQ(msg.buffer, nullptr) << "every path frees the message or hands it on";
    return o;
  }

  std::uint32_t savedMask_ = 0;
};

TEST_F(FrameAnalyserTest, HeaderChecksDiscardInTheirOrder) {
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
    EXPECT_NE(o.output.find(c.reason), std::string::npos) << o.output;
  }
}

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
  ASSERT_NE(PTP2_UnicastPort_T_addNode(port_, env_.ds.clockIdentity, &group, 1, 1, 0, 0), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.path == Path::kUnicast) + " type " + std::to_string(c.type) + " mode " +
                 std::to_string(c.mode) + " profile " + std::to_string(c.profile));
    env_.mode = c.mode;
    env_.profileIndex = c.profile;
    Frame f(c.type);
    if (c.path == Path::kMulticast) {
      f.bytes[6] = 0;
    }
    const Outcome o = analyse(f, c.path);
    EXPECT_EQ(o.call, c.call);
    EXPECT_EQ(o.result, std::string(c.call).empty() ? 0 : 1);
    EXPECT_EQ(o.output.find("discarded") != std::string::npos, c.complaint) << o.output;
  }
}

TEST_F(FrameAnalyserTest, MulticastAnnounceWithoutTheOwnPseudoNodeIsDropped) {
  env_.mode = 1;
  Frame f(PTP2_MSG_ANNOUNCE, 64);
  f.bytes[6] = 0;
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
  EXPECT_EQ(env_.lastMmAddress.addressLength, 16);
  analyse(Frame(PTP2_MSG_MANAGEMENT), Path::kUnicast, 1);
  EXPECT_EQ(detail::addressText(env_.lastMmAddress), "2000::9");
}

TEST_F(FrameAnalyserTest, TransportSpecificSetsTheCompatibilityFlagOnlyInModeTwo) {
  Frame f(PTP2_MSG_SIGNALING);
  f.bytes[0] |= 0x10;
  analyse(f, Path::kUnicast);
  EXPECT_EQ(port_->transportCompatFlag, 0);
  port_->transportCompatMode = 2;
  analyse(f, Path::kUnicast);
  EXPECT_EQ(port_->transportCompatFlag, 1);
  tick(59);
  EXPECT_EQ(port_->transportCompatFlag, 1);
  tick();
  EXPECT_EQ(port_->transportCompatFlag, 0);
}

}  // namespace
}  // namespace ptpgm::test
