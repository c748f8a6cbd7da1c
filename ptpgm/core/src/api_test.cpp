/*
 * Drives the PTP2_Api_ control functions against the api object, environment, queue and fakes of
 * CoreFixture, and checks return codes, stored values, queued events and recorded calls. One table
 * of setter calls is replayed in three states: before start, where setters refuse; started with
 * the port not running, where they write the environment directly; and running, where they only
 * queue an event that changes the environment once it is handled. The other tests cover operations
 * that bypass that split, events that carry copied data, getters, port-state alarms, the
 * management mailbox and the stack's global hooks. Loops that start the api in each pass also stop
 * it there, so that every row begins from a fresh start.
 */
#include "ptpgm/api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core_fixture.h"

namespace ptpgm::testing {
namespace {

using Api = PTP2_ApiState*;

// One row serves three tests, so expected is the return code after a start, whether or not the
// port runs. Before start the same call must return 0 whatever the row says.
struct SetterCase {
  const char* name;
  std::uint8_t profile;
  std::function<int(Api)> call;
  int expected;
  // Read only for accepted rows; refused rows fill both event fields with 0.
  std::uint32_t eventType;  // when accepted while running
  std::uint32_t eventValue;
  // In a refused row this tests for the refused value itself, so it must stay false after the
  // call. Rows for a message type without such a limit have no field to look at and return false.
  std::function<bool(PTP2_Env_T&)> stored;  // true once the value is in the environment
};

// Limits are probed on both sides: Announce intervals accept -4 and 4 but refuse -5 and 5,
// durations accept 10 and 1000 but refuse 9 and 1001. The first argument of the interval and
// duration setters is a message type: 11 Announce, 0 Sync, 9 Delay_Resp; others are refused. A
// negative interval travels in the event as its low byte, so -4 is 0xFC and -7 is 0xF9. Addressing
// mode 5 is reduced to 1 in the event. Profile 6 narrows priority1: 100 is refused there but
// accepted under profile 0.
const SetterCase kSetterCases[] = {
    {"auto negotiation", 0, [](Api a) { return PTP2_Api_setAutoNegotiation(a, 1); }, 1, 4, 1,
     [](PTP2_Env_T& e) { return e.defaultDs.unicastNegotiation == 1; }},
    {"priority1 100", 0, [](Api a) { return PTP2_Api_setPriority1(a, 100); }, 1, 7, 100,
     [](PTP2_Env_T& e) { return e.defaultDs.priority1 == 100; }},
    {"priority1 100 profile 6", 6, [](Api a) { return PTP2_Api_setPriority1(a, 100); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.priority1 == 100; }},
    {"priority1 128 profile 6", 6, [](Api a) { return PTP2_Api_setPriority1(a, 128); }, 1, 7, 128,
     [](PTP2_Env_T& e) { return e.defaultDs.priority1 == 128; }},
    {"priority2", 6, [](Api a) { return PTP2_Api_setPriority2(a, 7); }, 1, 8, 7,
     [](PTP2_Env_T& e) { return e.defaultDs.priority2 == 7; }},
    {"two step", 0, [](Api a) { return PTP2_Api_setTwoStep(a, 1); }, 1, 17, 1,
     [](PTP2_Env_T& e) { return e.defaultDs.twoStepFlag == 1; }},
    {"management addressing 5", 0, [](Api a) { return PTP2_Api_setMgmtAddrMode(a, 5); }, 1, 51, 1,
     [](PTP2_Env_T& e) { return e.mgmtAddrMode != 0; }},
    {"Announce interval -4", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 11, -4); }, 1, 18, 0xFC,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_ANNOUNCE] == -4; }},
    {"Announce interval 4", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 11, 4); }, 1, 18, 4,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_ANNOUNCE] == 4; }},
    {"Announce interval -5", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 11, -5); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_ANNOUNCE] == -5; }},
    {"Announce interval 5", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 11, 5); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_ANNOUNCE] == 5; }},
    {"Sync interval -7", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 0, -7); }, 1, 19, 0xF9,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_SYNC] == -7; }},
    {"Sync interval 7", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 0, 7); }, 1, 19, 7,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_SYNC] == 7; }},
    {"Sync interval 8", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 0, 8); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_SYNC] == 8; }},
    {"Delay_Resp interval -7", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 9, -7); }, 1, 20, 0xF9,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_DELAY_RESP] == -7; }},
    {"Delay_Resp interval -8", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 9, -8); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.minLogInterval[PTP2_UNICAST_DELAY_RESP] == -8; }},
    {"interval of Follow_Up", 0, [](Api a) { return PTP2_Api_setIntervalLimit(a, 8, 0); }, 0, 0, 0,
     [](PTP2_Env_T&) { return false; }},
    {"Announce duration 10", 0, [](Api a) { return PTP2_Api_setDurationLimit(a, 11, 10); }, 1, 21, 10,
     [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_ANNOUNCE] == 10; }},
    {"Sync duration 1000", 0, [](Api a) { return PTP2_Api_setDurationLimit(a, 0, 1000); }, 1, 22, 1000,
     [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_SYNC] == 1000; }},
    {"Delay_Resp duration 1000", 0, [](Api a) { return PTP2_Api_setDurationLimit(a, 9, 1000); }, 1, 23, 1000,
     [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_DELAY_RESP] == 1000; }},
    {"duration 9", 0, [](Api a) { return PTP2_Api_setDurationLimit(a, 11, 9); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_ANNOUNCE] == 9; }},
    {"duration 1001", 0, [](Api a) { return PTP2_Api_setDurationLimit(a, 0, 1001); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.maxDuration[PTP2_UNICAST_SYNC] == 1001; }},
    {"duration of Pdelay", 0, [](Api a) { return PTP2_Api_setDurationLimit(a, 2, 100); }, 0, 0, 0,
     [](PTP2_Env_T&) { return false; }},
    {"Announce timeout 2", 0, [](Api a) { return PTP2_Api_setAnnounceTimeout(a, 2); }, 1, 28, 2,
     [](PTP2_Env_T& e) { return e.defaultDs.announceReceiptTimeout == 2; }},
    {"Announce timeout 10", 0, [](Api a) { return PTP2_Api_setAnnounceTimeout(a, 10); }, 1, 28, 10,
     [](PTP2_Env_T& e) { return e.defaultDs.announceReceiptTimeout == 10; }},
    {"Announce timeout 1", 0, [](Api a) { return PTP2_Api_setAnnounceTimeout(a, 1); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.announceReceiptTimeout == 1; }},
    {"Announce timeout 11", 0, [](Api a) { return PTP2_Api_setAnnounceTimeout(a, 11); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.announceReceiptTimeout == 11; }},
    {"max clients 1", 0, [](Api a) { return PTP2_Api_setMaxClients(a, 1); }, 1, 24, 1,
     [](PTP2_Env_T& e) { return e.defaultDs.maxClients == 1; }},
    {"max clients 1005", 0, [](Api a) { return PTP2_Api_setMaxClients(a, 1005); }, 1, 24, 1005,
     [](PTP2_Env_T& e) { return e.defaultDs.maxClients == 1005; }},
    {"max clients 0", 0, [](Api a) { return PTP2_Api_setMaxClients(a, 0); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.maxClients == 0; }},
    {"max clients 1006", 0, [](Api a) { return PTP2_Api_setMaxClients(a, 1006); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.maxClients == 1006; }},
    {"max packets 1", 0, [](Api a) { return PTP2_Api_setMaxPackets(a, 1); }, 1, 25, 1,
     [](PTP2_Env_T& e) { return e.defaultDs.maxMessageRate == 1; }},
    {"max packets 0", 0, [](Api a) { return PTP2_Api_setMaxPackets(a, 0); }, 0, 0, 0,
     [](PTP2_Env_T& e) { return e.defaultDs.maxMessageRate == 0; }},
};

// Adds only the reset of the environment that the table tests need; the remaining tests use it as
// a plain CoreFixture.
struct SetterTest : CoreFixture {
  // Values no case sets, so that a case sees its own store.
  void poison() {
    // Both table tests call this after start and before the setter. A row added to the table must
    // avoid the values below, or its stored check would be true before the setter ran.
    PTP2_DefaultDS_T& ds = env().defaultDs;
    ds.unicastNegotiation = 0;
    ds.priority1 = ds.priority2 = 1;
    ds.twoStepFlag = 0;
    // The three slots are the unicast message kinds that have limits, indexed by the PTP2_UNICAST_
    // constants. Both fillers lie within the accepted ranges, yet no row uses 1 as an interval or
    // 500 as a duration.
    for (unsigned i = 0; i < 3; ++i) {
      ds.minLogInterval[i] = 1;
      ds.maxDuration[i] = 500;
    }
    ds.announceReceiptTimeout = 5;
    ds.maxClients = 500;
    ds.maxMessageRate = 500;
    env().mgmtAddrMode = 0;
  }
};

TEST_F(SetterTest, NotRunningStoresAtOnceAndQueuesNothing) {
  for (const SetterCase& c : kSetterCases) {
    SCOPED_TRACE(c.name);
    start(false);
    poison();
    // The call takes no api object, so each row sets its own profile, 0 included, and does not
    // depend on what a profile 6 row left behind.
    PTP2_ClockItf_T_setProfile(c.profile);
    EXPECT_EQ(c.call(api.get()), c.expected);
    // Covers both outcomes: an accepted value must be in the environment already, and a refused
    // one must not have been written on the way to the refusal.
    EXPECT_EQ(c.stored(env()), c.expected == 1);
    EXPECT_EQ(PTP2_EnvQueue_isEmpty(&queue()), 1);
    PTP2_Api_stop(api.get());
  }
}

TEST_F(SetterTest, RunningQueuesTheEventAndLeavesTheEnvironment) {
  for (const SetterCase& c : kSetterCases) {
    SCOPED_TRACE(c.name);
    start(true);
    poison();
    PTP2_ClockItf_T_setProfile(c.profile);
    EXPECT_EQ(c.call(api.get()), c.expected);
    // Checked before any event is handled, so it must be false for accepted rows too: while the
    // port runs, the setter may not touch the environment itself.
    EXPECT_FALSE(c.stored(env()));
    std::vector<PTP2_EnvEvent_T> events = drainQueue();
    if (c.expected == 1) {
      // Fatal on purpose, because the next lines read events[0], which does not exist in an empty
      // vector.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].eventType, c.eventType);
      EXPECT_EQ(events[0].value, c.eventValue);
      // The dispatcher applies it.
      PTP2_Env_T_handleEvent(&env(), &events[0]);
      // Closes the round trip through the event. For "Sync interval -7" the value 0xF9 must be
      // stored as the signed -7, not as 249.
      EXPECT_TRUE(c.stored(env()));
    } else {
      // A refused value must be stopped in the setter; it may not reach the queue and be rejected
      // later.
      EXPECT_TRUE(events.empty());
    }
    PTP2_Api_stop(api.get());
  }
}

TEST_F(SetterTest, EverySetterRefusesBeforeStart) {
  for (const SetterCase& c : kSetterCases) {
    SCOPED_TRACE(c.name);
    // Nothing was started here, so rows that are accepted elsewhere must give 0 as well.
    EXPECT_EQ(c.call(api.get()), 0);
  }
  EXPECT_EQ(PTP2_Api_resetNvm(api.get()), 0);
  EXPECT_EQ(PTP2_Api_setTransportMode(api.get(), 1, 2), 0);
  EXPECT_EQ(PTP2_Api_setDurationExtension(api.get(), 5), 0);
  // A valid output pointer, so that the 0 comes from the absent start and not from a null
  // argument.
  std::uint8_t byte = 0;
  EXPECT_EQ(PTP2_Api_getPriority1(api.get(), &byte), 0);
  EXPECT_EQ(PTP2_Api_enablePort(api.get(), 1), 0);
}

// For these calls a result of 1 means the value was accepted, not that it will take effect: with
// the queue full the event is dropped and the environment keeps its old priority2. The calls that
// send messages to clients differ and return 0 in that situation.
TEST_F(SetterTest, ASetterWhoseEventTheFullQueueRefusesStillSucceeds) {
  start(true);
  fillQueue(PTP2_ENV_QUEUE_SIZE);
  EXPECT_EQ(PTP2_Api_setPriority2(api.get(), 9), 1);
  EXPECT_EQ(PTP2_Api_refreshTemplates(api.get()), 1);
  EXPECT_EQ(queue().count, PTP2_ENV_QUEUE_SIZE);
  EXPECT_NE(env().defaultDs.priority2, 9);
}

TEST_F(SetterTest, TransportModeAndNvmGoToTheirOwnersWhenNotRunning) {
  start(false);
  // Only the second argument shows up in what follows; 77 appears neither in the recorded module
  // call nor in the event value.
  EXPECT_EQ(PTP2_Api_setTransportMode(api.get(), 77, -2), 1);
  EXPECT_EQ(modules.calls(), std::vector<std::string>{"setTransportMode -2"});
  std::uint8_t mode = 0;
  EXPECT_EQ(PTP2_Api_getTransportMode(api.get(), &mode), 1);
  // The getter hands out an unsigned byte, so the mode -2 reads back as 0xFE.
  EXPECT_EQ(mode, 0xFE);

  // Written straight into the environment so that the save has a recognisable value to carry into
  // the stored configuration. The reset must then bring that configuration back to 128.
  env().defaultDs.priority1 = 17;
  EXPECT_EQ(PTP2_Api_saveNvm(api.get()), 1);
  PTP2_DefaultDS_T saved{};
  PTP2_ClockItf_T_getDefaultDsConfig(&saved);
  EXPECT_EQ(saved.priority1, 17);
  EXPECT_EQ(PTP2_Api_resetNvm(api.get()), 1);
  PTP2_ClockItf_T_getDefaultDsConfig(&saved);
  EXPECT_EQ(saved.priority1, 128);
  EXPECT_EQ(PTP2_Api_refreshDscp(api.get()), 1);
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(&queue()), 1);

  PTP2_Api_stop(api.get());
  // The same operations again with the port running: now each must become an event rather than act
  // at once.
  start(true);
  EXPECT_EQ(PTP2_Api_setTransportMode(api.get(), 77, -2), 1);
  EXPECT_EQ(PTP2_Api_saveNvm(api.get()), 1);
  EXPECT_EQ(PTP2_Api_resetNvm(api.get()), 1);
  EXPECT_EQ(PTP2_Api_refreshDscp(api.get()), 1);
  std::vector<std::uint32_t> types;
  for (const PTP2_EnvEvent_T& e : drainQueue()) {
    types.push_back(e.eventType);
    if (e.eventType == PTP2_EV_TRANSPORT_MODE) {
      // The event carries -2 as a 16-bit pattern, 0xFFFE, where the getter gave the 8-bit 0xFE.
      EXPECT_EQ(e.value, 0xFFFEu);
    }
  }
  // Events leave the queue in the order of the calls: transport mode 36, save 38, reset 37, DSCP
  // refresh 11.
  EXPECT_EQ(types, (std::vector<std::uint32_t>{36, 38, 37, 11}));
  // The queue was drained but its events were not handled, so the modules must have seen nothing.
  EXPECT_TRUE(modules.calls().empty());
}

// Has no event fields, because these operations must leave the queue empty in both states.
struct ImmediateCase {
  const char* name;
  std::uint8_t profile;
  std::function<int(Api)> call;
  int expected;
  // Takes the whole api object and not just the environment, since the duration extension and the
  // lease margin are kept outside the environment.
  std::function<bool(Api)> effect;
};

TEST_F(SetterTest, ImmediateOperationsActAtOnceInBothStates) {
  // Under profile 6 the domain must lie in 44 to 63, with 43 and 64 as the refused neighbours;
  // profile 0 accepts 200. The extension may be 0 to 1000. The environment is not poisoned here,
  // so the value of a refused row must differ from what start leaves, or its effect check would
  // fail.
  const ImmediateCase cases[] = {
      {"domain 43 profile 6", 6, [](Api a) { return PTP2_Api_setDomain(a, 43); }, 0,
       [](Api a) { return a->env.defaultDs.domainNumber == 43; }},
      {"domain 44 profile 6", 6, [](Api a) { return PTP2_Api_setDomain(a, 44); }, 1,
       [](Api a) { return a->env.defaultDs.domainNumber == 44; }},
      {"domain 63 profile 6", 6, [](Api a) { return PTP2_Api_setDomain(a, 63); }, 1,
       [](Api a) { return a->env.defaultDs.domainNumber == 63; }},
      {"domain 64 profile 6", 6, [](Api a) { return PTP2_Api_setDomain(a, 64); }, 0,
       [](Api a) { return a->env.defaultDs.domainNumber == 64; }},
      {"domain 200 profile 0", 0, [](Api a) { return PTP2_Api_setDomain(a, 200); }, 1,
       [](Api a) { return a->env.defaultDs.domainNumber == 200; }},
      {"extension 0", 0, [](Api a) { return PTP2_Api_setDurationExtension(a, 0); }, 1,
       [](Api a) { return a->durationExtension == 0u; }},
      {"extension 1000", 0, [](Api a) { return PTP2_Api_setDurationExtension(a, 1000); }, 1,
       [](Api a) { return a->durationExtension == 1000u; }},
      {"extension 1001", 0, [](Api a) { return PTP2_Api_setDurationExtension(a, 1001); }, 0,
       [](Api a) { return a->durationExtension == 1001u; }},
      {"lease margin", 0, [](Api a) { return PTP2_Api_setLeaseMargin(a, 5); }, 1,
       [](Api a) { return a->leaseMargin == 5u; }},
  };
  for (bool running : {false, true}) {
    for (const ImmediateCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (running ? " running" : " not running"));
      start(running);
      PTP2_ClockItf_T_setProfile(c.profile);
      EXPECT_EQ(c.call(api.get()), c.expected);
      EXPECT_EQ(c.effect(api.get()), c.expected == 1);
      // Must hold in the running pass too, which is what separates these operations from the
      // setters in the table.
      EXPECT_EQ(PTP2_EnvQueue_isEmpty(&queue()), 1);
      PTP2_Api_stop(api.get());
    }
  }
}

TEST_F(SetterTest, CorrectionsAreKeptAndTheSyncOneGoesToTheEngine) {
  // Succeeds without a start, unlike the setters. The first argument is the Delay_Resp correction,
  // the second the Sync correction, and only the second is passed on to the engine.
  EXPECT_EQ(PTP2_Api_setCorrections(api.get(), -40, 250), 1);
  EXPECT_EQ(PTP2_Api_getDelayRespCorrection(api.get()), -40);
  EXPECT_EQ(PTP2_Api_getSyncCorrection(api.get()), 250);
  EXPECT_EQ(fake.engine.calls(), std::vector<std::string>{"setCorrection 250"});
}

TEST_F(SetterTest, RunningOnlyOperationsQueueOrRefuse) {
  const std::function<int(Api)> calls[] = {
      [](Api a) { return PTP2_Api_setDithering(a, 1); },
      [](Api a) { return PTP2_Api_refreshTimeProperties(a, 1); },
      [](Api a) { return PTP2_Api_refreshDataSets(a); },
      [](Api a) { return PTP2_Api_setActiveEngine(a, 1); },
  };
  // Started but not running: these four have no direct path, so they refuse instead of storing,
  // and leave no event behind.
  start(false);
  for (const auto& call : calls) {
    EXPECT_EQ(call(api.get()), 0);
  }
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(&queue()), 1);
  PTP2_Api_stop(api.get());
  start(true);
  for (const auto& call : calls) {
    EXPECT_EQ(call(api.get()), 1);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (const PTP2_EnvEvent_T& e : drainQueue()) {
    got.emplace_back(e.eventType, e.value);
  }
  // Type and value pairs in call order. The data set refresh takes no argument, so its event, type
  // 10, carries 0.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 1}, {9, 1}, {10, 0}, {13, 1}}));
}

// Builds a binary IPv6 address of the form fd00::last; the bytes between the first and the last
// stay zero from the initialiser. So clientAddress(7) is fd00::7, which the mailbox tests also
// write as text.
PortAddress clientAddress(std::uint8_t last) {
  PortAddress a{};
  a.networkProtocol = 2;
  a.addressLength = 16;
  a.address[0] = 0xfd;
  a.address[15] = last;
  return a;
}

TEST_F(SetterTest, MessagesToClientsCarryCopiesThatTheEventOwns) {
  start(true);
  PortAddress client = clientAddress(9);
  std::uint8_t table[PTP2_ACC_MASTER_TABLE_LENGTH];
  std::memset(table, 0x5A, sizeof table);
  EXPECT_EQ(PTP2_Api_sendAccMasterTable(api.get(), &client, 3, table), 1);
  EXPECT_EQ(PTP2_Api_sendManagementRequest(api.get(), &client, 4, 0x2000), 1);
  EXPECT_EQ(PTP2_Api_sendSlaveReset(api.get(), &client, 5), 1);
  EXPECT_EQ(PTP2_Api_sendSlaveUpgrade(api.get(), &client, 6, "upgrade now"), 1);
  // Changes the caller's buffer between posting and processing, the window in which an event that
  // only pointed at it would see the change.
  table[0] = 0;  // the queued copy is unaffected
  // The modules are called from here, not from the send functions, which only queued the work.
  PTP2_Api_processEvents(api.get());
  EXPECT_EQ(modules.calls(), (std::vector<std::string>{
                                 "sendAccMasterTable 46 3 8218 9",
                                 "sendManagementRequest 4 8192 9",
                                 "sendSlaveReset 5 9",
                                 "sendSlaveUpgrade upgrade now 6",
                             }));

  // Refused by the full queue: the copies are released here (the leak check of the sanitizer
  // configuration sees any that is not).
  fillQueue(PTP2_ENV_QUEUE_SIZE);
  // A message that cannot be queued is reported with 0, so the caller learns that nothing will be
  // sent.
  EXPECT_EQ(PTP2_Api_sendAccMasterTable(api.get(), &client, 3, table), 0);
  EXPECT_EQ(PTP2_Api_sendSlaveUpgrade(api.get(), &client, 6, "x"), 0);
  EXPECT_EQ(PTP2_Api_removeNode(api.get(), table), 0);
  EXPECT_EQ(PTP2_Api_saveState(api.get(), 1, "/tmp/.ptp0_state_xfer"), 0);
}

TEST_F(SetterTest, CommandsAndStateFilesAreQueuedAsTexts) {
  start(false);
  // The command text prints each byte in hex without a leading zero: 0x00 becomes 0, 0x0a becomes
  // a and 0x01 becomes 1, giving 0:1b:c5:ff:fe:a:10:1.
  const std::uint8_t id[8] = {0x00, 0x1b, 0xc5, 0xff, 0xfe, 0x0a, 0x10, 0x01};
  EXPECT_EQ(PTP2_Api_removeNode(api.get(), id), 0) << "the port is not running";
  PTP2_Api_stop(api.get());
  start(true);
  EXPECT_EQ(PTP2_Api_removeNode(api.get(), id), 1);
  EXPECT_EQ(PTP2_Api_saveState(api.get(), 300, "/tmp/.ptp1_state_xfer"), 1);
  EXPECT_EQ(PTP2_Api_restoreState(api.get(), "/tmp/.ptp0_state_xfer"), 1);
  // Switched off so that the check at the end can show that processing the events leaves the tick
  // enabled again.
  PTP2_Api_setTickEnable(api.get(), 0);
  PTP2_Api_processEvents(api.get());
  EXPECT_EQ(modules.calls(), (std::vector<std::string>{
                                 "executeCommandLine s 0:1b:c5:ff:fe:a:10:1 r n",
                                 "writeRedundancyFile 300 /tmp/.ptp1_state_xfer",
                                 "readRedundancyFile /tmp/.ptp0_state_xfer",
                             }));
  EXPECT_EQ(PTP2_Api_isTickEnabled(api.get()), 1);
}

// Walks one event through each state: before start, started with the port off, port on, and port
// off again. Only the running port accepts it, and disabling the port closes the queue to posts
// again.
TEST_F(SetterTest, PostingNeedsAnEnvironmentAndARunningPort) {
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_TICK);
  EXPECT_EQ(PTP2_Api_postEvent(api.get(), &e, 1), 0);
  start(false);
  EXPECT_EQ(PTP2_Api_postEvent(api.get(), &e, 1), 0);
  PTP2_Api_enablePort(api.get(), 1);
  EXPECT_EQ(PTP2_Api_postEvent(api.get(), &e, 1), 1);
  PTP2_Api_enablePort(api.get(), 0);
  EXPECT_EQ(PTP2_Api_postEvent(api.get(), &e, 1), 0);
}

// ---- getters and the service load ----

TEST_F(SetterTest, GettersReadTheEnvironment) {
  start(true);
  env().defaultDs.minLogInterval[PTP2_UNICAST_DELAY_RESP] = -5;
  env().defaultDs.maxDuration[PTP2_UNICAST_ANNOUNCE] = 600;
  // The packet rate is handed out as a whole number with the fraction cut off: 129.9 must read as
  // 129, not 130.
  env().defaultDs.messageRate = 129.9;
  env().defaultDs.clientCount = 12;
  std::int8_t interval = 0;
  std::uint32_t word = 0;
  EXPECT_EQ(PTP2_Api_getIntervalLimit(api.get(), 9, &interval), 1);
  EXPECT_EQ(interval, -5);
  // Type 1 has no interval limit, so the getter refuses it, just as the duration getter refuses
  // type 12 below.
  EXPECT_EQ(PTP2_Api_getIntervalLimit(api.get(), 1, &interval), 0);
  EXPECT_EQ(PTP2_Api_getDurationLimit(api.get(), 11, &word), 1);
  EXPECT_EQ(word, 600u);
  EXPECT_EQ(PTP2_Api_getDurationLimit(api.get(), 12, &word), 0);
  EXPECT_EQ(PTP2_Api_getPacketRate(api.get(), &word), 1);
  EXPECT_EQ(word, 129u);
  EXPECT_EQ(PTP2_Api_getClientCount(api.get(), &word), 1);
  EXPECT_EQ(word, 12u);
  EXPECT_EQ(PTP2_Api_getClientCount(api.get(), nullptr), 0);
  // The engine's raw 0x10 must come back as 1: the getter reports a flag, not the engine's value.
  fake.engine.dithering = 0x10;
  std::uint8_t byte = 0;
  EXPECT_EQ(PTP2_Api_getDithering(api.get(), &byte), 1);
  EXPECT_EQ(byte, 1);
  // Makes the fake engine fail. The getter has to ask the engine on each call and turn that
  // failure into 0.
  fake.engine.result = -1;
  EXPECT_EQ(PTP2_Api_getDithering(api.get(), &byte), 0);

  PTP2_Api_enablePort(api.get(), 0);
  // Still a successful read: the port being off gives a count of 0 and not a refusal.
  EXPECT_EQ(PTP2_Api_getClientCount(api.get(), &word), 1);
  EXPECT_EQ(word, 0u) << "no clients while the port does not run";
}

struct LoadCase {
  std::uint32_t clients;
  std::uint32_t maximum;
  int result;
  std::uint8_t load;
  std::uint8_t over;
};

TEST_F(SetterTest, ServiceLoadIsAPercentageOfTheMaximum) {
  // Load is clients * 100 / maximum, capped at 100, and over becomes 1 only above the maximum: 10
  // of 10 gives 100 and 0, 11 of 10 gives 100 and 1. A few clients never read as none: 3 of 1005
  // is about 0.3 percent and reports 1. A maximum of 0 is refused and leaves both outputs
  // untouched.
  const LoadCase cases[] = {
      {0, 1005, 1, 0, 0},  {3, 1005, 1, 1, 0}, {1, 100, 1, 1, 0},       {79, 100, 1, 79, 0},     {10, 10, 1, 100, 0},
      {11, 10, 1, 100, 1}, {9, 10, 1, 90, 0},  {1006, 1005, 1, 100, 1}, {1005, 1005, 1, 100, 0}, {5, 0, 0, 0xEE, 0xEE},
  };
  start(true);
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + "/" + std::to_string(c.maximum));
    env().defaultDs.clientCount = c.clients;
    env().defaultDs.maxClients = c.maximum;
    // 0xEE is neither a percentage nor a flag, so an output that was not written stays
    // recognisable.
    std::uint8_t load = 0xEE;
    std::uint8_t over = 0xEE;
    EXPECT_EQ(PTP2_Api_getServiceLoad(api.get(), &load, &over), c.result);
    EXPECT_EQ(load, c.load);
    EXPECT_EQ(over, c.over);
  }
}

// ---- port state ----

TEST_F(SetterTest, PortStateChangesRaiseTheirAlarm) {
  // Comes back as the second field of every expected alarm.
  shell.alarmInstance = 255;
  start(false);
  PTP2_Api_enablePort(api.get(), 1);  // Unicast addressing: LISTENING is reported as MASTER
  EXPECT_EQ(PTP2_Api_getPortState(api.get()), PTP2_PORT_MASTER);
  PTP2_Api_setPortState(api.get(), PTP2_PORT_MASTER);  // unchanged: nothing
  PTP2_Api_enablePort(api.get(), 0);
  EXPECT_EQ(PTP2_Api_getPortState(api.get()), PTP2_PORT_DISABLED);
  // With this addressing mode LISTENING is no longer reported as MASTER, so the last change below
  // raises alarm 87 and not 85.
  PTP2_ClockItf_T_setAddressingMode(1);
  PTP2_Api_setPortState(api.get(), PTP2_PORT_PASSIVE);
  PTP2_Api_setPortState(api.get(), PTP2_PORT_LISTENING);
  using C = FakeAlarms::Call;
  // One alarm per real change, in order: MASTER 85, DISABLED 88, PASSIVE 86, LISTENING 87. The
  // repeated MASTER adds none.
  EXPECT_EQ(fake.alarms.calls(),
            (std::vector<C>{{85, 255, 1, 0, {}}, {88, 255, 1, 0, {}}, {86, 255, 1, 0, {}}, {87, 255, 1, 0, {}}}));
  // Only enabling and disabling the port reaches the stack; setting a port state directly does
  // not.
  EXPECT_EQ(fake.stack.calls(), (std::vector<std::string>{"clockEnablePort 1", "clockEnablePort 0"}));
}

TEST_F(SetterTest, TheStandbyCardRaisesNoPortStateAlarm) {
  // The port is still switched on and off as before; the standby flag suppresses the alarms for
  // those changes.
  shell.standby = 1;
  start(false);
  PTP2_Api_enablePort(api.get(), 1);
  PTP2_Api_enablePort(api.get(), 0);
  EXPECT_TRUE(fake.alarms.calls().empty());
}

// ---- management-response mailbox ----

struct MailboxTest : CoreFixture {
  // Every mailbox test begins with a running port, which arming a request requires. The header
  // bytes count up from 0xA0, so a shifted or partial copy shows.
  MailboxTest() {
    start(true);
    for (std::uint8_t i = 0; i < PTP2_MGMT_HEADER_LENGTH; ++i) {
      header[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
  }
  // Plays the receiving side. The 0x33 filler differs from the header bytes, so the join between
  // header and payload can be checked. A length of 0 passes the data pointer of an empty vector,
  // which may be null.
  int deliver(const PortAddress& from, std::uint16_t id, std::uint16_t payloadLength) {
    std::vector<std::uint8_t> payload(payloadLength, 0x33);
    return PTP2_Api_deliverMgmtResponse(api.get(), header, &from, id, payload.data(), payloadLength);
  }
  std::uint8_t header[PTP2_MGMT_HEADER_LENGTH];
  std::uint8_t out[PTP2_MGMT_RESPONSE_MAX + 16];
  // Starts at a value no response can have, so that the 0 written on a timeout is visible.
  std::uint16_t length = 0xFFFF;
};

TEST_F(MailboxTest, TheExpectedAnswerIsHandedToTheWaiter) {
  PortAddress client = clientAddress(7);
  // The order is arm, deliver, wait. Everything runs on one thread, so the answer is already in
  // the mailbox when the wait begins.
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &client, 2, 0x2000), 1);
  EXPECT_EQ(deliver(client, 0x2000, 12), 1);
  EXPECT_EQ(deliver(client, 0x2000, 12), 0) << "the mailbox is already filled";
  ASSERT_EQ(PTP2_Api_waitMgmtResponse(api.get(), out, &length), 1);
  // 10 header bytes followed by the 12 payload bytes; the payload therefore starts at out[10] and
  // ends at out[21].
  EXPECT_EQ(length, 22);
  EXPECT_EQ(0, std::memcmp(out, header, sizeof header));
  EXPECT_EQ(out[10], 0x33);
  EXPECT_EQ(out[21], 0x33);
}

TEST_F(MailboxTest, WrongIdWrongSourceAndOversizedAnswersAreRefused) {
  PortAddress client = clientAddress(7);
  PortAddress other = clientAddress(8);
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &client, 2, 0x2000), 1);
  EXPECT_EQ(deliver(client, 0x2001, 4), 0);
  EXPECT_EQ(deliver(other, 0x2000, 4), 0);
  EXPECT_EQ(deliver(client, 0x2000, PTP2_MGMT_PAYLOAD_MAX + 1), 0);
  // The three refusals before this must not use up the armed request: the right answer, at exactly
  // the largest payload, is still taken.
  EXPECT_EQ(deliver(client, 0x2000, PTP2_MGMT_PAYLOAD_MAX), 1);
  ASSERT_EQ(PTP2_Api_waitMgmtResponse(api.get(), out, &length), 1);
  EXPECT_EQ(length, PTP2_MGMT_RESPONSE_MAX);
}

TEST_F(MailboxTest, ALateAnswerIsRefusedAfterTheWaitTimedOut) {
  PortAddress client = clientAddress(7);
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &client, 2, 0x2000), 1);
  // Time is read from the fake clock, the one on which the 3 s of the wait must show.
  std::int64_t before = fake.clock.now_ns();
  EXPECT_EQ(PTP2_Api_waitMgmtResponse(api.get(), out, &length), 0);
  EXPECT_GE(fake.clock.now_ns() - before, 3000000000LL) << "the wait lasts its 3 s";
  EXPECT_EQ(length, 0);
  // The timeout disarms the mailbox, so an answer that would have matched earlier cannot be left
  // for the next request.
  EXPECT_EQ(deliver(client, 0x2000, 4), 0);
}

TEST_F(MailboxTest, NothingIsAcceptedBeforeARequestIsArmed) {
  // A zero address with id 0 is what an unarmed, zeroed mailbox might compare equal to; it must be
  // refused because no request is pending.
  PortAddress zero{};
  zero.networkProtocol = 2;
  EXPECT_EQ(deliver(zero, 0, 0), 0);
  EXPECT_EQ(PTP2_Api_waitMgmtResponse(api.get(), out, &length), 0);
}

TEST_F(MailboxTest, TheMulticastGroupAndATextTargetMatch) {
  PortAddress text{};
  // Protocol 1 here carries the address as characters. Seven are copied and the zeroed rest of the
  // array ends the text.
  text.networkProtocol = 1;
  std::memcpy(text.address, "fd00::7", 7);
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &text, 2, 0x2000), 1);
  PortAddress group{};
  group.networkProtocol = 2;
  const std::uint8_t ff02_181[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
  std::memcpy(group.address, ff02_181, 16);
  // The request named fd00::7, yet an answer carrying the multicast group ff02::181 is accepted as
  // well.
  EXPECT_EQ(deliver(group, 0x2000, 1), 1);
  ASSERT_EQ(PTP2_Api_waitMgmtResponse(api.get(), out, &length), 1);

  // The request was used up by the successful wait, so it has to be armed again for the second
  // answer.
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &text, 2, 0x2000), 1);
  EXPECT_EQ(deliver(clientAddress(7), 0x2000, 1), 1) << "fd00::7 sent as text is the binary fd00::7";

  PortAddress bad{};
  bad.networkProtocol = 1;
  std::memcpy(bad.address, "10.0.0.1", 8);
  EXPECT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &bad, 2, 0x2000), 0) << "not an address of this port";
  PTP2_Api_enablePort(api.get(), 0);
  // The same target was accepted above, so the address is not the reason for this refusal.
  EXPECT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &text, 2, 0x2000), 0) << "not running";
}

TEST_F(MailboxTest, AWaitingRequestWakesWhenTheEngineStops) {
  PortAddress client = clientAddress(7);
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api.get(), &client, 2, 0x2000), 1);
  // The stop comes between arming and waiting, so the wait for the armed request must return 0.
  PTP2_Api_stop(api.get());
  EXPECT_EQ(PTP2_Api_waitMgmtResponse(api.get(), out, &length), 0);
}

// ---- the stack's hooks ----

TEST_F(SetterTest, TheStacksHooksReachTheControlInterface) {
  DaemonFacts facts;
  // The hooks refer to the api and to facts, so both must outlive them. Declared in this order,
  // the installation is undone first, then hooks and facts are destroyed.
  StackHooks hooks(*api, facts);
  ptp2::ScopedDaemonApi installed(hooks);
  start(true);
  PTP2_Api_setTickEnable(api.get(), 1);
  env().defaultDs.priority1 = 44;
  PTP2_Api_setCorrections(api.get(), 3, 4);
  // The leading :: selects the stack's global functions, which take no api argument and find this
  // api through the installed hooks.
  EXPECT_EQ(::PTP2_Api_isRunning(), 1);
  EXPECT_EQ(::PTP2_Api_isTickEnabled(), 1);
  std::uint8_t p = 0;
  EXPECT_EQ(::PTP2_Api_getPriority1(&p), 1);
  EXPECT_EQ(p, 44);
  EXPECT_EQ(::PTP2_Api_getSyncCorrectionValue(), 4);
  EXPECT_EQ(::PTP2_Api_getDelayCorrectionValue(), 3);
  EXPECT_EQ(::PTP2_Api_refreshTimeProperties(0), 1);
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_UNICAST_FRAME);
  EXPECT_EQ(::PTP2_Api_postEvent(&e, 1), 1);
  std::vector<std::uint32_t> types;
  for (const PTP2_EnvEvent_T& got : drainQueue()) {
    types.push_back(got.eventType);
  }
  // The refresh, type 9, and the posted frame event, type 42, arrive in call order in the same
  // queue that the control interface uses.
  EXPECT_EQ(types, (std::vector<std::uint32_t>{9, 42}));
}

}  // namespace
}  // namespace ptpgm::testing
