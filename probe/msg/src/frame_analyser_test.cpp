// The frame analyser's common checks in their order, the v1 compatibility detection, the
// Announce-silence clearing and the dispatch.
#include <gtest/gtest.h>

#include "msg_fixture.h"
#include "platform/clock.h"

namespace probe::testing {
namespace {

// The fixture plus a way to look at the traces. A result of 0 alone can't tell which check dropped
// the frame, so the tests compare the printed text as well.
class Analyser : public MsgFixture {
 protected:
  // The frame through the analyser with its warnings and errors traced; the trace output.
  std::string analyse(const Bytes& b, int expectResult, std::uint16_t networkProtocol = 1) {
    // The fixture leaves the mask at 0, so both debug words are switched on just for this one call
    // and off again after it. The capture starts after that and takes in what the call prints to
    // stdout.
    PTP2_Debug_setMask(PTP2_DEBUG_WARNING | PTP2_DEBUG_FRAME_ANALYSER);
    ::testing::internal::CaptureStdout();
    // EXPECT, not ASSERT: ASSERT returns from the function without a value, which does not compile
    // here, and the capture must be ended in any case.
    EXPECT_EQ(receive(b, networkProtocol), expectResult);
    std::string out = ::testing::internal::GetCapturedStdout();
    PTP2_Debug_setMask(0);
    return out;
  }
};

// The base frame that passes all checks: version 2, domain 0, no flags, from kMaster. The tests
// change single fields of it, so a changed result comes from those fields.
Frame management() {
  Frame f;
  f.type = 13;
  f.length = 48;
  return f;
}

// Most failing cases break two rules at once and expect the trace of the earlier check, which is
// what pins the order. For example, 33 octets with version 1 must report the length, version 1
// with domain 3 the version, and domain 3 with the unicast flag the domain. A new check belongs
// here with a neighbour it has to precede.
TEST_F(Analyser, ChecksInTheirOrder) {
  struct Case {
    const char* what;
    Frame frame;
    std::uint16_t networkProtocol;
    int result;
    const char* trace;  // "" when the frame passed the checks
  };
  // Builds a fresh frame for each case, so a change made for one can't leak into another.
  auto with = [](auto change) {
    Frame f = management();
    change(f);
    return f;
  };
  // clang-format off
  const Case cases[] = {
      {"other network protocol", with([](Frame& f) { f.length = 10; }), 2, 0,
       "FRM: Received Frame discarded: wrong network protocol"},
      {"33 octets", with([](Frame& f) { f.length = 33; f.version = 1; }), 1, 0,
       "FRM: Received frame discarded: frame to short"},
      {"34-octet Sync passes", with([](Frame& f) { f.type = 0; f.length = 34; }), 1, 1, ""},
      {"version 1 (other domain too)", with([](Frame& f) { f.version = 1; f.domain = 3; }), 1, 0,
       "FRM: Received frame discarded: versionPTP unequal"},
      {"other domain (unicast too)", with([](Frame& f) { f.domain = 3; f.flags0 = 0x04; }), 1, 0,
       "FRM: Received Frame discarded: domainNumber unequal"},
      {"unicast flag", with([](Frame& f) { f.flags0 = 0x04; f.source = kOwnIdentity; }), 1, 0,
       "FRM: Received Frame discarded: Unicast flag is set"},
      {"own clock and port", with([](Frame& f) { f.source = kOwnIdentity; f.type = 4; }), 1, 0,
       "FRM: Received frame discarded: message was sent from the same clock and the same port"},
      {"own clock, other port", with([](Frame& f) { f.source = kOwnIdentity; f.sourcePort = 2; }), 1, 1,
       "FRM: message was sent from the same clock but from a port other than the port that has requested the message"},
      {"messageType 4", with([](Frame& f) { f.type = 4; }), 1, 0, "FRM: Received Frame discarded: messageType undefined"},
      {"messageType 15", with([](Frame& f) { f.type = 15; }), 1, 0, "FRM: Received Frame discarded: messageType undefined"},
      {"Management is taken and released", management(), 1, 1, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = analyse(frameBytes(c.frame), c.result, c.networkProtocol);
    // Result and trace are separate expectations: a frame from the own clock but another port is
    // accepted with 1 and still leaves a trace.
    if (*c.trace != '\0') {
      EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    } else {
      // An accepted frame may print other things, so just the word all the discard traces share
      // must be absent.
      EXPECT_EQ(out.find("discarded"), std::string::npos) << out;
    }
  }
}

// A zeroed descriptor stands for an event without a frame. The analyser has to answer 0 and not
// read any header.
TEST_F(Analyser, FrameWithoutDataIsLeftToTheCaller) {
  PTP2_Message m{};
  EXPECT_EQ(messaging.receiveFrame(port(), m), 0);
}

// The first row is the one combination that detects: mode 2, network protocol 1, transportSpecific
// 1. The others each change one of the three values and must leave the flag and the hold timer
// off.
TEST_F(Analyser, V1CompatibilityDetectedOnlyInAutoOnProtocolOne) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t networkProtocol;
    std::uint8_t transportSpecific;
    std::uint8_t detected;
  };
  const Case cases[] = {
      {2, 1, 1, 1}, {2, 1, 0, 0}, {1, 1, 1, 0}, {0, 1, 1, 0}, {2, 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.networkProtocol << " " << int{c.transportSpecific});
    port().v1HwCompatMode = c.mode;
    // The rows share one port, so the flag and timer of the row before are cleared. Without this
    // the first row's detection would show up in the second.
    port().v1HwCompatDetected = 0;
    PTP2_Timer_T_stop(&port().v1HwCompatHoldTimer);
    // The port gets the same protocol as the frame. Otherwise the row with protocol 2 would be
    // dropped as wrong network protocol and prove nothing about the detection.
    port().networkProtocol = c.networkProtocol;
    Frame f = management();
    f.transportSpecific = c.transportSpecific;
    receive(frameBytes(f), c.networkProtocol);
    EXPECT_EQ(port().v1HwCompatDetected, c.detected);
    EXPECT_EQ(port().v1HwCompatHoldTimer.running, c.detected);
  }
}

// Other frames don't restart the silence: frames at 0 and 18 s change nothing, and the one at 19 s
// clears for the second time. The Announce 5 s later restarts it, so 18 s after that the count is
// still 2, and one second more makes it 3.
TEST_F(Analyser, NineteenSecondsWithoutAnnounceClearTheTimestampsOnce) {
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped(clock);
  Frame announce;
  announce.type = 11;
  announce.length = 64;
  struct Step {
    std::int64_t advanceSeconds;
    bool isAnnounce;
    int resets;  // clearings so far
  };
  const Step steps[] = {
      {0, false, 1},  // the first frame clears once
      {0, false, 1},  {18, false, 1}, {1, false, 2},
      {0, false, 2},  {5, true, 2},  // an Announce: the silence starts again
      {18, false, 2}, {1, false, 3},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    // The step's seconds pass before its frame arrives, because the expiry is noticed when a frame
    // comes in.
    clock.advance_ms(s.advanceSeconds * 1000);
    receive(frameBytes(s.isAnnounce ? announce : management()));
    // Both counters must move together: a clearing resets the measurement and the stack's
    // timestamps.
    EXPECT_EQ(fake.measurement.resets, s.resets);
    EXPECT_EQ(fake.stack.timestampInits, s.resets);
  }
}

// With a client offset of 0x40 the Announce asks for nothing. With 0 the same frame leaves exactly
// one request.
TEST_F(Analyser, AnnounceWithoutEngineClientSetsTheMasterUpAgain) {
  Frame announce;
  announce.type = 11;
  announce.length = 64;
  gm().clientRamOffset = 0x40;
  receive(frameBytes(announce));
  EXPECT_TRUE(fake.flags.masterRequests.empty());
  gm().clientRamOffset = 0;
  receive(frameBytes(announce));
  EXPECT_EQ(fake.flags.masterRequests, std::vector<int>{1});
}

// Through the engine's event loop: a received frame event reaches the analyser, and the buffer is
// released once whatever the handler did with it.
TEST_F(Analyser, FrameEventsReachTheAnalyser) {
  // Without a followed master rxSync would free the Syncs and the ring would stay empty.
  follow();
  for (std::uint16_t s = 1; s <= 3; ++s) {
    Frame f;
    f.type = 0;
    f.flags0 = 0x02;  // two-step: the Sync stays in the ring
    f.sequenceId = s;
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, kEnvFrame);
    e.id = 1;
    e.message = messageOf(frameBytes(f));
    ASSERT_EQ(PTP2_Api_postEvent(api.get(), &e), 1);
  }
  PTP2_Api_processEvents(api.get());
  // The index starts at 0 and is raised before a Sync is stored, so the three Syncs land in slots
  // 1, 2 and 3.
  EXPECT_NE(layer()->received_syncs_[3].buffer, nullptr);
  EXPECT_EQ(layer()->received_sync_index_, 3);
}

}  // namespace
}  // namespace probe::testing
