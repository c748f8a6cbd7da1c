#include "tod/leap.h"

#include <gtest/gtest.h>

#include "kit/hex.h"
#include "kit/log_capture.h"
#include "platform/clock.h"
#include "tod/main_loop.h"
#include "tod/service.h"
#include "tod/testing/fake_env.h"

namespace tod {
namespace {

using testing::FakeEnv;
using testing::FpgaCall;
using testing::LeapCall;

// 2027-01-01 00:00:00 UTC in GPS seconds with 18 s offset.
constexpr std::uint32_t kLeapSecond = 1482796818;

// Time valid on GPS, 18 s offset, no leap known yet, at GPS second 1000.
void valid_card(Todd& t) {
  t.tod_source = 0;
  t.time_valid_reported = 1;
  t.gps_sec = 1000;
  t.gps_utc_offset = 18;
  t.leap_valid = 1;
}

TEST(LeapCorrection, RuleTable) {
  struct Case {
    const char* name;
    std::uint32_t source = 0;
    std::uint8_t reported = 1;
    std::int8_t leap_pending = 0;
    std::uint32_t indicator = kLeapNone;
    std::uint32_t leap_time = 0;
    std::int8_t pending = 1;  // the message
    std::uint8_t from = 0;
    std::uint32_t second = 2000;
    bool taken;
  };
  const Case cases[] = {
      {.name = "a new insertion", .taken = true},
      {.name = "from another source", .from = 1, .taken = false},
      {.name = "time not reported valid", .reported = 0, .taken = false},
      {.name = "2 s ahead", .second = 1002, .taken = false},
      {.name = "3 s ahead", .second = 1003, .taken = true},
      {.name = "in the past", .second = 900, .taken = false},
      {.name = "the same announcement", .leap_pending = 1, .indicator = kLeapInsert, .leap_time = 2000, .taken = false},
      {.name = "the same while unknown",
       .leap_pending = 1,
       .indicator = kLeapUnknown,
       .leap_time = 2000,
       .taken = true},
      {.name = "another second", .leap_pending = 1, .indicator = kLeapInsert, .leap_time = 3000, .taken = true},
      {.name = "a deletion instead",
       .leap_pending = 1,
       .indicator = kLeapInsert,
       .leap_time = 2000,
       .pending = -1,
       .taken = true},
      {.name = "none for a new second", .pending = 0, .second = 5000, .taken = false},
      {.name = "none while unknown", .indicator = kLeapUnknown, .pending = 0, .taken = true},
      {.name = "cancel the pending one",
       .leap_pending = 1,
       .indicator = kLeapInsert,
       .leap_time = 2000,
       .pending = 0,
       .taken = true},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    valid_card(t);
    t.tod_source = c.source;
    t.time_valid_reported = c.reported;
    t.leap_pending = c.leap_pending;
    t.leap_indicator = c.indicator;
    t.leap_time = c.leap_time;
    const std::uint8_t from = c.from != 0 ? c.from : static_cast<std::uint8_t>(c.source);
    EXPECT_EQ(take_leap_correction(t, c.pending, from, c.second), c.taken) << c.name;
    EXPECT_EQ(t.new_leap_received, c.taken ? 1 : 0) << c.name;
    if (c.taken) {
      EXPECT_EQ(t.new_leap_pending, c.pending) << c.name;
      EXPECT_EQ(t.new_leap_time, c.second) << c.name;
    }
  }
}

// Command 8 names the leap in Unix seconds, command 102 in GPS seconds.
TEST(LeapCorrection, LocalCommandInUnixSecondsManagementCardsInGps) {
  FakeEnv fake;
  Todd t(fake.env, {});
  valid_card(t);
  todd_handle_request(t, kit::hex_bytes("08 08 01 00 6B 36 EC 80"));  // 1798761600, 2027-01-01
  EXPECT_EQ(t.new_leap_received, 1);
  EXPECT_EQ(t.new_leap_time, kLeapSecond);
  EXPECT_EQ(t.new_leap_pending, 1);

  Todd u(fake.env, {});
  valid_card(u);
  todd_handle_request(u, kit::hex_bytes("66 08 FF 00 58 61 AF 12"));
  EXPECT_EQ(u.new_leap_received, 1);
  EXPECT_EQ(u.new_leap_time, kLeapSecond);
  EXPECT_EQ(u.new_leap_pending, -1);
}

// Command 105: a new offset is taken from the third differing message in a row, with that
// message's values; the current values reset the count; sources other than GPS and user ignore it.
TEST(LeapForwarding, ThirdDifferingMessageInARow) {
  struct Msg {
    std::uint8_t offset, valid;
    std::uint32_t request;  // new_offset_request after it
    std::uint8_t leap_valid;
  };
  struct Case {
    const char* name;
    std::uint32_t source;
    std::vector<Msg> msgs;
  };
  const Case cases[] = {
      {"three in a row", 0, {{19, 1, 0, 1}, {19, 1, 0, 1}, {19, 1, 19, 1}}},
      {"reset by the current values", 1, {{19, 1, 0, 1}, {19, 1, 0, 1}, {18, 1, 0, 1}, {19, 1, 0, 1}, {19, 1, 0, 1}}},
      {"the third one's values", 0, {{19, 1, 0, 1}, {20, 1, 0, 1}, {21, 0, 21, 0}}},
      {"a valid flag alone", 0, {{18, 0, 0, 1}, {18, 0, 0, 1}, {18, 0, 18, 0}}},
      {"source 2", 2, {{19, 1, 0, 1}, {19, 1, 0, 1}, {19, 1, 0, 1}, {19, 1, 0, 1}}},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    valid_card(t);
    t.tod_source = c.source;
    for (std::size_t i = 0; i < c.msgs.size(); ++i) {
      const Msg& m = c.msgs[i];
      todd_handle_request(t, std::vector<std::uint8_t>{105, 4, m.offset, m.valid});
      EXPECT_EQ(t.new_offset_request, m.request) << c.name << " message " << i;
      EXPECT_EQ(t.leap_valid, m.leap_valid) << c.name << " message " << i;
    }
  }
}

// A taken offset reaches the FPGA, jams the PTP clock and every PTP instance at the next pulse;
// a change of the valid flag alone only tells the FPGA and the PTP instances.
TEST(LeapForwarding, NewOffsetAtTheNextPulse) {
  FakeEnv fake;
  Todd t(fake.env, {});
  valid_card(t);
  for (int i = 0; i < 3; ++i) {
    todd_handle_request(t, kit::hex_bytes("69 04 13 01"));
  }
  kit::LogCapture log;
  leap_steps(t);
  EXPECT_EQ(fake.fpga.calls(), (std::vector<FpgaCall>{{23, 19}, {45, 0}, {47, 1}}));
  EXPECT_EQ(fake.leaps.calls(), (std::vector<LeapCall>{{'S', 2, 0, 38, 1}, {'S', 3, 0, 38, 1}, {'S', 255, 0, 38, 1}}));
  EXPECT_EQ(t.gps_utc_offset, 19u);
  EXPECT_EQ(t.sys_time_countdown, 1u);
  EXPECT_EQ(t.new_offset_request, 0u);
  EXPECT_TRUE(log.contains("Jam PTP clock for new leap sec 19"));

  fake.fpga.clear();
  fake.leaps.clear();
  t.tod_source = 1;
  t.leap_valid = 0;
  todd_handle_request(t, kit::hex_bytes("06 04 26 00"));  // TAI-UTC 38: the offset it has, now valid
  leap_steps(t);
  EXPECT_EQ(fake.fpga.calls(), (std::vector<FpgaCall>{{47, 1}}));
  EXPECT_EQ(fake.leaps.calls().size(), 3u);
}

// A leap taken 30 hours ahead, followed second by second: NTP is told within the last 86400 s
// (request 54 and each instance), once more after 60 passes and at every full minute; PTP within
// the last 43200 s (request 19); an insertion is applied at T-1, a deletion at T-2.
TEST(LeapSteps, AnnouncedAndAppliedAtTheirSeconds) {
  struct Case {
    std::int8_t pending;
    std::uint32_t applied_at;
    std::uint32_t new_offset;
    std::uint32_t indicator;
  };
  const Case cases[] = {{1, kLeapSecond - 1, 19, kLeapInsert}, {-1, kLeapSecond - 2, 17, kLeapDelete}};
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    valid_card(t);
    const std::uint32_t start = kLeapSecond - 30 * 3600;
    t.gps_sec = start;
    ASSERT_TRUE(take_leap_correction(t, c.pending, 0, kLeapSecond));
    struct Seen {
      std::uint32_t gps;
      LeapCall call;
    };
    std::vector<Seen> leaps;
    std::vector<std::pair<std::uint32_t, FpgaCall>> fpga;
    for (std::uint32_t g = start; g <= kLeapSecond + 3; ++g) {
      t.gps_sec = g;
      leap_steps(t);
      for (const LeapCall& l : fake.leaps.calls()) {
        leaps.push_back({g, l});
      }
      for (const FpgaCall& f : fake.fpga.calls()) {
        fpga.push_back({g, f});
      }
      fake.leaps.clear();
      fake.fpga.clear();
    }
    auto first = [&](char kind, std::int32_t pending) -> std::uint32_t {
      for (const Seen& s : leaps) {
        if (s.call.kind == kind && s.call.pending == pending) {
          return s.gps;
        }
      }
      return 0;
    };
    auto at = [&](std::uint32_t g, char kind) {
      int n = 0;
      for (const Seen& s : leaps) {
        n += (s.gps == g && s.call.kind == kind) ? 1 : 0;
      }
      return n;
    };
    EXPECT_EQ(first('N', c.pending), kLeapSecond - 86399);
    EXPECT_EQ(first('P', c.pending), kLeapSecond - 43199);
    EXPECT_EQ(at(kLeapSecond - 86399 + 59, 'N'), 3);  // the one re-send
    EXPECT_EQ(at(kLeapSecond - 86399 + 60, 'N'), 0);
    EXPECT_EQ(at(kLeapSecond - 43199 + 59, 'P'), 3);
    const std::uint32_t minute = (kLeapSecond - 86399 + 59) / 60 * 60 + 60;
    EXPECT_EQ(at(minute, 'N'), 3);
    EXPECT_EQ(at(minute, 'P'), 0);  // PTP's window starts later
    EXPECT_EQ(at(minute + 1, 'N'), 0);
    const std::vector<std::pair<std::uint32_t, FpgaCall>> expected = {
        {kLeapSecond - 86399, {54, c.indicator}},
        {kLeapSecond - 43199, {19, c.indicator}},
        {c.applied_at, {23, c.new_offset}},
        {c.applied_at, {55, 0}},
    };
    EXPECT_EQ(fpga, expected);
    EXPECT_EQ(t.gps_utc_offset, c.new_offset);
    EXPECT_EQ(t.leap_pending, 0);
    EXPECT_EQ(t.leap_indicator, kLeapNone);
    std::vector<LeapCall> at_leap;
    for (const Seen& s : leaps) {
      if (s.gps == c.applied_at) {
        at_leap.push_back(s.call);
      }
    }
    const auto tai = static_cast<std::uint16_t>(c.new_offset + 19);
    EXPECT_EQ(
        at_leap,
        (std::vector<LeapCall>{
            {'S', 2, 0, tai, 1}, {'S', 3, 0, tai, 1}, {'S', 255, 0, tai, 1}, {'N', 2, 0}, {'N', 3, 0}, {'N', 255, 0}}));
    for (const Seen& s : leaps) {
      EXPECT_LE(s.gps, c.applied_at + 1) << "a call after the leap";
    }
  }
}

// A pass that misses the pulse of the leap (a slow pass, a jump of the card's time) applies it
// at the next one: the leap second is not lost.
TEST(LeapSteps, MissedPulseStillAppliesTheLeap) {
  for (std::int8_t pending : {1, -1}) {
    FakeEnv fake;
    Todd t(fake.env, {});
    valid_card(t);
    t.gps_sec = kLeapSecond - 100;
    ASSERT_TRUE(take_leap_correction(t, pending, 0, kLeapSecond));
    leap_steps(t);
    t.gps_sec = kLeapSecond - 3;
    leap_steps(t);
    EXPECT_EQ(t.gps_utc_offset, 18u);
    t.gps_sec = kLeapSecond + 1;
    leap_steps(t);
    EXPECT_EQ(t.gps_utc_offset, static_cast<std::uint32_t>(18 + pending));
    EXPECT_EQ(t.leap_pending, 0);
    EXPECT_EQ(fake.fpga.count(55), 1u);
  }
}

TEST(SyncWindow, OpenForTenPulses) {
  FakeEnv fake;
  Todd t(fake.env, {});
  kit::LogCapture log;
  todd_handle_request(t, kit::hex_bytes("65 02"));
  EXPECT_EQ(t.imc_sync_acked, 1);
  EXPECT_EQ(fake.fpga.calls(), (std::vector<FpgaCall>{{21, 1}}));
  EXPECT_TRUE(log.contains("Sync window opened"));
  for (int i = 0; i < 9; ++i) {
    sync_window_step(t);
  }
  EXPECT_EQ(fake.fpga.count(21), 1u);
  sync_window_step(t);
  EXPECT_EQ(fake.fpga.calls(), (std::vector<FpgaCall>{{21, 1}, {21, 0}}));
  EXPECT_TRUE(log.contains("Sync window closed"));
  sync_window_step(t);
  EXPECT_EQ(fake.fpga.count(21), 2u);
}

TEST(UpdateRequests, EveryTenPassesUntilDone) {
  FakeEnv fake;
  Todd t(fake.env, {});
  t.imc_present = 1;
  t.update_config_done = 0;
  for (int i = 0; i < 25; ++i) {
    update_config_step(t);
  }
  const auto sent = fake.imc.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(kit::hex_text(sent[0].bytes), "67 02");
  EXPECT_EQ(sent[0].card, 0);
  EXPECT_EQ(sent[0].daemon_id, 7);
  todd_handle_request(t, kit::hex_bytes("68 02"));
  for (int i = 0; i < 30; ++i) {
    update_config_step(t);
  }
  EXPECT_EQ(fake.imc.sent().size(), 2u);
  // Without a management card nothing is sent.
  Todd u(fake.env, {});
  u.update_config_done = 0;
  for (int i = 0; i < 30; ++i) {
    update_config_step(u);
  }
  EXPECT_EQ(fake.imc.sent().size(), 2u);
}

// The active card asks the management card every 3 s until it opens the sync window; the
// standby card sends nothing, at start or later.
TEST(StartupSync, RepeatsUntilTheWindowOpensAndStandbySendsNothing) {
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  {
    FakeEnv fake;
    Todd t(fake.env, {});
    t.card_active = 1;
    t.imc_present = 1;
    std::vector<std::int64_t> when;
    fake.imc.on_send = [&](const testing::FakeImc::Sent&) {
      when.push_back(clock.now_ns());
      if (when.size() == 3) {
        todd_handle_request(t, kit::hex_bytes("65 02"));
      }
    };
    todd_settle(t);
    const auto sent = fake.imc.sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent) {
      EXPECT_EQ(kit::hex_text(s.bytes), "64 06 00 00 00 00");
    }
    EXPECT_EQ(when[1] - when[0], 3000000000);
    EXPECT_EQ(when[2] - when[1], 3000000000);
    EXPECT_EQ(t.update_config_done, 0);
  }
  {
    FakeEnv fake;
    Todd t(fake.env, {});
    t.card_active = 0;
    t.imc_present = 1;
    kit::LogCapture log;
    todd_settle(t);
    for (int i = 0; i < 30; ++i) {
      main_pass(t);
    }
    EXPECT_TRUE(fake.imc.sent().empty());
    EXPECT_EQ(t.update_config_done, 1);
    EXPECT_TRUE(log.contains("Not sync with IMC on standby IOC"));
  }
}

}  // namespace
}  // namespace tod
