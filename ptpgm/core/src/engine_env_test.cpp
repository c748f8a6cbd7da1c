/*
 * Drives the environment's dispatcher through its event queue and checks what comes out at the far
 * side: calls recorded by the fake engine, the fake stack and the recording modules, and fields of
 * the environment's data sets. A test queues one or more events, drains the queue on its own
 * thread and compares the recorded calls as complete ordered lists, so an extra call fails as
 * surely as a lacking one. The recorders keep their calls until cleared, and loops that check them
 * per row clear them first. The last test builds its own state to follow start, re-initialisation
 * and stop.
 */
#include "ptpgm/engine_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "core_fixture.h"
#include "ptpgm/stack_build.h"

namespace ptpgm::testing {
namespace {

using Strings = std::vector<std::string>;

// One row of the table: the event to post and the complete, ordered lists of engine and module
// calls it must cause. An empty list is a check too: no call of that kind may be made.
struct EventCase {
  std::uint32_t type;
  std::uint32_t value;
  Strings engineCalls;
  Strings moduleCalls;
  std::function<bool(PTP2_Env_T&)> effect;  // null: nothing to check in the environment
};

struct EventTableTest : CoreFixture {
  EventTableTest() { start(true); }
  // Posts the event and drains the queue before returning, so the caller can check the results at
  // once. A failed ASSERT leaves this helper but not the calling test, which goes on to its own
  // checks.
  void run(PTP2_EnvEvent_T& e) {
    ASSERT_EQ(PTP2_Api_postEvent(api.get(), &e, 0), 1);
    PTP2_Api_processEvents(api.get());
  }
};

// Runs the rows against one environment, so settings made by an early row are still in force for
// later ones. A new row should check values that no earlier row has left behind, or its effect
// proves nothing.
TEST_F(EventTableTest, EachDefinedTypeReachesItsHandler) {
  // Values are narrowed by the handlers, and several rows are chosen to show it: 0xFD read as a
  // signed octet is -3, 0xFFFE read as a signed 16-bit number is -2, 0x1FF2B keeps its low octet
  // 0x2B as the domain, and 0x10001 selects engine 1.
  const EventCase cases[] = {
      {4, 1, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.unicastNegotiation == 1; }},
      {7,
       100,
       {"updateTemplate 0"},
       {},
       [](PTP2_Env_T& e) { return e.defaultDs.priority1 == 100 && e.parentDs.grandmasterPriority1 == 100; }},
      {8,
       90,
       {"updateTemplate 0"},
       {},
       [](PTP2_Env_T& e) { return e.defaultDs.priority2 == 90 && e.parentDs.grandmasterPriority2 == 90; }},
      {9, 0, {"updateTemplate 0"}, {}, nullptr},
      {10, 0, {"updateTemplate 0"}, {}, nullptr},
      {11, 0, {"updateTemplate 0"}, {}, nullptr},
      {12, 0, {"updateTemplate 0"}, {}, nullptr},
      {13, 0x10001, {"setActiveEngine 1"}, {}, nullptr},
      {16, 1, {"setDithering 1"}, {}, nullptr},
      {17,
       1,
       {},
       {"reprogramAllClients"},
       [](PTP2_Env_T& e) { return e.defaultDs.twoStepFlag == 1 && PTP2_ClockItf_T_isTwoStep() == 1; }},
      {18, 0xFD, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_ANNOUNCE] == -3; }},
      {19, 0xFA, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_SYNC] == -6; }},
      {20, 2, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_DELAY_RESP] == 2; }},
      {21, 300, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_ANNOUNCE] == 300; }},
      {22, 301, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_SYNC] == 301; }},
      {23, 302, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_DELAY_RESP] == 302; }},
      {24, 10, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.maxClients == 10; }},
      {25, 5000, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.maxMessageRate == 5000; }},
      {26, 7, {}, {"buildClientListSnapshot 7"}, nullptr},
      {27, 0, {}, {"fillClientMacSnapshot"}, nullptr},
      {29, 0x1FF2B, {}, {}, [](PTP2_Env_T& e) { return e.defaultDs.domainNumber == 0x2B; }},
      {36, 0xFFFE, {}, {"setTransportMode -2"}, nullptr},
      {43, 1, {}, {"setPortState 6"}, nullptr},
      {43, 2, {}, {"setPortState 3"}, nullptr},
      {51, 1, {}, {}, [](PTP2_Env_T& e) { return e.mgmtAddrMode == 1; }},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE("event " + std::to_string(c.type) + " value " + std::to_string(c.value));
    // Both recorders are emptied before the event, otherwise the exact comparisons below would
    // also see the calls of the rows before.
    fake.engine.clear();
    modules.clear();
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, c.type);
    e.value = c.value;
    run(e);
    EXPECT_EQ(fake.engine.calls(), c.engineCalls);
    EXPECT_EQ(modules.calls(), c.moduleCalls);
    // A row with nullptr holds an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.effect) {
      EXPECT_TRUE(c.effect(env()));
    }
  }
}

// Posting accepts a type that has no handler; it is the dispatcher that reports it, with one
// printed line per event, and then goes on with the queue.
TEST_F(EventTableTest, UndefinedTypesPrintAndTheLoopGoesOn) {
  PTP2_EnvEvent_T e;
  // Twelve types, which the count in the loop building the expected output has to match. Nothing
  // is drained here, so they wait in the queue together.
  for (std::uint32_t type : {3u, 5u, 6u, 30u, 35u, 39u, 40u, 41u, 44u, 46u, 52u, 1000u}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(PTP2_Env_T_isEventDefined(type));
    PTP2_EnvEvent_T_init(&e, type);
    ASSERT_EQ(PTP2_Api_postEvent(api.get(), &e, 0), 1);
  }
  // A defined event goes in last, behind the undefined ones. Its recorded call shows that the
  // drain got past them, and the 0 in that call is the value that init leaves.
  PTP2_EnvEvent_T_init(&e, PTP2_EV_CLIENT_LIST);
  ASSERT_EQ(PTP2_Api_postEvent(api.get(), &e, 0), 1);
  ::testing::internal::CaptureStdout();
  PTP2_Api_processEvents(api.get());
  std::string printed = ::testing::internal::GetCapturedStdout();
  std::string line = "ENV: Environment event not defined\n";
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    expected += line;
  }
  // The whole output is compared, so anything else printed during the drain fails the test.
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(modules.calls(), Strings{"buildClientListSnapshot 0"}) << "the event after them still ran";
  EXPECT_TRUE(fake.engine.calls().empty());
}

// Builds an event around a heap copy of the text, terminator included. The length is what the
// message reports and is independent of the copy: it may leave the terminator out or count it, but
// must not exceed strlen + 1. Nothing here frees the buffer, so post each result exactly once.
PTP2_EnvEvent_T withText(std::uint32_t type, const char* text, std::uint32_t length) {
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, type);
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(reinterpret_cast<char*>(buffer), text);
  PTP2_Message_set(&e.message, buffer, length, 0, 2, 0);
  return e;
}

// The handlers take over the buffers their events carry (the sanitizer configuration's leak
// check sees a buffer that is neither freed by the handler nor by the module it went to).
TEST_F(EventTableTest, BufferedEventsHandTheirBuffersOn) {
  // Length 3 leaves the terminator out, and the command must still arrive as "c;d".
  PTP2_EnvEvent_T e = withText(PTP2_EV_COMMAND, "c;d", 3);
  run(e);
  e = withText(PTP2_EV_FRAME, "frame0", 6);
  e.id = 0;
  run(e);
  e = withText(PTP2_EV_UNICAST_FRAME, "frame5", 6);
  // The event's id becomes the interface index of the receive call, hence "receiveUnicast frame5
  // 5".
  e.id = 5;
  run(e);
  e = withText(PTP2_EV_SLAVE_UPGRADE, "reboot", 6);
  e.id = 2;
  run(e);
  // Ticks are switched off first, so the 1 read after the drain can come from nothing but the
  // restore handler.
  PTP2_Api_setTickEnable(api.get(), 0);
  // The path has 21 characters; length 22 counts its terminator as well.
  e = withText(PTP2_EV_RESTORE_STATE, "/tmp/.ptp0_state_xfer", 22);
  run(e);
  EXPECT_EQ(PTP2_Api_isTickEnabled(api.get()), 1);
  // Switched off again, or the 1 left by the restore would hide a save handler that does not
  // switch ticks on.
  PTP2_Api_setTickEnable(api.get(), 0);
  e = withText(PTP2_EV_SAVE_STATE, "/tmp/.ptp1_state_xfer", 22);
  // The recorded call carries 7: the bit above the low sixteen does not reach the module.
  e.value = 0x10007;
  run(e);
  EXPECT_EQ(PTP2_Api_isTickEnabled(api.get()), 1);
  // One list over the six events, so it also proves that none of them caused a second module call.
  EXPECT_EQ(modules.calls(), (Strings{"executeCommandLine c;d", "receiveMulticast frame0 0", "receiveUnicast frame5 5",
                                      "sendSlaveUpgrade reboot 2", "readRedundancyFile /tmp/.ptp0_state_xfer",
                                      "writeRedundancyFile 7 /tmp/.ptp1_state_xfer"}));
}

// After init the event has no buffer. The post is still accepted, as run asserts, so the check for
// the missing buffer belongs to the dispatcher, and it must come before the module is called.
TEST_F(EventTableTest, EventsWithoutTheirBufferAreDiscarded) {
  for (std::uint32_t type :
       {PTP2_EV_COMMAND, PTP2_EV_FRAME, PTP2_EV_UNICAST_FRAME, PTP2_EV_ACC_MASTER_TABLE, PTP2_EV_SLAVE_UPGRADE}) {
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, type);
    run(e);
  }
  EXPECT_TRUE(modules.calls().empty());
}

// The hook queues a second command while the first is being executed. Both run in one
// processEvents call, so the drain goes on until the queue is empty instead of stopping at the
// number of events it found at the start.
TEST_F(EventTableTest, HandlersQueueingDuringADrainRunInThatDrain) {
  modules.onCommand = [this](PTP2_Env_T*, const std::string& line) {
    // Without this condition the second command would queue another one, and the drain would not
    // end.
    if (line == "first") {
      ASSERT_EQ(queueCommandLine(api.get(), "second"), 1);
    }
  };
  ASSERT_EQ(queueCommandLine(api.get(), "first"), 1);
  PTP2_Api_processEvents(api.get());
  EXPECT_EQ(modules.calls(), (Strings{"executeCommandLine first", "executeCommandLine second"}));
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(&queue()), 1);
}

// Value 1 reaches the engine as the switch mode in "updateTemplate 1" and also makes the
// dispatcher wait.
TEST_F(EventTableTest, RefreshWithAPageTogglePausesTheDispatcherForASecond) {
  std::int64_t before = fake.clock.now_ns();
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_REFRESH_TIME_PROPERTIES);
  e.value = 1;
  run(e);
  EXPECT_EQ(fake.engine.calls(), Strings{"updateTemplate 1"});
  // The wait is exactly 1000000000 ns on the fake clock. The equality holds as long as nothing
  // else in this drain advances that clock.
  EXPECT_EQ(fake.clock.now_ns() - before, 1000000000);
}

TEST_F(EventTableTest, TemplateUpdatesCarryTheDaemonsValues) {
  // The dispatcher hands the values it holds: the priority just set, the domain and the
  // corrections set at once from another thread.
  ASSERT_EQ(PTP2_Api_setDomain(api.get(), 24), 1);
  // The delay correction is the first argument and the sync correction the second: 70 and -50 come
  // back as delayCorrection and syncCorrection below.
  ASSERT_EQ(PTP2_Api_setCorrections(api.get(), 70, -50), 1);
  // Written straight into the data set with no event of its own. It must still show up in the
  // update caused by priority 1, because the values are collected when the update is made.
  env().defaultDs.priority2 = 90;
  // Drops engine calls made by the setters above, so the single updateTemplate checked below
  // belongs to the priority event.
  fake.engine.clear();
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_PRIORITY1);
  e.value = 100;
  run(e);
  ASSERT_EQ(fake.engine.calls(), Strings{"updateTemplate 0"});
  const ptpengine::TemplateDaemonValues v = fake.engine.templateValues();
  EXPECT_EQ(v.priority1, std::optional<std::uint8_t>(100));
  EXPECT_EQ(v.priority2, std::optional<std::uint8_t>(90));
  EXPECT_EQ(v.domain, std::optional<std::uint8_t>(24));
  EXPECT_EQ(v.syncCorrection, -50);
  EXPECT_EQ(v.delayCorrection, 70);
}

using TemplateValuesTest = CoreFixture;

// This fixture is used without a start, so the data sets hold nothing worth sending. The
// priorities and the domain stay empty optionals rather than zeros, which a receiver could not
// tell from real settings. The corrections do not depend on the environment and are present
// already.
TEST_F(TemplateValuesTest, HoldNoPriorityOrDomainBeforeTheEnvironmentExists) {
  ASSERT_EQ(PTP2_Api_setCorrections(api.get(), 70, -50), 1);
  const ptpengine::TemplateDaemonValues v = templateValues(env());
  EXPECT_FALSE(v.priority1.has_value());
  EXPECT_FALSE(v.priority2.has_value());
  EXPECT_FALSE(v.domain.has_value());
  EXPECT_EQ(v.syncCorrection, -50);
  EXPECT_EQ(v.delayCorrection, 70);
}

// The receipt timeout is count x interval in milliseconds, divided by 1000 with the fraction
// dropped, plus 1. The interval is a power of two in seconds.
TEST_F(EventTableTest, AnnounceTimeoutSetsTheReceiptTimerFromTheMulticastInterval) {
  struct Case {
    std::uint8_t addressing;
    std::int8_t interval;
    std::uint32_t count;
    const char* call;
  };
  // In the second row interval 0 means one second, so 10 x 1000 / 1000 + 1 gives 11. The last row
  // repeats the numbers of the first, and only the addressing differs.
  const Case cases[] = {
      {1, 1, 3, "setAnnounceReceiptTimer 7 start"},  // 3 x 2000 ms / 1000 + 1
      {2, 0, 10, "setAnnounceReceiptTimer 11 start"},
      {1, -2, 3, "setAnnounceReceiptTimer 1 start"},  // 3 x 250 ms = 750 ms: 0 + 1
      {0, 1, 3, "setAnnounceReceiptTimer 7 load"},    // Unicast: loaded, not started
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    modules.clear();
    // Addressing and interval are set before the event runs, since the event brings nothing but
    // the count.
    PTP2_ClockItf_T_setAddressingMode(c.addressing);
    PTP2_ClockItf_T_setMcastAnnounceInterval(c.interval);
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, PTP2_EV_ANNOUNCE_TIMEOUT);
    e.value = c.count;
    run(e);
    EXPECT_EQ(modules.calls(), Strings{c.call});
    // The data set keeps the count itself, not the seconds worked out from it.
    EXPECT_EQ(env().defaultDs.announceReceiptTimeout, c.count);
  }
}

TEST_F(EventTableTest, ManagementMessagesGoToTheirTargets) {
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_MGMT_REQUEST);
  // The recorded numbers are decimal: value 0x2000 is 8192 and the last address octet 0x21 is 33,
  // giving "sendManagementRequest 4 8192 33".
  e.value = 0x2000;
  e.id = 4;
  e.message.address.networkProtocol = 2;
  e.message.address.address[15] = 0x21;
  run(e);
  PTP2_EnvEvent_T_init(&e, PTP2_EV_SLAVE_RESET);
  e.id = 3;
  e.message.address.address[15] = 0x22;
  run(e);
  // In the recorded call 5 is the buffer's length, 1 the id and 8218 the value 0x201A.
  e = withText(PTP2_EV_ACC_MASTER_TABLE, "table", 5);
  e.value = 0x201A;
  e.id = 1;
  run(e);
  EXPECT_EQ(modules.calls(),
            (Strings{"sendManagementRequest 4 8192 33", "sendSlaveReset 3 34", "sendAccMasterTable 5 1 8218 0"}));
}

TEST_F(EventTableTest, NvmEventsSaveAndResetTheStoredConfiguration) {
  // Both values differ from the defaults 128 and 0 that the reset brings back, so a save or a
  // reset that did nothing would be noticed.
  env().defaultDs.priority2 = 33;
  env().defaultDs.domainNumber = 24;
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_SAVE_NVM);
  run(e);
  PTP2_DefaultDS_T stored{};
  PTP2_ClockItf_T_getDefaultDsConfig(&stored);
  EXPECT_EQ(stored.priority2, 33);
  EXPECT_EQ(stored.domainNumber, 24);
  // Only the stored copy is read back after the reset; what happens to the running data set is not
  // checked here.
  PTP2_EnvEvent_T_init(&e, PTP2_EV_RESET_NVM);
  run(e);
  PTP2_ClockItf_T_getDefaultDsConfig(&stored);
  EXPECT_EQ(stored.priority2, 128);
  EXPECT_EQ(stored.domainNumber, 0);
}

// ---- the once-a-second gate of the tick ----

TEST_F(EventTableTest, TicksRunThePortTickOncePerSecondOfClockTicks) {
  struct Step {
    std::uint32_t now;
    bool ticks;
  };
  // 100 clock ticks a second; the gate starts at 0.
  const Step steps[] = {
      {1, false},   {99, false}, {100, true},        {101, false},        {150, false},
      {199, false}, {200, true}, {0xFFFFFF00, true}, {0xFFFFFF63, false}, {0xFFFFFF50, false},
      {5, true},    {6, false},  {104, false},       {105, true},
  };
  // The gate moves only when a tick passes, so the rows depend on their order. The difference is
  // unsigned and survives the wrap: from 0xFFFFFF00, count 0xFFFFFF63 is 99 ticks on and is held
  // back, while 5 is 261 ticks on and passes. The gate is then at 5, so 104 is held back and 105
  // passes.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    modules.clear();
    fake.ticks.now = s.now;
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, PTP2_EV_TICK);
    run(e);
    EXPECT_EQ(modules.calls(), s.ticks ? Strings{"tick"} : Strings{});
  }
}

// ---- creation, re-initialisation and destruction ----

TEST(EngineLifecycleTest, CreationAndDestructionStartAndStopTheStackInOrder) {
  // Built by hand rather than by the fixture, so that the calls of the very first start can be
  // seen. The API state is declared last of these objects and is therefore destroyed before those
  // it refers to.
  FakeEnv fake;
  GmShellState shell;
  RecordingModules modules;
  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound({.clock = &clockItf});
  auto api = std::make_unique<PTP2_ApiState>(fake.env, shell, modules);
  // Start changes the debug mask, which outlives this test; the old one is put back at the end.
  std::uint32_t mask = PTP2_Debug_getMask();
  PTP2_Api_start(api.get(), 1);
  EXPECT_EQ(fake.stack.calls(), (Strings{"clockInit", "clockStart", "timestampStart", "portInit", "buildDescription"}));
  EXPECT_EQ(modules.calls(), Strings{"newUnicastPort 1"});
  EXPECT_EQ(api->env.defaultDs.maxClients, 1005u);
  EXPECT_EQ(api->env.defaultDs.minLogInterval[PTP2_UNICAST_ANNOUNCE], -4);
  EXPECT_EQ(PTP2_Debug_getMask(), 0x40000000u);

  // A second start re-initialises after the next drain: settings back to their defaults and
  // the stored priorities and domain in force.
  api->env.defaultDs.maxClients = 7;
  // The copy handed to the store carries maxClients 7 as well. The drain must still bring back
  // 1005, so that field is not taken from the store.
  PTP2_DefaultDS_T stored = api->env.defaultDs;
  stored.priority1 = 60;
  stored.domainNumber = 4;
  PTP2_ClockItf_T_setDefaultDsConfig(&stored);
  fake.stack.clear();
  // On a running environment this only leaves a request: maxClients is still 7 until the queue is
  // drained.
  PTP2_Api_start(api.get(), 1);
  EXPECT_EQ(api->env.defaultDs.maxClients, 7u);
  PTP2_Api_processEvents(api.get());
  EXPECT_EQ(fake.stack.calls(), (Strings{"clockReinit", "timestampInit", "portReinit", "resetServo"}));
  EXPECT_EQ(api->env.defaultDs.maxClients, 1005u);
  EXPECT_EQ(api->env.defaultDs.priority1, 60);
  EXPECT_EQ(api->env.defaultDs.domainNumber, 4);
  // The request is cleared once served, or the next drain would re-initialise again.
  EXPECT_EQ(api->env.reinitRequest, 0);

  fake.stack.clear();
  modules.clear();
  // The clients hear of the stop while the port is still open.
  Strings stackAtCancel{"not called"};
  // The stack's calls were cleared just before, so an empty list here means that portClose has not
  // happened yet. The initial "not called" tells this apart from a hook that did not run.
  modules.onCancelGrants = [&] { stackAtCancel = fake.stack.calls(); };
  PTP2_Api_stop(api.get());
  EXPECT_EQ(stackAtCancel, Strings{});
  EXPECT_EQ(fake.stack.calls(), (Strings{"portClose", "timestampDestroy", "freeDescription", "clockDestroy"}));
  EXPECT_EQ(modules.calls(), (Strings{"cancelGrants", "freeUnicastPort"}));
  EXPECT_EQ(PTP2_Api_processEvents(api.get()), 0);
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_TICK);
  EXPECT_EQ(PTP2_EnvQueue_put(&api->env.queue, &e, 0), 0) << "the queue went with the environment";
  PTP2_Debug_setMask(mask);
}

}  // namespace
}  // namespace ptpgm::testing
