// What the IPv4 probe's frame analyser does by mode: the unicastFlag a frame must carry, and the
// Announce silence after which the timestamp lists are emptied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_fixture.h"
#include "platform/clock.h"

namespace probe::testing {
namespace {

struct SilenceStep {
  std::int64_t advanceSeconds;
  bool isAnnounce;
  int clearings;  // so far
};

class IpAnalyser : public MsgFixture {
 protected:
  // The clock interface's profile byte holds the multicast-mode flag.
  void setMode(bool multicast) { fake.clock.profile = multicast ? 1 : 0; }

  std::string analyse(const Bytes& b, int expectResult) {
    PTP2_Debug_setMask(PTP2_DEBUG_WARNING | PTP2_DEBUG_FRAME_ANALYSER);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(receive(b), expectResult);
    std::string out = ::testing::internal::GetCapturedStdout();
    PTP2_Debug_setMask(0);
    return out;
  }

  // Frames with these flags, each after its step's advance of the card's clock (management
  // messages, or Announce); the timestamp lists' clearings after each.
  void runSilence(std::uint8_t flags0, const std::vector<SilenceStep>& steps);
};

Frame frame(std::uint8_t type, std::uint8_t flags0) {
  Frame f;
  f.type = type;
  f.length = type == 11 ? 64 : 44;
  f.flags0 = flags0;
  return f;
}

TEST_F(IpAnalyser, UnicastFlagMustMatchTheMode) {
  struct Case {
    const char* what;
    bool multicast;
    Frame frame;
    int result;
    const char* trace;  // "" when the frame passed
  };
  const Case cases[] = {
      {"unicast mode, Announce without the flag", false, frame(11, 0x00), 0,
       "FRM: Received Frame discarded: Unicast flag not set"},
      {"unicast mode, Sync with the flag", false, frame(0, 0x04), 1, ""},
      {"unicast mode, two-step Sync with the flag", false, frame(0, 0x06), 1, ""},
      {"multicast mode, Sync with the flag", true, frame(0, 0x04), 0,
       "FRM: Received Frame discarded: Unicast flag is set"},
      {"multicast mode, Sync without it", true, frame(0, 0x02), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setMode(c.multicast);
    const std::string out = analyse(frameBytes(c.frame), c.result);
    if (c.trace[0] != '\0') {
      EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("discarded"), std::string::npos) << out;
    }
  }
}

void IpAnalyser::runSilence(std::uint8_t flags0, const std::vector<SilenceStep>& steps) {
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped(clock);
  int i = 0;
  for (const SilenceStep& s : steps) {
    SCOPED_TRACE(i++);
    clock.advance_ms(s.advanceSeconds * 1000);
    receive(frameBytes(frame(s.isAnnounce ? 11 : 13, flags0)));
    EXPECT_EQ(fake.stack.timestampInits, s.clearings);
  }
}

// Unicast mode: no Announce for 3 s clears the lists once, and the next check counts from the
// clearing; an Announce starts the silence again.
TEST_F(IpAnalyser, TwoSecondsOfAnnounceSilenceInUnicastMode) {
  setMode(false);
  runSilence(0x04, {{0, false, 1},
                    {2, false, 1},
                    {1, false, 2},
                    {2, false, 2},
                    {1, false, 3},
                    {0, true, 3},
                    {2, false, 3},
                    {1, false, 4}});
}

// Multicast mode: 9 s without an Announce are tolerated, the 10th clears.
TEST_F(IpAnalyser, NineSecondsOfAnnounceSilenceInMulticastMode) {
  setMode(true);
  runSilence(0x00, {{0, false, 1}, {9, false, 1}, {1, false, 2}, {0, true, 2}, {9, false, 2}, {1, false, 3}});
}

}  // namespace
}  // namespace probe::testing
