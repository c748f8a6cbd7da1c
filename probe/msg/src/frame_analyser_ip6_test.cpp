// What the IPv6 probe's frame analyser does whatever the profile byte holds: only frames with the
// unicastFlag pass, the Announce silence is 2 s, and the PTPv1 detection looks at UDP/IPv6
// frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_fixture.h"
#include "platform/clock.h"

namespace probe::testing {
namespace {

constexpr std::uint16_t kUdpIpv6 = 2;

class Ip6Analyser : public MsgFixture {
 protected:
  void setProfileByte(std::uint8_t profile) {
    fake.clock.profile = profile;
    messaging.portInit(port());
  }
  std::string analyse(const Bytes& b, int expectResult) {
    PTP2_Debug_setMask(PTP2_DEBUG_WARNING | PTP2_DEBUG_FRAME_ANALYSER);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(receive(b, kUdpIpv6), expectResult);
    std::string out = ::testing::internal::GetCapturedStdout();
    PTP2_Debug_setMask(0);
    return out;
  }
};

Frame frame(std::uint8_t type, std::uint8_t flags0) {
  Frame f;
  f.type = type;
  f.length = type == 11 ? 64 : 44;
  f.flags0 = flags0;
  return f;
}

TEST_F(Ip6Analyser, OnlyUnicastFramesPassInEveryProfile) {
  struct Case {
    const char* what;
    std::uint8_t profileByte;
    Frame frame;
    int result;
    const char* trace;  // "" when the frame passed
  };
  const Case cases[] = {
      {"Announce without the flag", 0, frame(11, 0x00), 0, "FRM: Received Frame discarded: Unicast flag not set"},
      {"Announce without the flag, multicast profile byte", 1, frame(11, 0x00), 0,
       "FRM: Received Frame discarded: Unicast flag not set"},
      {"Sync without the flag, multicast profile byte", 1, frame(0, 0x02), 0,
       "FRM: Received Frame discarded: Unicast flag not set"},
      {"Sync with the flag", 0, frame(0, 0x04), 1, ""},
      {"Sync with the flag, multicast profile byte", 1, frame(0, 0x06), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setProfileByte(c.profileByte);
    const std::string out = analyse(frameBytes(c.frame), c.result);
    if (c.trace[0] != '\0') {
      EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("discarded"), std::string::npos) << out;
    }
  }
  // A frame of the IPv4 transport is another protocol's.
  setProfileByte(0);
  EXPECT_EQ(receive(frameBytes(frame(0, 0x04)), 1), 0);
}

// No Announce for 3 s clears the timestamp lists, in either profile byte.
TEST_F(Ip6Analyser, TwoSecondsOfAnnounceSilence) {
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped(clock);
  for (std::uint8_t profile : {0, 1}) {
    SCOPED_TRACE(profile);
    setProfileByte(profile);
    const Bytes management = frameBytes(frame(13, 0x04));
    clock.advance_ms(60 * 1000);
    receive(management, kUdpIpv6);
    const int clearings = fake.stack.timestampInits;
    clock.advance_ms(2000);
    receive(management, kUdpIpv6);
    EXPECT_EQ(fake.stack.timestampInits, clearings);
    clock.advance_ms(1000);
    receive(management, kUdpIpv6);
    EXPECT_EQ(fake.stack.timestampInits, clearings + 1);
  }
}

// The PTPv1 hardware detection (automatic setting) reacts to a transportSpecific nibble of a
// UDP/IPv6 frame.
TEST_F(Ip6Analyser, Ptpv1DetectionOnUdpIpv6Frames) {
  setProfileByte(0);
  port().v1HwCompatMode = 2;
  port().v1HwCompatDetected = 0;
  Frame f = frame(0, 0x04);
  f.transportSpecific = 1;
  receive(frameBytes(f), kUdpIpv6);
  EXPECT_EQ(port().v1HwCompatDetected, 1);
}

}  // namespace
}  // namespace probe::testing
