/*
 * Checks the synchronisation state, the setters, the load alarms, the service start and the
 * one-second task against a fake environment. Each test sets fields of a service state, calls the
 * function under test and then compares the state and the calls or alarm events that the fakes
 * recorded. Seconds pass by calling DB_oneSecTask repeatedly, so a day of holdover is tested by
 * presetting its counter. The take calls empty a record, which makes each comparison cover just
 * what happened since the last one.
 */
#include "ntp/sync.h"

#include <gtest/gtest.h>

#include "ntp/testing/fake_env.h"
#include "platform/clock.h"

namespace ntp {
namespace {

using testing::AlarmEvent;

// The order of the members matters: scoped_ is built from clock_, and env is a reference into
// fake, so each must follow what it uses. The tests run as a server with alarm instance 0 unless
// they change it.
class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : scoped_(clock_) {
    s.ntpMode = kNtpModeServer;
    s.alarmInstance = 0;
  }
  plat::VirtualClock clock_{true};
  plat::ScopedClock scoped_;
  testing::FakeNtpEnv fake;
  NtpEnv& env = fake.env;
  NtpServiceState s;
};

TEST_F(SyncTest, UpdateSyncStateFollowsLoopStateValidityAndTimeSource) {
  struct Case {
    std::uint8_t systemMode, refMode, timeValid, timeSource;
    std::uint32_t dispersionBefore;
    std::uint8_t synchronised, growing;
    std::uint32_t dispersionAfter;
  };
  const Case cases[] = {
      {kModeNormal, 0, 1, 2, 5, 1, 0, 5},  // locked to GPS
      {kModeNormal6, 0, 1, 2, 0, 1, 0, 0},
      {kModeNormal, 0, 1, 6, 0, 1, 1, 1},  // another source: growing from at least 1
      {kModeNormal, 0, 1, 6, 4, 1, 1, 4},
      {kModeNormal, 0, 1, 3, 4, 0, 0, 4},  // a source that is neither
      {kModeFastTrack, 0, 1, 2, 0, 1, 1, 1},
      {kModeHoldover, 0, 1, 2, 7, 1, 1, 7},
      {kModeHoldoverExceed, 0, 1, 2, 0, 1, 1, 0},  // growing, but not raised
      {kModeHoldover, 1, 1, 2, 0, 0, 0, 0},        // time of day from elsewhere
      {kModeNormal, 0, 0, 2, 3, 0, 0, 3},          // time not valid
      {kModeWarmup, 0, 1, 2, 3, 0, 0, 3},
      {kModeFreerun, 0, 1, 2, 3, 0, 0, 3},
      {7, 0, 1, 2, 3, 0, 0, 3},
  };
  for (const Case& c : cases) {
    // A fresh state for each row, so no dispersion or flag carries over from the row before.
    NtpServiceState st;
    st.ntpMode = kNtpModeServer;
    st.systemMode = c.systemMode;
    st.refMode = c.refMode;
    st.timeValid = c.timeValid;
    st.timeSource = c.timeSource;
    st.rootDispersion = c.dispersionBefore;
    updateSyncState(st);
    const std::string what = "mode " + std::to_string(c.systemMode) + " ref " + std::to_string(c.refMode) + " valid " +
                             std::to_string(c.timeValid) + " source " + std::to_string(c.timeSource);
    EXPECT_EQ(st.synchronised, c.synchronised) << what;
    EXPECT_EQ(st.dispersionGrowing, c.growing) << what;
    EXPECT_EQ(st.rootDispersion, c.dispersionAfter) << what;
    EXPECT_EQ(st.stratum, c.synchronised ? 1 : 0) << what;
    EXPECT_EQ(st.refId, c.synchronised ? kRefIdGps : kRefIdInit) << what;
    // The leap status follows the synchronised flag: without synchronisation it is the alarm
    // value, although no leap event was set.
    EXPECT_EQ(getLeapStatus(st), c.synchronised ? kLeapNone : kLeapAlarm) << what;
  }
}

TEST_F(SyncTest, TheProbeKeepsItsStratumAndReferenceId) {
  s.ntpMode = kNtpModeClient;
  s.stratum = 2;
  s.refId = 0;
  // The first round ends synchronised and the second does not; in a server these would give
  // different strata and identifiers, in the probe neither field may move.
  for (std::uint8_t mode : {kModeNormal, kModeWarmup}) {
    s.systemMode = mode;
    s.timeValid = 1;
    s.timeSource = 2;
    updateSyncState(s);
    EXPECT_EQ(s.stratum, 2);
    EXPECT_EQ(s.refId, 0u);
  }
}

TEST_F(SyncTest, LeapEventsAndTheRefusedValue) {
  // Without this, getLeapStatus would report the alarm value and hide the leap bits under test.
  s.synchronised = 1;
  const struct {
    std::int32_t pending;
    int result;
    std::uint8_t leap;
  } cases[] = {
      {1, 0, kLeapInsert}, {2, -1, kLeapInsert}, {-1, 0, kLeapDelete}, {-2, -1, kLeapDelete}, {0, 0, kLeapNone}};
  for (const auto& c : cases) {
    // Set anew each round, so the 0 checked below proves that a refused value restarts the count
    // as well.
    s.lockSeconds = 5;
    EXPECT_EQ(setLeapEvent(s, c.pending), c.result) << c.pending;
    EXPECT_EQ(getLeapStatus(s), c.leap) << c.pending;
    EXPECT_EQ(s.lockSeconds, 0u) << c.pending;
  }
}

TEST_F(SyncTest, ThresholdAndLimitSettersKeepTheOldValueOnRefusal) {
  EXPECT_EQ(setLoadAlarmThreshold(s, 5), -1);
  EXPECT_EQ(setLoadAlarmThreshold(s, 101), -1);
  // Still the default, so neither 5 nor 101 got in. The next two calls show that the bounds 10 and
  // 100 themselves are accepted.
  EXPECT_EQ(s.loadThreshold, 90);
  EXPECT_EQ(setLoadAlarmThreshold(s, 10), 0);
  EXPECT_EQ(setLoadAlarmThreshold(s, 100), 0);
  EXPECT_EQ(s.loadThreshold, 100);

  EXPECT_EQ(setMaxRequestsLimit(s, env, 1000), 0);
  EXPECT_EQ(s.maxRequests, 1000u);
  fake.engine.setResult("setResponseLimit", -1);
  EXPECT_EQ(setMaxRequestsLimit(s, env, 24), -1);
  EXPECT_EQ(s.maxRequests, 1000u);
  // The refused 24 appears here because the engine is asked before the state changes.
  EXPECT_EQ(fake.engine.calls(), (std::vector<std::string>{"setResponseLimit 1000", "setResponseLimit 24"}));
}

TEST_F(SyncTest, RequestLoadFromTheResponseCount) {
  struct Case {
    std::uint32_t maxRequests, count;
    std::uint8_t load, limitReached;
  };
  const Case cases[] = {
      {1000, 0, 0, 0},        {1000, 1, 1, 0},       // a count above 0 is at least 1 %
      {1000, 900, 90, 0},     {1000, 1019, 100, 0},  // 101 %: reported as 100, limit not reached
      {1000, 1020, 100, 1},                          // 102 %
      {20000, 20000, 100, 0}, {0, 500, 0, 7},        // no limit: load 0, flag as preset
  };
  for (const Case& c : cases) {
    s.maxRequests = c.maxRequests;
    fake.engine.responseCount = c.count;
    // 99 and 7 are results no row with a limit expects, so an output that was not written would be
    // noticed. In the row without a limit the 7 must survive.
    std::uint8_t load = 99;
    std::uint8_t limit = 7;
    ASSERT_EQ(getRequestsLoad(s, env, &load, &limit), 0);
    EXPECT_EQ(load, c.load) << c.count;
    EXPECT_EQ(limit, c.limitReached) << c.count;
  }
  fake.engine.setResult("getResponseCount", -1);
  s.maxRequests = 1000;
  std::uint8_t load = 0;
  std::uint8_t limit = 0;
  // The presets of the loop do not matter here; only the error code is checked.
  EXPECT_EQ(getRequestsLoad(s, env, &load, &limit), -1);
}

// An event holds the alarm, the instance, 1 for raised or 0 for cleared, and a value. With
// threshold 90, a count of 860 gives 86 %, still above 85, so nothing happens; 850 clears. At 1020
// both alarms are raised, the load capped at 100, and at 1000 the limit alarm clears while the
// load alarm stays.
TEST_F(SyncTest, LoadAlarmRaisesAtTheThresholdAndClearsFiveBelow) {
  struct Step {
    std::uint32_t count;
    std::vector<AlarmEvent> events;
  };
  s.maxRequests = 1000;
  const struct {
    std::uint8_t threshold;
    std::vector<Step> steps;
  } runs[] = {
      {90,
       {{890, {}},
        {900, {{42, 0, 1, 90}}},
        {860, {}},
        {850, {{42, 0, 0, 85}}},
        {1020, {{42, 0, 1, 90}, {41, 0, 1, 100}}},
        {1020, {}},
        {1000, {{41, 0, 0, 100}}}}},
      {10, {{0, {}}, {100, {{42, 0, 1, 10}}}, {60, {}}, {50, {{42, 0, 0, 5}}}}},
  };
  for (const auto& run : runs) {
    // The first run ends with the load alarm raised, so the second needs a state of its own.
    NtpServiceState st;
    st.ntpMode = kNtpModeServer;
    st.alarmInstance = 0;
    st.maxRequests = 1000;
    st.loadThreshold = run.threshold;
    (void)fake.alarms.take();
    for (const Step& step : run.steps) {
      fake.engine.responseCount = step.count;
      DB_oneSecTask(st, env);
      EXPECT_EQ(fake.alarms.take(), step.events) << "threshold " << int(run.threshold) << " count " << step.count;
    }
  }
}

TEST_F(SyncTest, NoLoadAlarmInProbeModeOrOnAStandbyCardOrWithoutACount) {
  s.maxRequests = 1000;
  // 102 % of the limit: an active server would raise both alarms, so an empty list shows that each
  // of the three conditions holds them back.
  fake.engine.responseCount = 1020;
  s.ntpMode = kNtpModeClient;
  DB_oneSecTask(s, env);
  s.ntpMode = kNtpModeServer;
  s.standby = 1;
  DB_oneSecTask(s, env);
  s.standby = 0;
  // Comes last because the error set here would also hide the alarms in the steps above it.
  fake.engine.setResult("getResponseCount", -1);
  DB_oneSecTask(s, env);
  EXPECT_TRUE(fake.alarms.events().empty());
}

TEST_F(SyncTest, StartFromTheHoldoverTimeAlreadySpent) {
  struct Case {
    std::uint32_t holdover, dispersion, remainder;
  };
  // 86400 s are exactly one day: 1 + 1 gives 2 with nothing left over. One second less is still a
  // started day, so the dispersion is 1 and the whole time is kept.
  const Case cases[] = {{200000, 3, 27200}, {86400, 2, 0}, {86399, 1, 86399}, {1, 1, 1}, {0, 0, 0}};
  for (const Case& c : cases) {
    NtpServiceState st;
    st.holdoverSeconds = c.holdover;
    // A value no row expects, so each result, the 0 included, must have been written by the start.
    st.rootDispersion = 9;
    ASSERT_EQ(startNtpService(st, env), 0);
    EXPECT_EQ(st.rootDispersion, c.dispersion) << c.holdover;
    EXPECT_EQ(st.holdoverSeconds, c.remainder) << c.holdover;
    EXPECT_EQ(st.referenceTime, 1700000000u + kNtpUnixOffset);
  }
}

TEST_F(SyncTest, StartProgramsLimitTemplatesAndTheOwnClient) {
  s.maxRequests = 1000;
  s.ntpEnabled = 1;
  ASSERT_EQ(startNtpService(s, env), 0);
  // The limit has to be programmed before the templates are updated; the comparison checks that
  // order too.
  EXPECT_EQ(fake.engine.take(), (std::vector<std::string>{"setResponseLimit 1000", "updateTemplate 0"}));
  EXPECT_EQ(fake.client.take(), (std::vector<std::string>{"resetOwnClient", "enableOwnClient 1"}));

  s.standby = 1;  // a standby card keeps its own client off
  ASSERT_EQ(startNtpService(s, env), 0);
  EXPECT_EQ(fake.client.take(), (std::vector<std::string>{"resetOwnClient", "enableOwnClient 0"}));

  fake.engine.setResult("setResponseLimit", -1);
  (void)fake.engine.take();
  EXPECT_EQ(startNtpService(s, env), -1);
  // No updateTemplate follows, because the start gives up as soon as the limit is refused.
  EXPECT_EQ(fake.engine.take(), (std::vector<std::string>{"setResponseLimit 1000"}));
}

TEST_F(SyncTest, LockedRefreshesEveryEightSecondsAndHoldoverGrowsOnceADay) {
  // Counts the template updates since the engine's record was last emptied, and empties it again.
  const auto templateUpdates = [this] {
    int n = 0;
    for (const std::string& call : fake.engine.take()) {
      n += call == "updateTemplate 0" ? 1 : 0;
    }
    return n;
  };
  s.systemMode = kModeNormal;
  s.timeValid = 1;
  s.timeSource = 2;
  // Normal mode with GPS gives synchronised without growth, which sends the one-second task down
  // its locked branch.
  updateSyncState(s);
  // Set to a non-zero value so that the refresh, which resets it to 0, can be seen.
  s.rootDispersion = 4;
  // Brings lockSeconds to 7, which is not yet above the limit of 7; the next call makes it 8 and
  // refreshes.
  for (int second = 1; second <= 7; ++second) {
    DB_oneSecTask(s, env);
  }
  EXPECT_EQ(s.rootDispersion, 4u);
  EXPECT_EQ(templateUpdates(), 0);
  fake.wall.seconds = 1700000100;
  DB_oneSecTask(s, env);
  EXPECT_EQ(s.rootDispersion, 0u);
  EXPECT_EQ(s.referenceTime, 1700000100u + kNtpUnixOffset);
  EXPECT_EQ(s.lockSeconds, 0u);
  EXPECT_EQ(templateUpdates(), 1);

  s.systemMode = kModeHoldover;
  updateSyncState(s);
  // The refresh had left 0; entering holdover lifts it to the minimum of 1.
  EXPECT_EQ(s.rootDispersion, 1u);
  (void)fake.engine.take();
  // Two seconds short of a day: the first call reaches 86399 and changes nothing, the second
  // reaches 86400, adds 1 to the dispersion and restarts the counter.
  s.holdoverSeconds = 86398;
  DB_oneSecTask(s, env);
  EXPECT_EQ(s.rootDispersion, 1u);
  EXPECT_EQ(templateUpdates(), 0);
  DB_oneSecTask(s, env);
  EXPECT_EQ(s.rootDispersion, 2u);
  EXPECT_EQ(templateUpdates(), 1);
  EXPECT_EQ(s.holdoverSeconds, 0u);
  EXPECT_EQ(s.referenceTime, 1700000100u + kNtpUnixOffset);  // not refreshed in holdover
}

TEST_F(SyncTest, ProbeKeepsTheServersNextHopCurrent) {
  s.ntpMode = kNtpModeClient;
  s.ntpEnabled = 1;
  s.probeFlowControl = 1;
  s.ports[0].probeServer[15] = 1;
  // The one-second task looks up the next hop just when the own client is programmed.
  fake.client.programmed = true;
  fake.client.mac = {2, 0, 0, 0, 0, 1};

  fake.probe.nextHopResult = 0;
  fake.probe.nextHop = {2, 0, 0, 0, 0, 2};
  DB_oneSecTask(s, env);
  EXPECT_EQ(fake.client.mac, fake.probe.nextHop);
  EXPECT_EQ(fake.client.take(), std::vector<std::string>{"updateOwnClientMac"});
  DB_oneSecTask(s, env);  // the same MAC: nothing to reprogram
  EXPECT_TRUE(fake.client.take().empty());

  (void)fake.probe.take();
  // Both lookups now fail, so the full sequence runs: look up, ping the server, wait, look up
  // again, ping the gateway.
  fake.probe.nextHopResult = -1;
  DB_oneSecTask(s, env);
  EXPECT_EQ(fake.probe.take(),
            (std::vector<std::string>{"getNextHopMac", "pingAddress", "getNextHopMac", "pingAddress"}));

  fake.client.programmed = false;  // no client record yet: nothing looked up
  DB_oneSecTask(s, env);
  EXPECT_TRUE(fake.probe.take().empty());
}

TEST_F(SyncTest, ClearClientAlarmsByAlarmInstance) {
  // Builds the clear events of one alarm, in the order of the given instances.
  const auto clears = [](std::uint32_t id, std::vector<std::uint32_t> instances) {
    std::vector<AlarmEvent> out;
    for (std::uint32_t i : instances) {
      out.push_back({id, i, 0, 0});
    }
    return out;
  };
  const auto concat = [](std::vector<std::vector<AlarmEvent>> parts) {
    std::vector<AlarmEvent> out;
    for (auto& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  // The expected order is alarm 42, then 41, then 43. Instance 255 covers what 0 and 1 clear
  // together: 3 + 3 + 20 = 26 events, against 14 for instance 0 and 12 for instance 1.
  const struct {
    std::uint8_t alarmInstance;
    std::vector<AlarmEvent> events;
  } cases[] = {
      {0, concat({clears(42, {0, 255}), clears(41, {0, 255}), clears(43, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})})},
      {1, concat({clears(42, {1}), clears(41, {1}), clears(43, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19})})},
      {255, concat({clears(42, {0, 1, 255}), clears(41, {0, 1, 255}),
                    clears(43, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19})})},
  };
  for (const auto& c : cases) {
    NtpServiceState st;
    st.alarmInstance = c.alarmInstance;
    // Both flags start raised, which tells a flag that was reset from one that was left alone.
    st.loadAlarmRaised = 1;
    st.limitAlarmRaised = 1;
    clearClientAlarms(st, env);
    EXPECT_EQ(fake.alarms.take(), c.events) << int(c.alarmInstance);
    EXPECT_EQ(st.loadAlarmRaised, 0);
    EXPECT_EQ(st.limitAlarmRaised, 1);  // stays as it was
  }
}

}  // namespace
}  // namespace ntp
