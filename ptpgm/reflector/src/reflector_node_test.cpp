// Reflector nodes on the real unicast port, node list and packet-engine driver over the FPGA
// model: the conversion by the first Delay_Req, the keep-alive, the ways a reflector node ends,
// the renewals of a reflector node, the start bounds of the command language, and a conversion
// whose engine writes fail.
#include "ptpgm/reflector_node.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/log_capture.h"
#include "ptpgm/command_language.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/utils.h"
#include "testing/analyser_fixture.h"
#include "testing/unicast_fixture.h"

namespace ptpgm::test {
namespace {

// Turns client nodes into reflector nodes and follows them until they are removed. A converted
// node leaves the packet engine altogether and lives on two timers, its Announce lease and a
// keep-alive that later Delay_Reqs restart; the first to run out ends it. delayReq() hands a
// request to the reflector code, collects the injected lines from the fake link and runs them on
// the port. The conversion is all or nothing: if an engine write fails, the node keeps its grants
// and the next Delay_Req tries again. The reflector timeout is set outside the fixture, so a test
// that changes it restores 30.
constexpr std::int8_t kAnnounceInterval = -3;
// As base-2 logarithms of seconds, -7 gives 128 Sync messages a second and the -6 below 64
// Delay_Resp, against 8 Announce messages at -3.
constexpr std::int8_t kSyncInterval = -7;
constexpr std::int8_t kDelayRespInterval = -6;
// A clientRamAddr of 0 means that the node has no client record in the engine.
constexpr std::uint32_t kNoEngine = 0;

class ReflectorNodeTest : public UnicastTest {
 protected:
  void SetUp() override {
    UnicastTest::SetUp();
    env_.rules = &rules_;
    // Set before each test, so the expected 30 s do not depend on a value that another test left
    // behind.
    PTP2_ClockItf_T_setReflectorTimeout(30);
  }

  void run(const std::string& line) { executeCommandLine(port_, line.c_str(), line.size()); }

  // A negotiated client holding Announce, Sync and Delay_Resp grants.
  PTP2_UnicastNode_T* granted(std::uint32_t announceDuration = 300) {
    PTP2_UnicastNode_T* node = add(1);
    EXPECT_NE(node, nullptr);
    // Only the Announce duration can be chosen, because its lease goes on after the conversion and
    // can end the node; the conversion stops the other two leases.
    PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, kAnnounceInterval, announceDuration);
    PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, kSyncInterval, 300);
    PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, kDelayRespInterval, 300);
    return node;
  }

  // A Delay_Req of the node reaching the daemon, with the lines it injects run as the event queue
  // would run them.
  std::vector<std::string> delayReq(PTP2_UnicastNode_T* node, std::uint16_t sequenceId = 0x10) {
    link_.lines.clear();
    // The request goes straight to the reflector code, without the frame analyser, so neither a
    // frame nor env_.link is needed.
    reflectorDelayReq(link_, node, sequenceId);
    const std::vector<std::string> lines = link_.lines;
    // The lines run only after the request has been handled, and in the order in which they were
    // injected.
    for (const std::string& line : lines) {
      run(line);
    }
    return lines;
  }

  static std::uint8_t enabled(const PTP2_UnicastNode_T* node, unsigned slot) { return node->record.enabled[slot]; }

  ReflectorNodeRules rules_;
  ptpgm::testing::FakeLink link_;
};

TEST_F(ReflectorNodeTest, FirstDelayReqConvertsInTheOrderDelayRespSyncAnnounce) {
  PTP2_UnicastNode_T* node = granted();
  ASSERT_EQ(engineView(node->record), (EngineView{true, true, true, true}));
  tick(10);
  // The lease has run for ten passes by now, so a conversion that restarted it would show as a
  // larger remaining time.
  const std::uint32_t announceLeft = node->announceTimer.remaining;

  const std::vector<std::string> lines = delayReq(node);

  EXPECT_EQ(lines, (std::vector<std::string>{"u 00:15:12:ff:ff:15:88:01 d f", "u 00:15:12:ff:ff:15:88:01 s f",
                                             "u 00:15:12:ff:ff:15:88:01 a f"}));
  // The node keeps its place in the node list: it is changed, not replaced.
  ASSERT_EQ(find(1), node);
  EXPECT_EQ(node->build.reflector, 1);
  EXPECT_EQ(enabled(node, PTP2_SLOT_ANNOUNCE), 1) << "the Announce grant stays";
  EXPECT_EQ(enabled(node, PTP2_SLOT_SYNC), 0);
  EXPECT_EQ(enabled(node, PTP2_SLOT_DELAY_RESP), 0);
  EXPECT_EQ(node->announceTimer.running, 1);
  EXPECT_EQ(node->announceTimer.remaining, announceLeft) << "the Announce lease runs on unchanged";
  EXPECT_EQ(node->syncTimer.running, 0);
  EXPECT_EQ(node->delayRespTimer.running, 0);
  EXPECT_EQ(node->build.keepAliveTimer.running, 1);
  EXPECT_EQ(node->build.keepAliveTimer.timeout, PTP2_REFLECTOR_FIRST_KEEP_ALIVE);
  // The client record is gone too, not just the three message entries.
  EXPECT_EQ(engineView(node->record), (EngineView{false, false, false, false})) << "the engine holds nothing";
  EXPECT_EQ(node->record.clientRamAddr, kNoEngine);
  // The Announce grant still counts in the port's rate, although the engine no longer holds it.
  EXPECT_DOUBLE_EQ(port_->defaultDs->messageRate, logIntervalToRate(kAnnounceInterval));
}

TEST_F(ReflectorNodeTest, TheNodePrintTellsWhetherTheNodeIsAReflectorNode) {
  PTP2_UnicastNode_T* node = granted();
  // Stdout is flushed inside the capture, so the buffered text of the print ends up in the
  // returned string.
  const auto printed = [node] {
    ::testing::internal::CaptureStdout();
    PTP2_UnicastNode_T_print(node);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  };
  const std::string before = printed();
  EXPECT_NE(before.find(" Hybrid: FALSE\n Reflector: FALSE\n Operation: Normal\n"), std::string::npos) << before;
  delayReq(node);
  const std::string after = printed();
  EXPECT_NE(after.find(" Hybrid: FALSE\n Reflector: TRUE\n Operation: Normal\n"), std::string::npos) << after;
}

TEST_F(ReflectorNodeTest, KeepAliveIsFirstHundredSecondsThenTheReflectorTimeout) {
  PTP2_UnicastNode_T* node = granted();
  delayReq(node);
  // 99 of the 100 s pass, so the node is on its last second when the next Delay_Req restarts the
  // timer.
  tick(99);
  ASSERT_EQ(find(1), node) << "the first keep-alive is 100 s";

  EXPECT_TRUE(delayReq(node, 0x11).empty()) << "a reflector node is not converted again";
  EXPECT_EQ(node->build.keepAliveTimer.timeout, 30u);
  // 29 of the 30 s leave 1, and the next pass removes the node. That is pass 129 in all, far from
  // the 304 of the Announce lease, so the keep-alive must be what ended it.
  tick(29);
  ASSERT_EQ(find(1), node);
  EXPECT_EQ(node->build.keepAliveTimer.remaining, 1u);
  tick();
  EXPECT_EQ(find(1), nullptr) << "the reflector timeout ended it";
}

TEST_F(ReflectorNodeTest, HowAReflectorNodeEnds) {
  // The removal comes at the earlier of two ends: the Announce duration plus 4 s of grace, and the
  // keep-alive. With 300 s that is 304 against 100, so 100; with 60 s it is 64 against 100 or 200,
  // so 64.
  const struct {
    const char* what;
    std::uint32_t announceDuration;
    // -1: no Delay_Req after the conversion; else the reflector timeout a second one starts.
    int timeoutAtSecondDelayReq;
    int ticksToRemoval;
  } cases[] = {
      {"keep-alive ends while the Announce lease runs", 300, -1, 100},
      {"the Announce lease ends before the keep-alive", 60, -1, 64},
      {"timeout 0 ends it at the next pass", 300, 0, 1},
      {"a longer timeout outlives the Announce lease", 60, 200, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PTP2_UnicastNode_T* node = granted(c.announceDuration);
    delayReq(node);
    if (c.timeoutAtSecondDelayReq >= 0) {
      // The timeout is set before the second Delay_Req, because that request starts the keep-alive
      // with the value in force.
      PTP2_ClockItf_T_setReflectorTimeout(static_cast<std::uint16_t>(c.timeoutAtSecondDelayReq));
      delayReq(node);
    }
    // Stopping one pass short shows that the node does not end early. For timeout 0 this is
    // tick(0), and the single pass after it removes the node.
    tick(c.ticksToRemoval - 1);
    ASSERT_EQ(find(1), node);
    tick();
    EXPECT_EQ(find(1), nullptr);
    EXPECT_DOUBLE_EQ(port_->defaultDs->messageRate, 0.0) << "no rate of the node stays the port's";
    // Back to the value of SetUp, because the next case converts its node under it.
    PTP2_ClockItf_T_setReflectorTimeout(30);
    port_->defaultDs->messageRate = 0.0;
  }
}

TEST_F(ReflectorNodeTest, RenewalsOfAReflectorNodeReachNoEngine) {
  // A Sync or Delay_Resp renewal is recorded in the node but starts no lease timer; only the
  // Announce lease is run again.
  const struct {
    std::uint32_t type;
    unsigned slot;
    std::int8_t interval;
    bool leaseTimer;
  } cases[] = {
      {PTP2_MSG_SYNC, PTP2_SLOT_SYNC, -6, false},
      {PTP2_MSG_DELAY_RESP, PTP2_SLOT_DELAY_RESP, -5, false},
      {PTP2_MSG_ANNOUNCE, PTP2_SLOT_ANNOUNCE, -2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PTP2_UnicastNode_T* node = granted();
    delayReq(node);
    // Five passes leave 299 s of the first Announce lease, so the 124 expected below (120 plus 4)
    // can only come from a restart.
    tick(5);
    PTP2_UnicastNode_T_startMessage(node, c.type, c.interval, 120);
    const unsigned slot = c.slot;
    EXPECT_EQ(enabled(node, slot), 1);
    EXPECT_EQ(node->record.duration[slot], 120u);
    EXPECT_EQ(engineView(node->record), (EngineView{false, false, false, false}));
    const PTP2_Timer_T& timer = c.type == PTP2_MSG_ANNOUNCE ? node->announceTimer
                                : c.type == PTP2_MSG_SYNC   ? node->syncTimer
                                                            : node->delayRespTimer;
    EXPECT_EQ(timer.running, c.leaseTimer ? 1 : 0);
    if (c.leaseTimer) {
      EXPECT_EQ(timer.remaining, 124u) << "restarted with the renewed duration";
    }
    const Identity id = identity(1);
    PTP2_UnicastPort_T_removeNode(port_, id.data());
  }
}

TEST_F(ReflectorNodeTest, OrdinaryLeasesHaveTheReflectorGrace) {
  PTP2_UnicastNode_T* node = add(1);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, kAnnounceInterval, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, kSyncInterval, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, kDelayRespInterval, 60);
  // The grace depends on the type here: 60 s become 64 for Announce, 63 for Sync and 62 for
  // Delay_Resp.
  EXPECT_EQ(node->announceTimer.timeout, 64u);
  EXPECT_EQ(node->syncTimer.timeout, 63u);
  EXPECT_EQ(node->delayRespTimer.timeout, 62u);
}

TEST_F(ReflectorNodeTest, CommandStartBoundsToTheReflectorRanges) {
  // An interval outside the range is replaced by a default, not by the nearest bound: Sync at -8
  // becomes -4 although Delay_Resp may have -7, and Announce at -4 becomes 0, not -3.
  const struct {
    const char* type;
    int interval;
    unsigned slot;
    std::int8_t granted;
  } cases[] = {
      {"s", -5, PTP2_SLOT_SYNC, -5},       {"s", -3, PTP2_SLOT_SYNC, -4},      {"s", -8, PTP2_SLOT_SYNC, -4},
      {"d", -7, PTP2_SLOT_DELAY_RESP, -7}, {"d", 0, PTP2_SLOT_DELAY_RESP, -4}, {"a", 0, PTP2_SLOT_ANNOUNCE, 0},
      {"a", 1, PTP2_SLOT_ANNOUNCE, 0},     {"a", -4, PTP2_SLOT_ANNOUNCE, 0},   {"a", -3, PTP2_SLOT_ANNOUNCE, -3},
  };
  // The port's limits at the build's lower bounds, as the default data set has them.
  env_.ds.minLogInterval[PTP2_UNICAST_ANNOUNCE] = BuildTraits::kAnnounceIntervalMin;
  env_.ds.minLogInterval[PTP2_UNICAST_SYNC] = BuildTraits::kSyncDelayIntervalMin;
  env_.ds.minLogInterval[PTP2_UNICAST_DELAY_RESP] = BuildTraits::kSyncDelayIntervalMin;
  // One node serves all the cases; each command overwrites the interval recorded by the one before
  // for that type.
  PTP2_UnicastNode_T* node = add(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.interval));
    // The first case gives "u 00:15:12:ff:ff:15:88:01 s s -5 60": start Sync at interval -5 for 60
    // s.
    run("u 00:15:12:ff:ff:15:88:01 " + std::string(c.type) + " s " + std::to_string(c.interval) + " 60");
    EXPECT_EQ(node->record.logInterval[c.slot], c.granted);
  }
}

TEST_F(ReflectorNodeTest, ActionFForAnUnknownClientChangesNothing) {
  PTP2_UnicastNode_T* node = granted();
  // The identity ends in 02 while the node's ends in 01, so the command finds no client and the
  // node stays an ordinary one.
  run("u 00:15:12:ff:ff:15:88:02 d f");
  EXPECT_EQ(node->build.reflector, 0);
  EXPECT_EQ(enabled(node, PTP2_SLOT_DELAY_RESP), 1);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, true}));
}

// A unicast Delay_Req goes to its node in every addressing mode (the frame's sender is client 9).
TEST_F(ReflectorNodeTest, UnicastDelayReqReachesItsNodeOrIsDropped) {
  // Result 0 is kept for a sender without a node. A known client gives 1 even when the port state
  // or the length then stops the conversion, so the number of lines has to be checked as well.
  const struct {
    const char* what;
    bool knownClient;
    std::uint32_t portState;
    std::size_t length;
    int result;
    const char* trace;
    std::size_t lines;
  } cases[] = {
      {"no node", false, kPortMaster, 44, 0, "can't find node. Drop it.", 0},
      {"a known client", true, kPortMaster, 44, 1, "Received Unicast delay request message from", 3},
      {"port not master", true, 3, 44, 1, "Received Unicast delay request message from", 0},
      {"shorter than a Delay_Req", true, kPortMaster, 43, 1, "Received Unicast delay request message from", 0},
  };
  // The frame goes through the analyser here, so the link is set in the environment instead of
  // being passed in directly.
  env_.link = &link_;
  const std::uint32_t savedMask = PTP2_Debug_getMask();
  PTP2_Debug_setMask(PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.knownClient) {
      PTP2_UnicastNode_T* node = add(9);
      // A Delay_Resp grant alone is enough for the three lines. They are only counted here, not
      // run, so the node is not converted.
      PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, kDelayRespInterval, 300);
    }
    link_.reported = static_cast<int>(c.portState);
    link_.lines.clear();
    PTP2_Message msg = Frame(PTP2_MSG_DELAY_REQ, c.length).message();
    ::testing::internal::CaptureStdout();
    const int result = FRM_analyseUnicastFrame(&port_->frameAnalyser, &msg, 1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(msg.buffer, nullptr) << "the frame is released";
    EXPECT_NE(output.find(c.trace), std::string::npos) << output;
    EXPECT_EQ(link_.lines.size(), c.lines);
    EXPECT_EQ(find(9) != nullptr, c.knownClient) << "a Delay_Req creates no node";
    const Identity id = identity(9);
    PTP2_UnicastPort_T_removeNode(port_, id.data());
  }
  PTP2_Debug_setMask(savedMask);
}

// A packet engine whose client writes of one kind fail.
class FailingEngine : public ptpgm::testing::FakePacketEngine {
 public:
  // A PTP message type, with 0 for Sync, 9 for Delay_Resp and 11 for Announce; -1 makes no cancel
  // fail.
  std::int32_t failCancelOf = -1;
  bool failRemove = false;
  std::int32_t clientMsgCancel(ptpengine::PacketEngineClient& c, std::int32_t type) override {
    // The base call comes first, so a failing cancel still appears in calls().
    const std::int32_t r = FakePacketEngine::clientMsgCancel(c, type);
    return type == failCancelOf ? -1 : r;
  }
  std::int32_t clientRemove(ptpengine::PacketEngineClient& c) override {
    const std::int32_t r = FakePacketEngine::clientRemove(c);
    return failRemove ? -1 : r;
  }
};

TEST_F(ReflectorNodeTest, AConversionWhoseEngineWritesFailLeavesTheNodeAsItWas) {
  const struct {
    const char* what;
    std::int32_t failCancelOf;
    bool failRemove;
    // The cancels go 9, 0, 11 and then the client is removed. On a failure the types already
    // cancelled are programmed again in the same order, the failed one not: if Sync fails, only 9
    // comes back.
    std::vector<std::string> engineCalls;
  } cases[] = {
      {"Delay_Resp cancel fails", 9, false, {"clientMsgCancel 9"}},
      {"Sync cancel fails", 0, false, {"clientMsgCancel 9", "clientMsgCancel 0", "clientProgram 9 0"}},
      {"Announce cancel fails",
       11,
       false,
       {"clientMsgCancel 9", "clientMsgCancel 0", "clientMsgCancel 11", "clientProgram 9 0", "clientProgram 0 0"}},
      {"client removal fails",
       -1,
       true,
       {"clientMsgCancel 9", "clientMsgCancel 0", "clientMsgCancel 11", "clientRemove", "clientProgram 9 0",
        "clientProgram 0 0", "clientProgram 11 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingEngine engine;
    env_.engine = &engine;
    PTP2_UnicastNode_T* node = granted();
    const double rate = port_->defaultDs->messageRate;
    // Drops the calls made while the grants were set up, so the list compared below holds the
    // conversion alone.
    engine.clear();
    engine.failCancelOf = c.failCancelOf;
    engine.failRemove = c.failRemove;
    kit::LogCapture log;

    delayReq(node);

    EXPECT_EQ(engine.calls(), c.engineCalls);
    EXPECT_EQ(node->build.reflector, 0);
    for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
      EXPECT_EQ(enabled(node, slot), 1) << slot;
    }
    // The leases of the two services run on and no keep-alive starts, so the node goes on ending
    // as an ordinary client would.
    EXPECT_EQ(node->syncTimer.running, 1);
    EXPECT_EQ(node->delayRespTimer.running, 1);
    EXPECT_EQ(node->build.keepAliveTimer.running, 0);
    EXPECT_DOUBLE_EQ(port_->defaultDs->messageRate, rate);
    const std::vector<kit::LogCapture::Line> lines = log.lines();
    // A failed conversion logs a single error, however many engine calls it took to restore the
    // entries.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_NE(lines[0].text.find("00:15:12:ff:ff:15:88:01"), std::string::npos) << lines[0].text;

    engine.failCancelOf = -1;
    engine.failRemove = false;
    // With the engine working again the same request converts the node, which shows that the
    // failed attempt left nothing in the way.
    delayReq(node);
    EXPECT_EQ(node->build.reflector, 1) << "the next Delay_Req converts it";
    EXPECT_EQ(enabled(node, PTP2_SLOT_SYNC), 0);
    const Identity id = identity(1);
    // The node goes while the local engine still exists; only then is the pointer to it cleared.
    PTP2_UnicastPort_T_removeNode(port_, id.data());
    env_.engine = nullptr;
    port_->defaultDs->messageRate = 0.0;
  }
}

}  // namespace
}  // namespace ptpgm::test
