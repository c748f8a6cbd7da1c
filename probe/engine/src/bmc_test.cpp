/*
 * Checks the best-master decision at three levels: the pure comparison of two data sets, the
 * upkeep of a port's foreign-master list, and the events and port states that follow from a
 * decision. The comparison tests need no engine, while the others run on the fixture or on a
 * two-port engine and feed it built Announces. Records are added by direct calls, so the tests
 * control how many Announces each master has to its name.
 */
#include "probe/bmc.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace probe {
namespace {

using testing::AnnounceFields;
using testing::EngineFixture;

// Keeps all quality fields equal so that only the arguments can decide. Sender and receiver both
// default to port 1, so giving them the same last identity byte makes the two port identities
// equal, which the error case with 3 and 3 relies on.
PTP2_BmcCompareData_T data(std::uint8_t gmLast, std::uint16_t steps, std::uint8_t senderLast, std::uint8_t receiverLast,
                           std::uint16_t receiverPort = 1) {
  PTP2_BmcCompareData_T d{};
  d.grandmasterIdentity[7] = gmLast;
  d.stepsRemoved = steps;
  d.grandmasterPriority1 = 128;
  d.grandmasterPriority2 = 128;
  d.clockClass = 6;
  d.clockAccuracy = 0x21;
  d.offsetScaledLogVariance = 0x4E5D;
  d.sender.clockIdentity[7] = senderLast;
  d.sender.portNumber = 1;
  d.receiver.clockIdentity[7] = receiverLast;
  d.receiver.portNumber = receiverPort;
  return d;
}

TEST(ProbeBmcCompare, DataSetComparison) {
  struct Case {
    const char* name;
    PTP2_BmcCompareData_T a;
    PTP2_BmcCompareData_T b;
    // The raw result codes: 1 and 2 mean A or B is better, 3 and 4 the same by topology, 6 a
    // receiver equal to its sender, and 7 no difference at all.
    int expected;
  };
  // Its grandmaster identity, 9, is higher than the rival's 1 and would lose, so a result of 1 can
  // only come from the priority.
  PTP2_BmcCompareData_T betterPriority = data(9, 0, 9, 1);
  betterPriority.grandmasterPriority1 = 100;
  // Bytes 1-7 match the rival's, so both count as the same grandmaster and the steps decide, 3
  // against 5. Were byte 0 compared, the quality branch would be taken instead.
  PTP2_BmcCompareData_T byteZeroOnly = data(5, 3, 5, 1);
  byteZeroOnly.grandmasterIdentity[0] = 0xFF;
  const Case cases[] = {
      {"priority1 decides between grandmasters", betterPriority, data(1, 0, 1, 1), 1},
      {"equal quality: the lower identity wins", data(2, 0, 2, 1), data(1, 0, 1, 1), 2},
      {"byte 0 takes no part", byteZeroOnly, data(5, 5, 5, 1), 1},
      {"steps 3 against 5", data(5, 3, 5, 1), data(5, 5, 5, 1), 1},
      {"steps 5 against 3", data(5, 5, 5, 1), data(5, 3, 5, 1), 2},
      {"steps 4 against 3, A's receiver lower", data(5, 4, 8, 2), data(5, 3, 5, 1), 2},
      {"steps 4 against 3, A's receiver higher", data(5, 4, 2, 8), data(5, 3, 5, 1), 4},
      {"steps 4 against 3, A's receiver is its sender", data(5, 4, 3, 3), data(5, 3, 5, 1), 6},
      {"steps 3 against 4, B's receiver lower", data(5, 3, 5, 1), data(5, 4, 8, 2), 1},
      {"steps 3 against 4, B's receiver higher", data(5, 3, 5, 1), data(5, 4, 2, 8), 3},
      {"equal steps: A's sender lower", data(5, 2, 3, 1), data(5, 2, 4, 1), 3},
      {"equal steps: A's sender higher", data(5, 2, 4, 1), data(5, 2, 3, 1), 4},
      {"equal senders: receiver port lower", data(5, 2, 3, 1, 1), data(5, 2, 3, 1, 2), 3},
      {"equal senders: receiver port higher", data(5, 2, 3, 1, 2), data(5, 2, 3, 1, 1), 4},
      {"everything equal", data(5, 2, 3, 1), data(5, 2, 3, 1), 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PTP2_Bmc_T_compareDataSets(c.a, c.b), c.expected) << c.name;
  }
}

TEST_F(EngineFixture, TheEleventhMasterEvictsTheOneWithFewestAnnounces) {
  start();
  PTP2_Port_T* p = port();
  // The lowest count, 1, occurs at senders 2, 4 and 9. The expected list lacks only 2, so among
  // equals the one nearest the head goes, and the newcomer is appended at the tail.
  const std::uint8_t counts[10] = {3, 2, 1, 4, 1, 5, 2, 2, 3, 1};
  for (int i = 0; i < 10; ++i) {
    AnnounceFields f;
    f.sender[7] = static_cast<std::uint8_t>(i);
    PTP2_Port_T_addForeignMaster(p, testing::foreignMaster(f, counts[i]));
  }
  AnnounceFields eleventh;
  eleventh.sender[7] = 10;
  // The newcomer has a single Announce itself and is still admitted: room is made among the ten
  // already listed.
  PTP2_Port_T_addForeignMaster(p, testing::foreignMaster(eleventh, 1));
  EXPECT_EQ(PTP2_List_T_size(&p->foreignMasters), 10);
  std::vector<int> senders;
  for (PTP2_ListNode_T* n = p->foreignMasters.head; n != nullptr; n = n->next) {
    senders.push_back(reinterpret_cast<PTP2_ForeignMasterDS_T*>(n->data)->clockIdentity[7]);
  }
  EXPECT_EQ(senders, (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(EngineFixture, AMasterNeedsTwoAnnouncesPerWindow) {
  start();
  PTP2_Port_T* p = port();
  AnnounceFields twice;
  twice.sender[7] = 1;
  AnnounceFields once;
  once.sender[7] = 2;
  PTP2_Port_T_addForeignMaster(p, testing::foreignMaster(twice, 2));
  PTP2_Port_T_addForeignMaster(p, testing::foreignMaster(once, 1));
  PTP2_Timer_T_start(&p->timers[kTimerForeignMasterCheck]);
  // The first check drops the master with one Announce, keeps the one with two and sets its count
  // back to 0, so that each window is counted afresh.
  PTP2_Port_T_checkForeignMasters(p);
  ASSERT_EQ(PTP2_List_T_size(&p->foreignMasters), 1);
  auto* left = reinterpret_cast<PTP2_ForeignMasterDS_T*>(p->foreignMasters.head->data);
  EXPECT_EQ(left->clockIdentity[7], 1);
  EXPECT_EQ(left->announceCount, 0);
  EXPECT_EQ(p->timers[kTimerForeignMasterCheck].running, 1);
  // Nothing was heard since the last check, so the survivor falls too. With the list empty the
  // timer is no longer running.
  PTP2_Port_T_checkForeignMasters(p);
  EXPECT_EQ(PTP2_List_T_isEmpty(&p->foreignMasters), 1);
  EXPECT_EQ(p->timers[kTimerForeignMasterCheck].running, 0);
}

// The decision of port 1 for its one Announce, by the own clock's class and priority.
TEST_F(EngineFixture, DecisionMethods) {
  struct Case {
    const char* name;
    std::uint8_t clockClass;
    std::uint8_t priority1;
    std::uint32_t event;
  };
  // priority1 is the first field compared, so 1 beats the Announce and 255 loses to it. The class
  // then selects the branch: 6 lies in 1-127 and a loss means passive, while 255 lies outside and
  // a loss can lead to slave.
  const Case cases[] = {
      {"M1: a better clock of class 1-127", 6, 1, PTP2_PORTEV_RECOM_MASTER},
      {"P1: a worse clock of class 1-127", 6, 255, PTP2_PORTEV_RECOM_PASSIVE},
      {"M2: a better clock of class 128 and above", 255, 1, PTP2_PORTEV_RECOM_MASTER},
      {"S1: the probe's own clock", 255, 255, PTP2_PORTEV_RECOM_SLAVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_unique<ProbeApi>(fake.env, messaging);
    start();
    env().defaultDS.clockQuality.clockClass = c.clockClass;
    env().defaultDS.priority1 = c.priority1;
    port()->parentAnnounce = testing::announceMessage(AnnounceFields{});
    PTP2_Port_T_computeErBest(port());
    // The single Announce serves as the port's best and as the best of all ports. The decision
    // reads both and returns without an event if either can't be decoded.
    PTP2_Message_copy(&env().eBest, &port()->erBest);
    // Names port 1 as the receiver of eBest, high octet of the port number first. The S1 row needs
    // this match with the port's own identity.
    std::memcpy(env().eBestPortId, port()->portDS.portIdentity.clockIdentity, 8);
    env().eBestPortId[8] = 0;
    env().eBestPortId[9] = 1;
    PTP2_Bmc_T_stateDecision(&env().bmc, port());
    PTP2_PortEvent_T e;
    ASSERT_EQ(PTP2_Port_T_getEvent(port(), &e), 1);
    EXPECT_EQ(e.number, c.event);
  }
}

// Two decisions are needed to reach SLAVE. The first finds the port in LISTENING and recommends
// slave, which leads to UNCALIBRATED; the second finds it there and adds the event that the master
// clock is selected.
TEST_F(EngineFixture, AnnouncesOfTheGrandmasterLeadThePortToSlave) {
  start();
  EXPECT_EQ(state(), PTP2_STATE_LISTENING);
  AnnounceFields gm;
  gm.stepsRemoved = 2;
  PTP2_Port_T_addForeignMaster(port(), testing::foreignMaster(gm, 2));
  PTP2_Env_T_stateDecision(&env());
  EXPECT_EQ(state(), PTP2_STATE_UNCALIBRATED);
  // The Announce says 2 steps, and the own clock adds one.
  EXPECT_EQ(env().currentDS.stepsRemoved, 3);
  EXPECT_EQ(env().parentDS.grandmasterClockQuality.clockClass, 6);
  EXPECT_EQ(env().timePropertiesDS.currentUtcOffset, 37);
  EXPECT_EQ(env().timePropertiesDS.ptpTimescale, 1);
  PTP2_Env_T_stateDecision(&env());
  EXPECT_EQ(state(), PTP2_STATE_SLAVE);
  // The SLAVE entry drops the parent's foreign-master record.
  EXPECT_EQ(PTP2_List_T_isEmpty(&port()->foreignMasters), 1);
  EXPECT_EQ(env().slaveActive, 1);
}

// Port 1 hears priority 200 and port 2 hears 100, so the best Announce belongs to port 2. Port 1
// loses to it by quality and not by topology, since the grandmasters differ, and becomes master;
// port 2 heard the winner itself and heads for slave.
TEST(ProbeM3, ABetterMasterOnAnotherPortMakesThisOneMaster) {
  testing::TwoPortEngine engine;
  engine.env().defaultDS.slaveOnly = 0;
  AnnounceFields worse;
  worse.grandmaster[7] = 0x20;
  worse.priority1 = 200;
  AnnounceFields better;
  better.grandmaster[7] = 0x10;
  better.priority1 = 100;
  engine.hear(1, worse);
  engine.hear(2, better);
  // Guards the precondition of the MASTER check below: M3 passes this value along with its event.
  ASSERT_EQ(engine.env().currentDS.stepsRemoved, 0);
  PTP2_Env_T_stateDecision(&engine.env());
  // RECOM_MASTER with stepsRemoved 0 passes PRE_MASTER and reaches MASTER in the same drain.
  EXPECT_EQ(engine.port(1)->portDS.portState, PTP2_STATE_MASTER);
  EXPECT_EQ(engine.port(2)->portDS.portState, PTP2_STATE_UNCALIBRATED);
}

}  // namespace
}  // namespace probe
