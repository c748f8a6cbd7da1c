/*
 * Drives nodes' message leases through start, stop, pause and resume, and checks the effect on the
 * node's record and timers, the message rate, the FPGA model, and the removals and alarms the port
 * asks for. A start records the type at once, while programming the engine depends on duration,
 * pause state and addressing mode. When the last lease stops or runs out, the port's tick asks for
 * the removal and the fixture's tick() then carries it out. A node pointer is good only until such
 * a tick, so the tests then look the node up with find().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "ptpgm/unicast_port.h"
#include "testing/unicast_fixture.h"

namespace ptpgm::test {
namespace {

using NodeControlTest = UnicastTest;

unsigned slotOfType(std::uint32_t type) {
  return type == PTP2_MSG_ANNOUNCE ? PTP2_SLOT_ANNOUNCE : type == PTP2_MSG_SYNC ? PTP2_SLOT_SYNC : PTP2_SLOT_DELAY_RESP;
}

// Lease ticks are duration plus margin (Announce only) plus 4 ticks of grace plus extension, as in
// 60 + 5 + 4 + 10 = 79. The grace falls away once duration plus margin reaches 0x0FFFFFFF:
// Announce with 0x0FFFFFFB + 5 gives 0x10000000, not 0x10000004. The extension still applies
// there, but 0xFFFFFFFF stays as it is, where adding 10 would wrap to 9.
TEST_F(NodeControlTest, LeaseLengthIsDurationWithMarginGraceAndExtension) {
  const struct {
    std::uint32_t type;
    std::uint32_t duration;
    std::uint32_t margin;
    std::uint32_t extension;
    std::uint32_t ticks;
  } cases[] = {
      {PTP2_MSG_ANNOUNCE, 60, 5, 10, 79},
      {PTP2_MSG_SYNC, 60, 5, 10, 74},  // the margin is the Announce lease's only
      {PTP2_MSG_DELAY_RESP, 300, 0, 0, 304},
      {PTP2_MSG_SYNC, 0, 0, 0, 4},
      {PTP2_MSG_SYNC, 0, 0, 10, 14},
      {PTP2_MSG_SYNC, 0x0FFFFFFE, 0, 0, 0x10000002},
      {PTP2_MSG_SYNC, 0x0FFFFFFF, 0, 0, 0x0FFFFFFF},
      {PTP2_MSG_SYNC, 0x0FFFFFFF, 0, 1000, 0x0FFFFFFF + 1000},
      {PTP2_MSG_ANNOUNCE, 0x0FFFFFFB, 5, 0, 0x10000000},
      {PTP2_MSG_SYNC, 0xFFFFFFFF, 0, 10, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.duration));
    env_.margin = c.margin;
    env_.extension = c.extension;
    PTP2_UnicastNode_T* node = add(1);
    ASSERT_NE(node, nullptr);
    PTP2_UnicastNode_T_startMessage(node, c.type, 0, c.duration);
    const PTP2_Timer_T* timer = c.type == PTP2_MSG_ANNOUNCE ? &node->announceTimer
                                : c.type == PTP2_MSG_SYNC   ? &node->syncTimer
                                                            : &node->delayRespTimer;
    EXPECT_EQ(timer->timeout, c.ticks);
    // Only the short leases are run out tick by tick; the long ones would need hundreds of
    // millions of ticks, so just their timeout is compared.
    if (c.ticks < 400) {
      tick(static_cast<int>(c.ticks) - 1);
      ASSERT_NE(find(1), nullptr);
      EXPECT_EQ(find(1)->record.enabled[slotOfType(c.type)], 1);
      tick();
      EXPECT_EQ(find(1), nullptr) << "the last lease ended, so the node went";
    }
    // The short leases have already lost their node here; the long ones still hold it, and the
    // next case needs identity 1 free for a fresh node.
    const Identity id = identity(1);
    PTP2_UnicastPort_T_removeNode(port_, id.data());
  }
}

TEST_F(NodeControlTest, ZeroDurationIsRecordedAndCountedButNotProgrammed) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  model_->reset_counts();
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -3, 0);
  EXPECT_EQ(engineRequests(), 0u);
  EXPECT_EQ(node->record.enabled[PTP2_SLOT_SYNC], 1);
  // An interval of -3 means 2^3 = 8 messages a second, which the rate counts although the engine
  // gets not even a client record.
  EXPECT_EQ(env_.ds.messageRate, 8.0);
  EXPECT_EQ(engineView(node->record), (EngineView{false, false, false, false}));
}

TEST_F(NodeControlTest, RenewalAtTheSameIntervalTouchesOnlyTheLeaseTimer) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -4, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, 1, 60);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, false}));
  // 2^4 = 16 Sync plus 2^-1 = 0.5 Announce messages a second.
  EXPECT_EQ(env_.ds.messageRate, 16.5);
  tick(30);
  model_->reset_counts();
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -4, 60);
  EXPECT_EQ(engineRequests(), 0u);
  // The renewal restarts the full 60 + 4 ticks; it does not add to the 34 left after 30 ticks.
  EXPECT_EQ(node->syncTimer.remaining, 64u);
  EXPECT_EQ(env_.ds.messageRate, 16.5);

  // A changed interval must reach the engine, and the new Sync rate replaces the old one: 16.5 -
  // 16 + 4 = 4.5.
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -2, 60);
  EXPECT_GT(engineRequests(), 0u);
  EXPECT_EQ(env_.ds.messageRate, 4.5);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, false}));
}

TEST_F(NodeControlTest, StoppingCancelsInTheEngineAndMovesTheRate) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, 0, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, 0, 60);
  EXPECT_EQ(engineView(node->record), (EngineView{true, false, true, true}));
  const std::uint32_t cancels = ptpengine::packetEngineCancelCount();

  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_SYNC);
  EXPECT_EQ(engineView(node->record), (EngineView{true, false, false, true}));
  EXPECT_EQ(env_.ds.messageRate, 1.0);
  EXPECT_EQ(node->record.removePending, 0);

  // A type that is not enabled is still cancelled and counted; the rate stays.
  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_ANNOUNCE);
  EXPECT_EQ(env_.ds.messageRate, 1.0);
  EXPECT_EQ(ptpengine::packetEngineCancelCount() - cancels, 2u);
  EXPECT_EQ(port_->cancelCount[PTP2_SLOT_ANNOUNCE], 1u);
  EXPECT_EQ(port_->cancelCount[PTP2_SLOT_SYNC], 1u);

  // Type 1 is nothing; type 3 cancels nothing but notices that no lease is left.
  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_DELAY_RESP);
  // Cleared by hand so that the next two calls show which of them sets the mark.
  node->record.removePending = 0;
  model_->reset_counts();
  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_DELAY_REQ);
  EXPECT_EQ(node->record.removePending, 0);
  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_PDELAY_RESP);
  EXPECT_EQ(node->record.removePending, 1);
  EXPECT_EQ(engineRequests(), 0u);
  EXPECT_EQ(port_->cancelCount[PTP2_SLOT_PDELAY_RESP], 0u);
}

// In mode 0 a finite lease is programmed unless the node starts paused; in modes 1 and 2 only the
// permanent lease is. The slot is enabled in all six cases, so that flag does not tell whether the
// engine holds a hash record.
TEST_F(NodeControlTest, DelayRespReachesTheEngineByAddressingMode) {
  const struct {
    std::uint8_t mode;
    std::uint32_t duration;
    std::uint8_t noLookup;  // in Unicast mode: starts paused
    bool programmed;
  } cases[] = {
      {0, 300, 0, true},  {0, 300, 1, false},
      {2, 300, 0, false}, {2, PTP2_PERMANENT_LEASE, 0, true},
      {1, 300, 0, false}, {1, PTP2_PERMANENT_LEASE, 0, true},
  };
  const Identity id = identity(1);
  const PortAddress a = ipv6("2001:db8::10");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.duration) + " " + std::to_string(c.noLookup));
    env_.mode = c.mode;
    PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 1, 1, 0, c.noLookup);
    ASSERT_NE(node, nullptr);
    PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, -4, c.duration);
    EXPECT_EQ(node->record.enabled[PTP2_SLOT_DELAY_RESP], 1);
    EXPECT_EQ(engineView(node->record).hash, c.programmed);
    PTP2_UnicastPort_T_removeNode(port_, id.data());
  }
}

TEST_F(NodeControlTest, PauseEmptiesTheEngineOnceAndResumeRefillsIt) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, 0, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -4, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, -4, 60);
  const double rate = env_.ds.messageRate;
  const std::uint32_t removals = ptpengine::packetEngineRemoveCount();

  PTP2_UnicastNode_T_pause(node);
  PTP2_UnicastNode_T_pause(node);
  EXPECT_EQ(ptpengine::packetEngineRemoveCount() - removals, 1u);
  EXPECT_EQ(engineView(node->record), (EngineView{false, false, false, false}));
  // The rate counts the leases held, not the messages sent, so a pause leaves it alone.
  EXPECT_EQ(env_.ds.messageRate, rate);
  // Leases run on while paused; a renewal then records without programming.
  tick(10);
  model_->reset_counts();
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -5, 60);
  EXPECT_EQ(engineRequests(), 0u);

  PTP2_UnicastNode_T_resume(node);
  EXPECT_EQ(node->record.paused, 0);
  // Resume rebuilds the client record and all three streams from what the node recorded, Sync
  // among them though its renewal came during the pause.
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, true}));
  model_->reset_counts();
  PTP2_UnicastNode_T_resume(node);
  EXPECT_EQ(engineRequests(), 0u);
}

// Resuming an Announce stream in mode 1 sets interval -3, 8 messages a second, sleeps 2000 ms
// inside the call and then restores the node's own interval of 1. The stepping clock takes the
// sleep, so the test does not wait.
TEST_F(NodeControlTest, ResumeInMulticastModeBurstsAnnounceForTwoSeconds) {
  kit::SteppingClock clock;
  plat::ScopedClock scoped(clock);
  env_.mode = 1;
  PTP2_UnicastNode_T* node = add(1, "ff02::181", 1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_ANNOUNCE, 1, PTP2_PERMANENT_LEASE);
  PTP2_UnicastNode_T_pause(node);
  std::vector<std::int8_t> programmedAt;
  // Samples the interval during each sleep, when the temporary value is in place; a single entry
  // also proves that there was just one sleep.
  clock.on_sleep([&](std::int64_t) { programmedAt.push_back(node->record.logInterval[PTP2_SLOT_ANNOUNCE]); });
  PTP2_UnicastNode_T_resume(node);
  EXPECT_EQ(clock.slept_ms(), 2000);
  EXPECT_EQ(programmedAt, std::vector<std::int8_t>{-3});
  EXPECT_EQ(node->record.logInterval[PTP2_SLOT_ANNOUNCE], 1);
  EXPECT_TRUE(engineView(node->record).announce);
}

TEST_F(NodeControlTest, LastLeaseEndingRemovesTheNodeUnlessRestartedFirst) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, 0, 1);
  // A duration of 1 lasts 1 + 4 ticks, so after four the lease has one tick left.
  tick(4);
  ASSERT_EQ(find(1), node);
  // The tick asks for the removal; a new lease before the removal runs keeps the node.
  PTP2_UnicastPort_T_tick(port_);
  ASSERT_EQ(env_.removals, std::vector<Identity>{identity(1)});
  // Dropped instead of carried out, so the node stays in the port with its removal pending.
  env_.removals.clear();
  EXPECT_EQ(node->record.removePending, 1);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, 0, 60);
  tick();
  EXPECT_EQ(node->record.removePending, 0);
  EXPECT_TRUE(env_.removals.empty());
  ASSERT_EQ(find(1), node);

  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_SYNC);
  const std::size_t alarms = env_.alarms.size();
  tick();
  EXPECT_EQ(find(1), nullptr);
  ASSERT_EQ(env_.alarms.size(), alarms + 1);
  EXPECT_EQ(env_.alarms.back(), std::make_pair(identity(1), std::uint8_t{2}));
  EXPECT_EQ(env_.ds.clientCount, 0u);
}

TEST_F(NodeControlTest, NegotiatedNodeWithoutAnyLeaseLeavesAtTheNextTick) {
  // A negotiated node that was never given a lease (a request for a type this clock does not
  // serve) must not hold a client slot for ever; a configured one waits for its leases.
  PTP2_UnicastNode_T* dynamic = add(1, "2001:db8::10", 0);
  PTP2_UnicastNode_T* configured = add(2, "2001:db8::11", 1);
  ASSERT_NE(dynamic, nullptr);
  ASSERT_NE(configured, nullptr);
  // Type 2 gives no lease, so this node ends up with none although a start was made for it.
  PTP2_UnicastNode_T_startMessage(dynamic, 2, 0, 60);
  ASSERT_EQ(env_.ds.clientCount, 2u);
  tick();
  EXPECT_EQ(find(1), nullptr);
  EXPECT_NE(find(2), nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1u);
}

// The node at the port's own address, with its permanent lease, is passed over by the release. The
// others lose their leases at once but stay until the next tick; being added as static does not
// keep them.
TEST_F(NodeControlTest, ReleasingAllClientsEndsEveryStreamAndKeepsThePseudoNodes) {
  env_.mode = 2;
  PTP2_UnicastNode_T* pseudo = add(1, kOwnAddress, 1);
  PTP2_UnicastNode_T* learnt = add(2, "2001:db8::10", 1);
  PTP2_UnicastNode_T* console = add(3, "2001:db8::11", 1);
  ASSERT_NE(pseudo, nullptr);
  ASSERT_NE(learnt, nullptr);
  ASSERT_NE(console, nullptr);
  PTP2_UnicastNode_T_startMessage(pseudo, PTP2_MSG_DELAY_RESP, -4, PTP2_PERMANENT_LEASE);
  PTP2_UnicastNode_T_startMessage(learnt, PTP2_MSG_DELAY_RESP, -4, 300);
  PTP2_UnicastNode_T_startMessage(console, PTP2_MSG_SYNC, -4, 300);
  PTP2_UnicastNode_T_startMessage(console, PTP2_MSG_ANNOUNCE, 0, 300);
  // The learnt node's Delay_Resp adds 16 to the rate even though mode 2 does not program a finite
  // lease for it.
  ASSERT_EQ(env_.ds.messageRate, 16.0 + 16.0 + 16.0 + 1.0);

  PTP2_UnicastPort_T_releaseAllClients(port_);
  EXPECT_EQ(env_.ds.messageRate, 16.0);
  EXPECT_EQ(engineView(console->record), (EngineView{true, false, false, false}));
  tick();
  EXPECT_EQ(find(2), nullptr);
  EXPECT_EQ(find(3), nullptr);
  ASSERT_EQ(find(1), pseudo);
  EXPECT_EQ(pseudo->record.enabled[PTP2_SLOT_DELAY_RESP], 1);
  EXPECT_TRUE(engineView(pseudo->record).hash);
  EXPECT_EQ(env_.ds.clientCount, 0u);
  EXPECT_EQ(env_.ds.messageRate, 16.0);
}

TEST_F(NodeControlTest, MacUpdateRewritesTheFirstEnabledTypeOnly) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -4, 60);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, -4, 60);
  // The rewrite must land in the entries the node already holds, so both addresses have to be the
  // same before and after.
  const std::uint32_t hash = node->record.delayRespHashAddr;
  const std::uint32_t sync = node->record.syncSchAddr;
  node->record.mac[5] = 0x77;
  model_->reset_counts();
  PTP2_UnicastNode_T_updateMac(node);
  EXPECT_GT(engineRequests(), 0u);
  EXPECT_EQ(node->record.syncSchAddr, sync);
  EXPECT_EQ(node->record.delayRespHashAddr, hash);
  // Nothing enabled: nothing to rewrite.
  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_SYNC);
  PTP2_UnicastNode_T_stopMessage(node, PTP2_MSG_DELAY_RESP);
  model_->reset_counts();
  PTP2_UnicastNode_T_updateMac(node);
  EXPECT_EQ(engineRequests(), 0u);
}

// A hundred nodes, the paused one included, give two sleeps. Each of the 99 running nodes has its
// Sync and its Delay_Resp cancelled and created again, hence 2 * 99 = 198 cancels; the paused one
// adds none and stays out of the engine.
TEST_F(NodeControlTest, ReprogrammingAllNodesRecreatesWhatWasProgrammedAndYieldsEveryFiftyNodes) {
  kit::SteppingClock clock;
  plat::ScopedClock scoped(clock);
  const Identity pausedId = identity(200);
  const PortAddress pausedAddress = ipv6("2001:db8::200");
  PTP2_UnicastNode_T* paused = PTP2_UnicastPort_T_addNode(port_, pausedId.data(), &pausedAddress, 1, 1, 0, 1);
  ASSERT_NE(paused, nullptr);
  PTP2_UnicastNode_T_startMessage(paused, PTP2_MSG_SYNC, 0, 60);
  for (int i = 1; i < 100; ++i) {
    const std::string address = "2001:db8::1:" + std::to_string(i);
    PTP2_UnicastNode_T* node = add(static_cast<std::uint8_t>(i), address.c_str());
    ASSERT_NE(node, nullptr);
    PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, -4, 60);
    PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_DELAY_RESP, -4, 60);
  }
  const std::uint32_t cancels = ptpengine::packetEngineCancelCount();
  PTP2_UnicastPort_T_reprogramAllNodes(port_);
  EXPECT_EQ(ptpengine::packetEngineCancelCount() - cancels, 2u * 99u);
  EXPECT_EQ(clock.sleeps(), 2);
  EXPECT_EQ(engineView(paused->record), (EngineView{false, false, false, false}));
  EXPECT_EQ(engineView(find(7)->record), (EngineView{true, false, true, true}));
}

}  // namespace
}  // namespace ptpgm::test
