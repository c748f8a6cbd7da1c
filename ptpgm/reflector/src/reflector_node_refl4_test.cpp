// Reflector nodes without keep-alive (the IPv4 reflector) on the real unicast port, node list,
// frame analyser, command language and packet-engine driver over the FPGA model: every Delay_Req
// that reaches the daemon gives "d f" then "s f", what the node keeps and loses, its renewals and
// leases, its end, and a command whose engine write fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/log_capture.h"
#include "ptpgm/command_language.h"
#include "ptpgm/frame_analyser.h"
#include "ptpgm/reflector_node.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"
#include "testing/analyser_fixture.h"
#include "testing/unicast_fixture.h"

namespace ptpgm::test {
namespace {

// Feeds unicast Delay_Req frames of one client to the port and checks what is left of that client
// afterwards. delayReq() sends a frame through the frame analyser, the fake link collects the
// command lines it injects, and run() then executes them on the port. The outcome is read back
// from the node's record, its lease timers and the engine model, which have to agree. Cases in a
// loop reuse the same client, so they end with removeClient(). The expectations hold only for IPv4
// without keep-alive, so the assertion stops the compilation of other builds.
static_assert(BuildTraits::kIpVersion == 4 && !BuildTraits::kReflectorKeepAlive);

// These are base-2 logarithms of seconds: -3 means one message per 1/8 s, so 8 a second, -6 means
// 64 and -5 means 32. As the Announce rate differs from the other two, a Sync or Delay_Resp rate
// left in messageRate would show.
constexpr std::int8_t kAnnounceInterval = -3;
constexpr std::int8_t kSyncInterval = -6;
constexpr std::int8_t kDelayRespInterval = -5;
constexpr const char* kClientAddress = "10.1.1.9";
// The frames' sender (analyser_fixture.h) is client 9.
constexpr std::uint8_t kClient = 9;
// The comparison with this list is ordered: Delay_Resp ends before Sync. There is no "a f" line,
// which is why the Announce service survives.
const std::vector<std::string> kConversionLines{"u 00:15:12:ff:ff:15:88:09 d f", "u 00:15:12:ff:ff:15:88:09 s f"};

class Refl4NodeTest : public UnicastTest {
 protected:
  void SetUp() override {
    UnicastTest::SetUp();
    // The engine as this build's start-up starts it.
    ptpengine::packetEngineStop();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an engine
    // that did not start.
    ASSERT_EQ(ptpengine::packetEngineInit(0, 0, engineBuild(0)), 0);
    ASSERT_EQ(ptpengine::packetEngineStart(1, 0, 0, 0), 0);
    // The environment gets plain pointers to fixture members, so rules_ and link_ have to live as
    // long as the port uses them.
    env_.rules = &rules_;
    env_.link = &link_;
  }

  void run(const std::string& line) { executeCommandLine(port_, line.c_str(), line.size()); }

  // A negotiated client at 10.1.1.9 with the grants named (Announce, Sync, Delay_Resp) for 300 s.
  PTP2_UnicastNode_T* granted(bool announce = true, bool sync = true, bool delayResp = true) {
    const Identity id = identity(kClient);
    const PortAddress a = ipv4Text(kClientAddress);
    // The checks in this helper are EXPECT, because ASSERT cannot be used in a function that
    // returns a value.
    PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 1, 0, 0, 0);
    EXPECT_NE(node, nullptr);
    if (announce) {
      PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, kAnnounceInterval, 300);
    }
    if (sync) {
      PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, kSyncInterval, 300);
    }
    if (delayResp) {
      PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, kDelayRespInterval, 300);
    }
    return node;
  }

  // A unicast Delay_Req of client 9 through the frame analyser: its result, and the lines it
  // injected, which then run as the event queue would run them.
  struct Received {
    int result;
    std::vector<std::string> lines;
  };
  Received delayReq(std::size_t length = 44) {
    // Lines of an earlier frame would otherwise be returned and run again with this one's.
    link_.lines.clear();
    Frame frame(PTP2_MSG_DELAY_REQ, length);
    frame.protocol = 1;
    // The sender's address is the one granted() gave the node, so frame and node belong to the
    // same client.
    frame.sender = ipv4Text(kClientAddress);
    PTP2_Message msg = frame.message();
    const int result = FRM_analyseUnicastFrame(&port_->frameAnalyser, &msg, 1);
    EXPECT_EQ(msg.buffer, nullptr) << "the frame is released";
    // The lines are copied before they run, so neither the loop nor the returned list depends on
    // what happens to link_.lines meanwhile.
    const std::vector<std::string> lines = link_.lines;
    for (const std::string& line : lines) {
      run(line);
    }
    return {result, lines};
  }

  static std::uint8_t enabled(const PTP2_UnicastNode_T* node, unsigned slot) { return node->record.enabled[slot]; }

  std::string printed(PTP2_UnicastNode_T* node) {
    ::testing::internal::CaptureStdout();
    PTP2_UnicastNode_T_print(node);
    // The flush pushes buffered stdio text out while stdout is still captured.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  void removeClient() {
    const Identity id = identity(kClient);
    PTP2_UnicastPort_T_removeNode(port_, id.data());
    // The rate is reset by hand, so the next case starts from zero whatever the removal did to it.
    port_->defaultDs->messageRate = 0.0;
  }

  ReflectorNodeRules rules_;
  ptpgm::testing::FakeLink link_;
};

TEST_F(Refl4NodeTest, EachDelayReqGivesDelayRespThenSyncAndTheNodeKeepsItsAnnounceService) {
  PTP2_UnicastNode_T* node = granted();
  // The four flags stand for the client record, Announce, Sync and Delay_Resp, in that order.
  ASSERT_EQ(engineView(node->record), (EngineView{true, true, true, true}));
  EXPECT_NE(printed(node).find(" Hybrid: FALSE\n Reflector: FALSE\n Operation:"), std::string::npos);
  // Ten passes take the Announce lease from 304 s (300 plus 4 of grace) to 294. A conversion that
  // restarted the lease would bring it back to 304 and fail the comparison below.
  tick(10);
  const std::uint32_t announceLeft = node->announceTimer.remaining;

  const Received first = delayReq();

  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.lines, kConversionLines);
  // The same pointer must come back: the node is converted in place, not removed and added again.
  ASSERT_EQ(find(kClient), node);
  EXPECT_EQ(node->build.reflector, 1);
  EXPECT_EQ(enabled(node, PTP2_SLOT_ANNOUNCE), 1);
  EXPECT_EQ(enabled(node, PTP2_SLOT_SYNC), 0);
  EXPECT_EQ(enabled(node, PTP2_SLOT_DELAY_RESP), 0);
  EXPECT_EQ(node->announceTimer.remaining, announceLeft) << "the Announce lease runs on";
  EXPECT_EQ(node->syncTimer.running, 0);
  EXPECT_EQ(node->delayRespTimer.running, 0);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, false, false}))
      << "the client record and its Announce entry stay";
  EXPECT_DOUBLE_EQ(port_->defaultDs->messageRate, logIntervalToRate(kAnnounceInterval));
  EXPECT_NE(printed(node).find(" Hybrid: FALSE\n Reflector: TRUE\n Operation:"), std::string::npos);

  // A reflector node's next Delay_Req injects the same two lines; they find nothing left to end.
  const Received second = delayReq();
  EXPECT_EQ(second.lines, kConversionLines);
  EXPECT_EQ(node->build.reflector, 1);
  EXPECT_EQ(enabled(node, PTP2_SLOT_ANNOUNCE), 1);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, false, false}));
  EXPECT_DOUBLE_EQ(port_->defaultDs->messageRate, logIntervalToRate(kAnnounceInterval));
}

// Every Delay_Req that passed the frame checks is handed on in Unicast addressing; what it then
// injects depends on the port state and its length only, not on its sender having a node.
TEST_F(Refl4NodeTest, DelayReqsThatReachTheDaemon) {
  // 44 bytes is the shortest length accepted. The result is 1 even for the refused frames, so only
  // the trace and the injected lines tell the cases apart.
  const struct {
    const char* what;
    bool knownClient;
    int portState;
    std::size_t length;
    const char* trace;
    bool injected;
  } cases[] = {
      {"a known client", true, static_cast<int>(kPortMaster), 44, "PTP MSG: Removing Sync Entry from client", true},
      {"a sender without a node", false, static_cast<int>(kPortMaster), 44,
       "PTP MSG: Removing Delay Response Entry from client", true},
      {"port not master", true, 3, 44, "PTP MSG: RX delay request while port not Master State", false},
      {"43 bytes", true, static_cast<int>(kPortMaster), 43,
       "PTP MSG: Received delay request discarded: Frame length too small", false},
  };
  // The debug mask outlives the test, so it is saved here and put back at the end. The loop uses
  // only EXPECT, so a failed check cannot return before that.
  const std::uint32_t savedMask = PTP2_Debug_getMask();
  PTP2_Debug_setMask(PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER | PTP2_DEBUG_MESSAGES);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.knownClient) {
      granted();
    }
    link_.reported = c.portState;
    ::testing::internal::CaptureStdout();
    const Received r = delayReq(c.length);
    // The capture spans the whole of delayReq(), so the output holds the traces of the analysis
    // and of the commands run after it.
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(output.find("FRM: Received Unicast delay request message from 10.1.1.9\n"), std::string::npos) << output;
    EXPECT_NE(output.find(c.trace), std::string::npos) << output;
    EXPECT_EQ(r.lines, c.injected ? kConversionLines : std::vector<std::string>{});
    EXPECT_EQ(find(kClient) != nullptr, c.knownClient) << "a Delay_Req creates no node";
    // The node is looked up again because one case has none; there the two commands run without
    // finding a client.
    if (PTP2_UnicastNode_T* node = find(kClient)) {
      EXPECT_EQ(node->build.reflector, c.injected ? 1 : 0);
      EXPECT_EQ(enabled(node, PTP2_SLOT_SYNC), c.injected ? 0 : 1);
    }
    removeClient();
  }
  link_.reported = static_cast<int>(kPortMaster);
  PTP2_Debug_setMask(savedMask);
}

// A reflector node's renewals set the grant and run its lease as any node's; the packet engine
// gets only the Announce, also when every node is programmed again.
TEST_F(Refl4NodeTest, RenewalsOfAReflectorNode) {
  // Each renewal asks for another interval than granted() did, for example Sync at -4 instead of
  // -6, so the record shows that the new value was taken.
  const struct {
    std::uint32_t type;
    unsigned slot;
    std::int8_t interval;
    EngineView engine;
  } cases[] = {
      {PTP2_MSG_SYNC, PTP2_SLOT_SYNC, -4, {true, true, false, false}},
      {PTP2_MSG_DELAY_RESP, PTP2_SLOT_DELAY_RESP, -4, {true, true, false, false}},
      {PTP2_MSG_ANNOUNCE, PTP2_SLOT_ANNOUNCE, -2, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PTP2_UnicastNode_T* node = granted();
    delayReq();
    // The counts restart after the conversion, so engineRequests() below sees the renewal alone.
    model_->reset_counts();
    PTP2_UnicastNode_T_startMessage(node, c.type, c.interval, 120);
    EXPECT_EQ(enabled(node, c.slot), 1);
    EXPECT_EQ(node->record.logInterval[c.slot], c.interval);
    EXPECT_EQ(engineView(node->record), c.engine);
    const PTP2_Timer_T& timer = c.slot == PTP2_SLOT_ANNOUNCE ? node->announceTimer
                                : c.slot == PTP2_SLOT_SYNC   ? node->syncTimer
                                                             : node->delayRespTimer;
    EXPECT_EQ(timer.running, 1);
    EXPECT_EQ(timer.remaining, 124u) << "the renewed duration and the plain nodes' 4 s";
    EXPECT_EQ(engineRequests() != 0, c.slot == PTP2_SLOT_ANNOUNCE) << "only the Announce reaches the engine";
    PTP2_UnicastPort_T_reprogramAllNodes(port_);
    EXPECT_EQ(engineView(node->record), c.engine) << "a reprogramming of every node keeps them out too";
    removeClient();
  }
}

TEST_F(Refl4NodeTest, LeasesHaveThePlainGraceForEveryType) {
  PTP2_UnicastNode_T* node = add(1);
  for (std::uint32_t type : {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP}) {
    PTP2_UnicastNode_T_startMessage(node, type, -4, 60);
  }
  // Each timeout is the 60 s asked for plus 4 s of grace, the same for the three types.
  EXPECT_EQ(node->announceTimer.timeout, 64u);
  EXPECT_EQ(node->syncTimer.timeout, 64u);
  EXPECT_EQ(node->delayRespTimer.timeout, 64u);
}

// Without keep-alive a reflector node ends as any node: with no grant left at the next pass, or
// when its Announce lease ends.
TEST_F(Refl4NodeTest, HowAReflectorNodeEnds) {
  {
    SCOPED_TRACE("no Announce grant");
    granted(false, true, true);
    // The two commands end Sync and Delay_Resp, the only grants here. They do not remove the node
    // themselves, so it is still found until the tick.
    delayReq();
    ASSERT_NE(find(kClient), nullptr);
    tick();
    EXPECT_EQ(find(kClient), nullptr) << "removed at the next pass";
  }
  {
    SCOPED_TRACE("the Announce lease ends");
    granted();
    delayReq();
    // The lease is 300 s plus 4 s of grace. After 303 passes one second is left, and the 304th
    // pass removes the node.
    tick(303);
    ASSERT_NE(find(kClient), nullptr);
    tick();
    EXPECT_EQ(find(kClient), nullptr);
    EXPECT_DOUBLE_EQ(port_->defaultDs->messageRate, 0.0);
  }
}

TEST_F(Refl4NodeTest, ActionFOfEachTypeMakesAReflectorNodeAndEndsThatType) {
  // The "p" row uses 4 because it equals none of the three slots: the command marks the node as a
  // reflector node, yet the three grants and their engine entries stay.
  const struct {
    const char* type;
    unsigned slot;  // 4: no slot ends
    EngineView engine;
  } cases[] = {
      {"d", PTP2_SLOT_DELAY_RESP, {true, true, true, false}},
      {"s", PTP2_SLOT_SYNC, {true, true, false, true}},
      {"a", PTP2_SLOT_ANNOUNCE, {true, false, true, true}},
      {"p", 4, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PTP2_UnicastNode_T* node = granted();
    run("u 00:15:12:ff:ff:15:88:09 " + std::string(c.type) + " f");
    EXPECT_EQ(node->build.reflector, 1);
    for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
      EXPECT_EQ(enabled(node, slot), slot == c.slot ? 0 : 1) << slot;
    }
    EXPECT_EQ(engineView(node->record), c.engine);
    removeClient();
  }
  PTP2_UnicastNode_T* node = granted();
  run("u 00:15:12:ff:ff:15:88:02 d f");
  EXPECT_EQ(node->build.reflector, 0) << "no node carries that identity";
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, true}));
}

// A packet engine whose cancel of one message type fails.
class FailingEngine : public ptpgm::testing::FakePacketEngine {
 public:
  // The number is a PTP message type, 0 for Sync and 9 for Delay_Resp; -1 matches no type, so no
  // cancel fails.
  std::int32_t failCancelOf = -1;
  std::int32_t clientMsgCancel(ptpengine::PacketEngineClient& c, std::int32_t type) override {
    // The fake carries out the cancel first and only the result is replaced, so the caller sees an
    // error after the call was made.
    const std::int32_t r = FakePacketEngine::clientMsgCancel(c, type);
    return type == failCancelOf ? -1 : r;
  }
};

TEST_F(Refl4NodeTest, ACommandWhoseEngineWriteFailsLeavesTheNodeAsItFoundIt) {
  // The two lines are separate commands. The one that fails keeps its grant and its lease timer,
  // while the other ends its own type and makes the node a reflector node.
  const struct {
    const char* what;
    std::int32_t failCancelOf;
    std::uint8_t reflector;
    std::uint8_t sync;
    std::uint8_t delayResp;
  } cases[] = {
      {"Delay_Resp cancel fails", 9, 1, 0, 1},
      {"Sync cancel fails", 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingEngine engine;
    env_.engine = &engine;
    PTP2_UnicastNode_T* node = granted();
    // The failure is armed after granted(), so the node starts with its three grants in place.
    engine.failCancelOf = c.failCancelOf;
    kit::LogCapture log;

    delayReq();

    EXPECT_EQ(node->build.reflector, c.reflector) << "the other command went through";
    EXPECT_EQ(enabled(node, PTP2_SLOT_SYNC), c.sync);
    EXPECT_EQ(enabled(node, PTP2_SLOT_DELAY_RESP), c.delayResp);
    EXPECT_EQ(node->syncTimer.running, c.sync);
    EXPECT_EQ(node->delayRespTimer.running, c.delayResp);
    const std::vector<kit::LogCapture::Line> lines = log.lines();
    // Fatal, because lines[0] is read next. One line is expected, since just one of the two
    // commands fails.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_NE(lines[0].text.find("00:15:12:ff:ff:15:88:09"), std::string::npos) << lines[0].text;

    engine.failCancelOf = -1;
    // Both lines are injected again: the command that went through before finds nothing to end,
    // and the one that failed now succeeds.
    delayReq();
    EXPECT_EQ(enabled(node, PTP2_SLOT_SYNC), 0) << "the next Delay_Req ends what was left";
    EXPECT_EQ(enabled(node, PTP2_SLOT_DELAY_RESP), 0);
    removeClient();
    // The engine is local to this pass of the loop, so the pointer is cleared before it is
    // destroyed, and after the removal that may still use it.
    env_.engine = nullptr;
  }
}

}  // namespace
}  // namespace ptpgm::test
