// The clock-quality override against fake grandmasters: the six on/off bytes, one slot's record
// with each field in its place, the card rule of card index 0, the failure logs, and the report of
// one slot's configured values with its rotating file names.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "kit/log_capture.h"
#include "kit/program.h"
#include "ptp_actions_fixture.h"

namespace paramdb::testing {
namespace {

TEST_F(PtpActionsTest, OverrideStateSendsAllSixBytesWithTheNewOne) {
  set<std::uint8_t>(1199, 0, 0, 1, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1199, 0, 0, 3, 1), 0);
  EXPECT_EQ(sent_all(), (Sent{"2: 60 00 01 00 01 00 00"}));
  EXPECT_EQ(get<std::uint8_t>(1199, 0, 0, 3), 0) << "the dispatcher stores the new byte";
}

struct FieldCase {
  std::uint16_t id;
  std::uint16_t value;
  const char* record;  // the record of slot 4 (Holdover) at its defaults with the new value, then the slot
};
// clang-format off
constexpr FieldCase kFieldCases[] = {
    {1200, 13,     "0D 23 64 00 20 01 01 01 01 04"},
    {1201, 0x31,   "07 31 64 00 20 01 01 01 01 04"},
    {1202, 0x4E20, "07 23 4E 20 20 01 01 01 01 04"},
    {1203, 0x39,   "07 23 64 00 39 01 01 01 01 04"},
    {1204, 0,      "07 23 64 00 20 00 01 01 01 04"},
    {1205, 0,      "07 23 64 00 20 01 00 01 01 04"},
    {1206, 0,      "07 23 64 00 20 01 01 00 01 04"},
    {1207, 0,      "07 23 64 00 20 01 01 01 00 04"},
};
// clang-format on

TEST_F(PtpActionsTest, OverrideFieldGoesInItsPlaceWithTheSlotsStoredValues) {
  for (const FieldCase& f : kFieldCases) {
    SCOPED_TRACE(f.id);
    clear_sent();
    const int rc = f.id == 1202 ? act_value<std::uint16_t>(f.id, 0, 1, 4, f.value)
                                : act_value<std::uint8_t>(f.id, 0, 1, 4, static_cast<std::uint8_t>(f.value));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sent_all(), Sent{std::string("3: 59 ") + f.record});
  }
}

TEST_F(PtpActionsTest, OverrideActsOnIoc1OrWithRedundancyOnly) {
  // IOC2 without card redundancy: stored, no daemon told; with it both cards act.
  set<std::uint8_t>(1049, 0, 0, 0, 0);
  db_.state.own_slot = 1;
  EXPECT_EQ(act_value<std::uint8_t>(1199, 0, 0, 0, 1), 0);
  EXPECT_EQ(act_value<std::uint8_t>(1200, 0, 0, 0, 6), 0);
  EXPECT_TRUE(sent_all().empty());
  set<std::uint8_t>(1049, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1199, 0, 0, 0, 1), 0);
  EXPECT_EQ(sent_all().size(), 1u);
  // A port that runs another service, a restore, port 1 of a bonded card: only stored.
  clear_sent();
  set<std::uint8_t>(1075, 0, 1, 0, 2);
  EXPECT_EQ(act_value<std::uint8_t>(1200, 0, 1, 0, 6), 0);
  db_.state.restore_running = true;
  EXPECT_EQ(act_value<std::uint8_t>(1200, 0, 0, 0, 6), 0);
  db_.state.restore_running = false;
  set<std::uint8_t>(1075, 0, 1, 0, 0);
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1199, 0, 1, 0, 1), 0);
  EXPECT_TRUE(sent_all().empty());
  EXPECT_EQ(act_value<std::uint8_t>(1199, 0, 0, 0, 1), 0);
  EXPECT_EQ(sent_all(), (Sent{"255: 60 01 00 00 00 00 00"}));
}

TEST_F(PtpActionsTest, OverrideFailuresAreLoggedByActionAndPort) {
  kit::LogCapture log;
  fail(gm2_);
  fail(gm3_);
  fail(gm255_);
  EXPECT_EQ(act_value<std::uint8_t>(1199, 0, 0, 0, 1), -1);
  EXPECT_EQ(act_value<std::uint8_t>(1207, 0, 1, 2, 0), -1);
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1200, 0, 0, 2, 0), -1);
  const auto texts = log.texts();
  for (const char* line : {"istate_act_ptp_ovrd_state, 0, failed", "istate_act_ptp_ovrd_utcoffsetvalid, 1, failed",
                           "istate_act_ptp_ovrd_clockclass, bond, failed"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
  }
}

TEST_F(PtpActionsTest, OverrideReportOfOneSlot) {
  std::string path;
  set<std::uint8_t>(1199, 0, 0, 3, 1);
  ASSERT_EQ(get_text(1197, 0, 0, 3, path), 0);
  EXPECT_EQ(path, "/tmp/.ioc0_ovrd0");
  EXPECT_EQ(kit::read_file(root_.path() + path),
            "state                : enable\n"
            "clock-class          : 6\n"
            "clock-accuracy       : 0x21, within 100ns\n"
            "log-variance         : 0x6400\n"
            "time-source          : 0x20, GNSS\n"
            "freq-traceable       : true\n"
            "time-traceable       : true\n"
            "ptp-timescale        : true\n"
            "utc-offset-valid     : true\n");
  // The Holdover-Exceed slot of port 1 with a serial time code: no accuracy text for 0xFE.
  set<std::uint8_t>(1203, 0, 1, 5, 0x39);
  ASSERT_EQ(get_text(1197, 1, 1, 5, path), 0);
  EXPECT_EQ(path, "/tmp/.ioc1_ovrd1");
  EXPECT_EQ(kit::read_file(root_.path() + path),
            "state                : disable\n"
            "clock-class          : 52\n"
            "clock-accuracy       : 0xfe, unknown\n"
            "log-variance         : 0x6400\n"
            "time-source          : 0x39, SERIAL_TIME_CODE\n"
            "freq-traceable       : false\n"
            "time-traceable       : false\n"
            "ptp-timescale        : true\n"
            "utc-offset-valid     : true\n");
  EXPECT_TRUE(sent_all().empty()) << "the report never asks the daemon";
}

TEST_F(PtpActionsTest, OverrideReportNamesRotateThroughTenDigits) {
  std::string path;
  for (int i = 2; i < 10; ++i) {
    ASSERT_EQ(get_text(1197, 0, 0, 0, path), 0);
  }
  ASSERT_EQ(get_text(1197, 0, 0, 0, path), 0);
  ASSERT_EQ(get_text(1197, 0, 0, 0, path), 0);
  EXPECT_EQ(path, "/tmp/.ioc0_ovrd9");
  ASSERT_EQ(get_text(1197, 0, 0, 0, path), 0);
  EXPECT_EQ(path, "/tmp/.ioc0_ovrd0") << "the eleventh report reuses digit 0";
  // A file that cannot be created: -1, no path, and the digit stays for the next report.
  ASSERT_EQ(::unlink((root_.path() + "/tmp/.ioc0_ovrd1").c_str()), 0);
  ASSERT_EQ(::mkdir((root_.path() + "/tmp/.ioc0_ovrd1").c_str(), 0755), 0);
  path = "x";
  EXPECT_EQ(get_text(1197, 0, 0, 0, path), -1);
  EXPECT_EQ(path, "");
  ASSERT_EQ(::rmdir((root_.path() + "/tmp/.ioc0_ovrd1").c_str()), 0);
  ASSERT_EQ(get_text(1197, 0, 0, 0, path), 0);
  EXPECT_EQ(path, "/tmp/.ioc0_ovrd1");
}

}  // namespace
}  // namespace paramdb::testing
