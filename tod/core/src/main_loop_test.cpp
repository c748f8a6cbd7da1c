#include "tod/main_loop.h"

#include <gtest/gtest.h>

#include "kit/log_capture.h"
#include "platform/clock.h"
#include "tod/testing/fake_env.h"

namespace tod {
namespace {

using testing::FakeEnv;
using testing::FpgaCall;

std::vector<std::string> writes_of(const testing::FakeParams& p, int id) {
  std::vector<std::string> out;
  for (const auto& w : p.writes) {
    if (w.id == id) {
      out.push_back(w.value);
    }
  }
  return out;
}

TEST(ToddStart, ConfigurationFloorTimeAndFpga) {
  struct Case {
    const char* name;
    std::map<int, std::string> params;
    std::uint32_t source, offset;
    std::uint8_t auto_timescale;
    bool config_failed;
  };
  const Case cases[] = {
      {"no parameter daemon", {}, 0, 15, 1, true},
      {"all three", {{1053, "1"}, {1000, "37"}, {1021, "1"}}, 1, 18, 0, false},
      {"stops at the first failure", {{1053, "1"}, {1021, "1"}}, 1, 15, 1, true},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    fake.params.values = c.params;
    Todd t(fake.env, {});
    kit::LogCapture log;
    todd_prepare(t);
    EXPECT_EQ(t.tod_source, c.source) << c.name;
    EXPECT_EQ(t.gps_utc_offset, c.offset) << c.name;
    EXPECT_EQ(t.auto_timescale, c.auto_timescale) << c.name;
    EXPECT_EQ(log.contains("Cannot get config from Istate"), c.config_failed) << c.name;
    EXPECT_EQ(fake.system_time.times(), std::vector<std::int64_t>{1199145599}) << c.name;
    EXPECT_EQ(fake.fpga.calls(), (std::vector<FpgaCall>{{23, c.offset}, {54, 3}, {19, 3}})) << c.name;
  }
}

// Without a management card the active card starts its time alone at the floor plus 3 s; with
// the source user that time is valid at once.
TEST(ToddStart, AloneWithTheUserSource) {
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  struct Case {
    std::uint32_t source;
    std::uint32_t valid;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}}) {
    FakeEnv fake;
    Todd t(fake.env, {});
    t.tod_source = c.source;
    t.card_active = 1;
    t.imc_present = 0;
    todd_settle(t);
    EXPECT_EQ(
        fake.fpga.calls(),
        (std::vector<FpgaCall>{{29, 0}, {25, 3}, {20, c.valid}, {16, 883180817}, {29, 0}, {25, c.source}, {45, 0}}));
    EXPECT_EQ(t.time_valid, c.valid);
    EXPECT_EQ(t.leap_valid, c.valid);
    EXPECT_EQ(t.prev_gps_sec, 883180817u);
    EXPECT_EQ(writes_of(fake.params, 1060), std::vector<std::string>{"1"});
    EXPECT_TRUE(fake.imc.sent().empty());
    EXPECT_EQ(fake.alarms.events(), (std::vector<testing::FakeAlarms::Event>{{3, 0, 0, 0}}));
  }
}

// The Linux time: at the second pass after a start that did not set the card time (the first
// pass sees a jump from 0), again at the pass after any jump, and every 14400 passes.
TEST(ToddMainLoop, LinuxTimeAfterJumpsAndEvery14400Passes) {
  FakeEnv fake;
  Todd t(fake.env, {});
  t.gps_utc_offset = 18;
  const std::uint32_t g = 1000000000;
  fake.fpga.gps = g;
  main_pass(t);
  EXPECT_TRUE(fake.system_time.times().empty());
  main_pass(t);
  EXPECT_EQ(fake.system_time.times(), std::vector<std::int64_t>{g + 2 - 18 + 315964800});
  fake.fpga.gps += 100;  // the card time jumps
  main_pass(t);
  EXPECT_EQ(fake.system_time.times().size(), 1u);
  main_pass(t);
  EXPECT_EQ(fake.system_time.times().back(), std::int64_t{g} + 104 - 18 + 315964800);
  for (int i = 0; i < 14399; ++i) {
    main_pass(t);
  }
  EXPECT_EQ(fake.system_time.times().size(), 2u);
  main_pass(t);
  EXPECT_EQ(fake.system_time.times().size(), 3u);
}

// Valid time reported: 1119 = "1", the PTP clock jammed once, the timescale by the source and
// event 3 cleared; lost: event 3 raised, 1119 = "0", the arbitrary timescale. A write that fails
// is tried again at the next pass.
TEST(ToddMainLoop, TimeValidReportedJammedAndLost) {
  struct Case {
    std::uint32_t source;
    std::string timescale;
  };
  for (const Case& c : {Case{0, "0"}, Case{1, "1"}}) {
    FakeEnv fake;
    Todd t(fake.env, {});
    t.tod_source = c.source;
    fake.fpga.time_status = kTimeValidBit;
    fake.params.result[1119] = -1;
    main_pass(t);
    EXPECT_EQ(t.time_valid, 1u);
    EXPECT_EQ(t.time_valid_reported, 0);
    EXPECT_EQ(fake.fpga.count(45), 0u);
    fake.params.result.erase(1119);
    main_pass(t);
    main_pass(t);
    EXPECT_EQ(t.time_valid_reported, 1);
    EXPECT_EQ(writes_of(fake.params, 1119), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(fake.fpga.count(45), 1u);
    EXPECT_EQ(writes_of(fake.params, 1060), std::vector<std::string>{c.timescale});
    EXPECT_EQ(fake.alarms.events(), (std::vector<testing::FakeAlarms::Event>{{3, 0, 0, 0}}));

    fake.fpga.time_status = 0;
    main_pass(t);
    main_pass(t);
    EXPECT_EQ(t.time_valid_reported, 0);
    EXPECT_EQ(writes_of(fake.params, 1119).back(), "0");
    EXPECT_EQ(writes_of(fake.params, 1060).back(), "1");
    EXPECT_EQ(fake.alarms.events().back(), (testing::FakeAlarms::Event{3, 0, 1, 0}));
  }
}

TEST(ToddMainLoop, TimeNeverValidRaisesNothingAndSource2ReadsNoStatus) {
  FakeEnv fake;
  Todd t(fake.env, {});
  for (int i = 0; i < 5; ++i) {
    main_pass(t);
  }
  EXPECT_TRUE(fake.alarms.events().empty());
  EXPECT_EQ(fake.fpga.count(18), 5u);
  t.tod_source = 2;
  fake.fpga.time_status = kTimeValidBit;
  main_pass(t);
  EXPECT_EQ(fake.fpga.count(18), 5u);
  EXPECT_EQ(t.time_valid, 0u);
}

// The consistency check first at pass 900, then every 120 passes, or 300 after an error.
TEST(ToddMainLoop, TimeValidConsistencyCheck) {
  FakeEnv fake;
  Todd t(fake.env, {});
  fake.fpga.time_status = kTimeValidBit;
  kit::LogCapture log;
  for (int i = 0; i < 899; ++i) {
    main_pass(t);
  }
  ASSERT_EQ(t.time_valid_reported, 1);
  fake.params.values[1119] = "0";  // someone changed it behind the daemon's back
  EXPECT_FALSE(log.contains("ISTATE_TIME_VALID, it shall be valid, clock and istate is not consistent"));
  main_pass(t);
  EXPECT_TRUE(log.contains("ISTATE_TIME_VALID, it shall be valid, clock and istate is not consistent"));
  EXPECT_EQ(fake.params.values[1119], "1");
  EXPECT_EQ(t.valid_check_period, 120u);
  fake.params.result[1119] = -1;
  for (int i = 0; i < 60; ++i) {
    main_pass(t);
  }
  EXPECT_TRUE(log.contains("ISTATE_TIME_VALID, 1, get error"));
  EXPECT_EQ(t.valid_check_period, 300u);
}

TEST(ToddMainLoop, HoldoverSecondsFollowTheLoopState) {
  FakeEnv fake;
  Todd t(fake.env, {});
  const struct {
    const char* state;
    std::uint32_t holdover;
  } steps[] = {{"5", 1}, {"5", 2}, {"7", 3}, {"4", 0}, {"3", 1}, {"2", 0}, {"1", 0}};
  for (const auto& s : steps) {
    fake.params.values[2025] = s.state;
    main_pass(t);
    EXPECT_EQ(t.holdover_sec, s.holdover) << s.state;
  }
  fake.params.values.erase(2025);  // a failed read leaves it
  main_pass(t);
  EXPECT_EQ(t.holdover_sec, 0u);
}

// Every 10th monitor pass compares the PTP seconds with GPS + 315964819: four disagreements in a
// row jam the PTP clock; an agreeing check starts the count again.
TEST(ToddMonitor, PtpSecondsMismatchJamsTheClock) {
  struct Case {
    std::vector<std::int32_t> errors;  // the PTP error at each check
    std::size_t jams;
  };
  const Case cases[] = {
      {{5, 5, 5, 5}, 1},
      {{5, 5, 5}, 0},
      {{5, 5, 5, 0, 5, 5, 5}, 0},
      {{-2, -2, -2, -2, -2, -2, -2, -2}, 2},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    kit::LogCapture log;
    for (std::int32_t e : c.errors) {
      fake.fpga.ptp_error = e;  // after a jam the clock drifts away again
      for (int i = 0; i < 10; ++i) {
        monitor_pass(t);
      }
    }
    EXPECT_EQ(fake.fpga.count(45), c.jams);
    EXPECT_EQ(fake.fpga.count(44), c.errors.size());
    EXPECT_EQ(log.contains("Jam PTP clock for PTP sec out of sync"), c.jams > 0);
  }
}

// The monitor keeps the card status; without a management card it reads the oscillator's
// readiness, and the main loop jams the timing engine out of its warm-up once.
TEST(ToddMonitor, CardStatusAndTheEngineJamWithoutManagementCard) {
  FakeEnv fake;
  Todd t(fake.env, {});
  fake.fpga.status_word = kImcAbsent;
  fake.params.values[2031] = "1";
  fake.params.values[2025] = "1";
  for (int i = 0; i < 10; ++i) {
    monitor_pass(t);
  }
  EXPECT_EQ(t.card_active, 0);
  EXPECT_EQ(t.imc_present, 0);
  EXPECT_EQ(t.osc_ready, 1);
  main_pass(t);
  main_pass(t);
  EXPECT_EQ(writes_of(fake.params, 2027), std::vector<std::string>{"1"});
  EXPECT_EQ(t.osc_ready, 0);

  fake.fpga.status_word = kCardActive;
  fake.params.values[2031] = "1";
  for (int i = 0; i < 10; ++i) {
    monitor_pass(t);
  }
  EXPECT_EQ(t.card_active, 1);
  EXPECT_EQ(t.imc_present, 1);
  EXPECT_EQ(t.osc_ready, 0);  // read only without a management card
}

}  // namespace
}  // namespace tod
