// What the IPv4 probe's frame analyser and handlers do by mode: the unicastFlag a frame must carry,
// the Announce silence after which the timestamp lists are emptied, and the per-packet lines
// without the per-second measurement's samples.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msg_fixture.h"
#include "platform/clock.h"
#include "probe/console.h"

namespace probe::testing {
namespace {

struct SilenceStep {
  std::int64_t advanceSeconds;
  bool isAnnounce;
  int clearings;  // so far
};

class IpAnalyser : public MsgFixture {
 protected:
  // The clock interface's profile byte holds the multicast-mode flag; the daemon sets it before the
  // engine starts, so the port's analyser is set up again in that mode.
  void setMode(bool multicast) {
    fake.clock.profile = multicast ? 1 : 0;
    messaging.portInit(port());
  }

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

// The timeout is the build's for the mode the analyser was set up in.
TEST_F(IpAnalyser, AnnounceTimeoutFixedAtSetUp) {
  const struct {
    const char* what;
    bool multicastAtSetUp;
    bool multicastLater;
    std::int64_t tolerated;  // seconds of silence without a clearing
  } cases[] = {
      {"unicast mode", false, false, 2},
      {"multicast mode", true, true, 9},
      {"set up in unicast mode", false, true, 2},
      {"set up in multicast mode", true, false, 9},
  };
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setMode(c.multicastAtSetUp);
    fake.clock.profile = c.multicastLater ? 1 : 0;
    // Management messages pass the unicastFlag test of either mode and leave the Announce time.
    const Bytes management = frameBytes(frame(13, c.multicastLater ? 0x00 : 0x04));
    clock.advance_ms(60 * 1000);
    receive(management);  // after a minute of silence: clears
    const int clearings = fake.stack.timestampInits;
    clock.advance_ms(c.tolerated * 1000);
    receive(management);
    EXPECT_EQ(fake.stack.timestampInits, clearings);
    clock.advance_ms(1000);
    receive(management);
    EXPECT_EQ(fake.stack.timestampInits, clearings + 1);
  }
}

// Without the per-second measurement, every path that empties the timestamp lists leaves the
// measurement alone: there are no sample lists to empty.
TEST_F(IpAnalyser, ClearingsKeepNoSampleLists) {
  follow();
  Frame announce = frame(11, 0x04);
  const struct {
    const char* what;
    std::function<void()> clear;
  } cases[] = {
      // The parent's Announce, so that another master's later is a switch.
      {"first frame", [&] { receive(frameBytes(announce)); }},
      {"grandmaster MAC change",
       [&] {
         gm().requested[kGmDelayResp] = 1;
         fake.net.mac[5] ^= 0x01;
         PTP2_Port_T_refreshGrandmasterMac(&port());
       }},
      {"console request", [&] { executeCommandLine(*api, "u s r -3 300", 12); }},
      {"console cancel", [&] { executeCommandLine(*api, "u s c", 5); }},
      {"grandmaster switch",
       [&] {
         gm().clientRamOffset = 0x100;
         announce.source = kOtherMaster;
         receive(frameBytes(announce));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int clearings = fake.stack.timestampInits;
    c.clear();
    (void)PTP2_Api_processEvents(api.get());
    EXPECT_EQ(fake.stack.timestampInits, clearings + 1);
    EXPECT_EQ(fake.measurement.resets, 0);
  }
}

// The per-packet lines of both modes: "f," for each one-step Sync and each Follow_Up matched to
// its Sync, "b," for each Delay_Resp whose Delay_Req left the engine; the correction as sign and
// whole nanoseconds of its magnitude; no samples.
TEST_F(IpAnalyser, PerPacketLinesInBothModes) {
  const auto sync = [](std::uint16_t s, std::uint8_t flags0, std::int64_t correction = 0) {
    Frame f = frame(0, flags0);
    f.sequenceId = s;
    f.correction = correction;
    f.seconds = 2000;
    f.nanoseconds = 500;
    return f;
  };
  const auto followUp = [&](std::uint16_t s, std::uint8_t flags0) {
    Frame f = sync(s, flags0, 0x10000);
    f.type = 8;
    f.nanoseconds = 700;
    return f;
  };
  const auto delayResp = [&](std::uint16_t s, std::uint8_t flags0, std::int64_t correction = 0x28000) {
    Frame f = frame(9, flags0);
    f.length = 54;
    f.sequenceId = s;
    f.correction = correction;
    f.logInterval = port().portDS.logMinDelayReqInterval;
    f.seconds = 3000;
    f.nanoseconds = 900;
    return f;
  };
  const struct {
    const char* what;
    bool multicast;
    std::vector<Frame> frames;  // the last one gives the line
    const char* line;           // "" for none
  } cases[] = {
      {"unicast Sync",
       false,
       {sync(1, 0x04)},
       "f,00001,0000002000,000000500,0000002000,000002500,+0000000000,0001020304050607\n"},
      {"correction -1.5 ns",
       false,
       {sync(2, 0x04, static_cast<std::int64_t>(0xFFFFFFFFFFFE8000ull))},
       "f,00002,0000002000,000000500,0000002000,000002500,-0000000001,0001020304050607\n"},
      {"correction +2.5 ns",
       false,
       {sync(3, 0x04, 0x28000)},
       "f,00003,0000002000,000000500,0000002000,000002500,+0000000002,0001020304050607\n"},
      {"correction below 1 ns",
       false,
       {sync(4, 0x04, -0x8000)},
       "f,00004,0000002000,000000500,0000002000,000002500,-0000000000,0001020304050607\n"},
      {"unicast two-step Sync and its Follow_Up",
       false,
       {sync(5, 0x06), followUp(5, 0x04)},
       "f,00005,0000002000,000000700,0000002000,000002500,+0000000001,0001020304050607\n"},
      {"unicast Delay_Resp",
       false,
       {delayResp(6, 0x04)},
       "b,00006,0000003000,000000900,0000003000,000000400,+0000000002,0001020304050607\n"},
      {"Delay_Resp -1.5 ns",
       false,
       {delayResp(7, 0x04, static_cast<std::int64_t>(0xFFFFFFFFFFFE8000ull))},
       "b,00007,0000003000,000000900,0000003000,000000400,-0000000001,0001020304050607\n"},
      {"multicast Sync",
       true,
       {sync(8, 0x00)},
       "f,00008,0000002000,000000500,0000002000,000002500,+0000000000,0001020304050607\n"},
      {"multicast two-step Sync and its Follow_Up",
       true,
       {sync(9, 0x02), followUp(9, 0x00)},
       "f,00009,0000002000,000000700,0000002000,000002500,+0000000001,0001020304050607\n"},
      {"multicast Delay_Resp",
       true,
       {delayResp(10, 0x00)},
       "b,00010,0000003000,000000900,0000003000,000000400,+0000000002,0001020304050607\n"},
      {"multicast Delay_Resp with the unicastFlag", true, {delayResp(11, 0x04)}, ""},
      {"unicast Delay_Resp without it", false, {delayResp(12, 0x00)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setMode(c.multicast);
    follow();
    for (const Frame& f : c.frames) {
      if (f.type == 0) {
        storeRx(f.sequenceId, 2000, 2500);
      } else if (f.type == 9) {
        fake.engine.txTimes.push_back({f.sequenceId, 3000, 400});
      }
      fake.report.lines.clear();
      receive(frameBytes(f));
    }
    if (c.line[0] != '\0') {
      EXPECT_EQ(fake.report.lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(fake.report.lines.empty());
    }
    fake.engine.txTimes.clear();
    fake.stack.times.clear();
  }
  EXPECT_TRUE(fake.measurement.syncSamples.empty());
  EXPECT_TRUE(fake.measurement.delaySamples.empty());
}

}  // namespace
}  // namespace probe::testing
