/*
 * Checks the clock interface through its free-function accessors, which act on whichever clock is
 * currently bound. The fixture gives each test a fresh record, so expected values start from the
 * record's defaults and then depend on the calls made earlier in the same test. Setters store
 * inputs; computeAccuracy, ssmClockClass and applySystemMode derive results from them, so inputs
 * must be set before those calls. Tests that need a timing engine or a MAC address bind a second
 * clock with fake links, and the hardware clock tests add a temporary device root with a model
 * behind it.
 */
#include "ptpstack/clock_itf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock_itf_fixture.h"
#include "clock_itf_state.h"
// The PTP daemons include the client library's header beside the stack's: the records both
// name (PortAddress, ClockOverrideParams, CustomAccuracyTable) must be one definition.
#include "korv_ptp.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/fake_clock_itf_links.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace {

using ClockItfTest = ptp2::testing::ClockItfFixture;

// Each setter must move exactly its own bit while 0x0400 stays set. Bits are first tried one at a
// time and then all together, so a setter that disturbs a neighbour's bit shows up in one of the
// two passes.
TEST_F(ClockItfTest, FlagFieldFollowsTheAnnouncedFlags) {
  EXPECT_EQ(PTP2_ClockItf_T_getFlagField(), 0x0400);
  struct Case {
    const char* name;
    void (*set)(std::uint8_t);
    std::uint16_t bit;
  };
  const Case cases[] = {
      {"alternate master", PTP2_ClockItf_T_setAlternateMaster, 0x0100},
      {"two step", PTP2_ClockItf_T_setTwoStep, 0x0200},
      {"frequency traceable", PTP2_ClockItf_T_setFrequencyTraceable, 0x0020},
      {"time traceable", PTP2_ClockItf_T_setTimeTraceable, 0x0010},
      {"utc offset valid", PTP2_ClockItf_T_setUtcOffsetValid, 0x0004},
      {"leap 59", PTP2_ClockItf_T_setLeap59, 0x0002},
      {"leap 61", PTP2_ClockItf_T_setLeap61, 0x0001},
  };
  std::uint16_t all = 0x0400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(1);
    EXPECT_EQ(PTP2_ClockItf_T_getFlagField(), 0x0400 | c.bit);
    c.set(0);
    // The flag is cleared again before the next case, so the union is gathered here for the final
    // check: 0x0400 with the seven bits gives 0x0737.
    all = static_cast<std::uint16_t>(all | c.bit);
  }
  // The PTP timescale bit follows the announced flag, which only an evaluation sets.
  PTP2_ClockItf_T_setPtpTimescale(1);
  EXPECT_EQ(PTP2_ClockItf_T_getFlagField(), 0x0400);
  // These four inputs together select the state that applySystemMode evaluates. The loop left the
  // other flags at 0, so the only change expected is the added 0x0008.
  PTP2_ClockItf_T_setSystemMode(PTP2_MODE_HOLDOVER);
  PTP2_ClockItf_T_setRefMode(0);
  PTP2_ClockItf_T_setTimeValid(1);
  PTP2_ClockItf_T_setTimeQuestionable(1);
  PTP2_ClockItf_T_applySystemMode();  // H2: not traceable, PTP timescale
  EXPECT_EQ(PTP2_ClockItf_T_getFlagField(), 0x0408);
  // These setters write the announced flags directly. No evaluation follows, so the timescale bit
  // from the last one stays: 0x0737 with 0x0008 gives 0x073F.
  for (const Case& c : cases) {
    c.set(1);
  }
  EXPECT_EQ(PTP2_ClockItf_T_getFlagField(), all | 0x0008);
}

// The cases run on one record and their order matters, because a refused value must leave the
// previous one in place: 9 keeps the default 90, while 101, 0 and 255 keep the 100 stored just
// before them.
TEST_F(ClockItfTest, LoadThresholdAcceptsTenToHundred) {
  struct Case {
    std::uint8_t percent;
    int result;
    std::uint8_t stored;
  };
  const Case cases[] = {{9, 0, 90}, {10, 1, 10}, {100, 1, 100}, {101, 0, 100}, {0, 0, 100}, {255, 0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.percent));
    EXPECT_EQ(PTP2_ClockItf_T_setLoadThreshold(c.percent), c.result);
    EXPECT_EQ(PTP2_ClockItf_T_getLoadThreshold(), c.stored);
  }
}

// A limit belongs to the band it opens: for type 1, 7119 seconds still gives 0x22 and 7120 gives
// 0x23. Zero seconds gives 0x21. The last limit also caps the stored counter, so 20000000 seconds
// comes back as 15552000 (180 days), and with the custom table 7000 comes back as 45.
TEST_F(ClockItfTest, AccuracyBandsAtTheirBoundaries) {
  struct Case {
    std::uint8_t oscillator;
    std::uint8_t accuracyOption;
    std::uint32_t seconds;
    std::uint8_t accuracy;
    std::uint32_t secondsAfter;
  };
  const Case cases[] = {
      // Oscillator type 1.
      {1, 0, 0, 0x21, 0},
      {1, 0, 1, 0x22, 1},
      {1, 0, 7119, 0x22, 7119},
      {1, 0, 7120, 0x23, 7120},
      {1, 0, 26549, 0x23, 26549},
      {1, 0, 26550, 0x24, 26550},
      {1, 0, 55125, 0x25, 55125},
      {1, 0, 148280, 0x26, 148280},
      {1, 0, 258747, 0x27, 258747},
      {1, 0, 554725, 0x28, 554725},
      {1, 0, 897106, 0x28, 897106},
      {1, 0, 897107, 0x29, 897107},
      {1, 0, 1827261, 0x29, 1827261},
      {1, 0, 1827262, 0x2B, 1827262},
      {1, 0, 15551999, 0x2B, 15551999},
      {1, 0, 15552000, 0x31, 15552000},
      {1, 0, 20000000, 0x31, 15552000},
      // Oscillator type 2.
      {2, 0, 1, 0x22, 1},
      {2, 0, 57506, 0x22, 57506},
      {2, 0, 57507, 0x23, 57507},
      {2, 0, 165206, 0x24, 165206},
      {2, 0, 296462, 0x25, 296462},
      {2, 0, 655543, 0x26, 655543},
      {2, 0, 1073625, 0x27, 1073625},
      {2, 0, 2211754, 0x28, 2211754},
      {2, 0, 3534807, 0x29, 3534807},
      {2, 0, 7134716, 0x29, 7134716},
      {2, 0, 7134717, 0x2B, 7134717},
      {2, 0, 15552000, 0x31, 15552000},
      // The default custom table (5, 10, ... 45); any non-zero option selects it.
      {1, 1, 0, 0x21, 0},
      {1, 1, 4, 0x22, 4},
      {1, 1, 5, 0x23, 5},
      {1, 1, 10, 0x24, 10},
      {1, 1, 39, 0x29, 39},
      {1, 1, 40, 0x2B, 40},
      {1, 1, 44, 0x2B, 44},
      {1, 1, 45, 0x31, 45},
      {2, 7, 7000, 0x31, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.oscillator) << " option " << int(c.accuracyOption)
                                      << " seconds " << c.seconds);
    // Every case reloads its table and sets both other inputs, so nothing carries over from the
    // case before, not even a counter that computeAccuracy has capped.
    ASSERT_EQ(PTP2_ClockItf_T_loadOscillatorTable(c.oscillator), 0);
    PTP2_ClockItf_T_setAccuracyOption(c.accuracyOption);
    PTP2_ClockItf_T_setHoldoverSeconds(c.seconds);
    EXPECT_EQ(PTP2_ClockItf_T_computeAccuracy(), c.accuracy);
    // computeAccuracy writes the capped counter back to the record, so it changes state as well as
    // returning a value.
    EXPECT_EQ(clock_.state().holdoverSeconds, c.secondsAfter);
  }
}

TEST_F(ClockItfTest, CustomTableIsTakenAsGivenAndReportedOnTheDebugOutput) {
  ASSERT_EQ(PTP2_ClockItf_T_loadOscillatorTable(1), 0);
  const CustomAccuracyTable table = {{100, 200, 300, 400, 500, 600, 700, 800, 900}};
  // The mask must be set before the setter runs, since the report is printed during that call. The
  // comparison is exact and covers three lines, though the table has nine limits. The fixture's
  // TearDown turns the output off again.
  PTP2_Debug_setMask(0x40004000);
  ::testing::internal::CaptureStdout();
  PTP2_ClockItf_T_setCustomAccuracyTable(&table);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CLOCKITF: Custom Clock Accuracy Table:\nCLOCKITF: Within 250ns : 100\n"
            "CLOCKITF: Within 1us   : 200\nCLOCKITF: Within 2.5us : 300\n");
  PTP2_ClockItf_T_setAccuracyOption(1);
  struct Case {
    std::uint32_t seconds;
    std::uint8_t accuracy;
  };
  // The same band rule applies to the caller's limits: 99 is below the first limit and gives 0x22,
  // 100 opens 0x23, 850 lies between the last two limits and gives 0x2B, and 900 reaches the end
  // with 0x31.
  for (const Case& c : {Case{99, 0x22}, Case{100, 0x23}, Case{799, 0x29}, Case{850, 0x2B}, Case{900, 0x31}}) {
    PTP2_ClockItf_T_setHoldoverSeconds(c.seconds);
    EXPECT_EQ(PTP2_ClockItf_T_computeAccuracy(), c.accuracy) << c.seconds;
  }
  // Loading an oscillator table puts the custom table back to its default.
  ASSERT_EQ(PTP2_ClockItf_T_loadOscillatorTable(2), 0);
  // The value 44 tells the tables apart. The default custom table gives 0x2B (40 to 44), whereas
  // the table set above and the type 2 table would both give 0x22. It also shows that loading a
  // table leaves the accuracy option selected.
  PTP2_ClockItf_T_setHoldoverSeconds(44);
  EXPECT_EQ(PTP2_ClockItf_T_computeAccuracy(), 0x2B);
}

TEST_F(ClockItfTest, UnknownOscillatorTypeChangesNothing) {
  ASSERT_EQ(PTP2_ClockItf_T_loadOscillatorTable(1), 0);
  for (std::uint8_t type : {0, 3, 255}) {
    EXPECT_EQ(PTP2_ClockItf_T_loadOscillatorTable(type), -1);
  }
  // 7120 is a type 1 limit. Under type 2 the same counter would give 0x22, because that band runs
  // up to 57506, so 0x23 proves the earlier table is still loaded.
  PTP2_ClockItf_T_setHoldoverSeconds(7120);
  EXPECT_EQ(PTP2_ClockItf_T_computeAccuracy(), 0x23);  // still the type-1 table
}

// The class depends on both the pql and the option. Values from 9 up give 110 under either option,
// and so does 0; the two options differ only at 1, 3, 4, 6, 7 and 8.
TEST_F(ClockItfTest, SsmClockClassTable) {
  // pql 0..16 under option I (ssmOption 1) and option II (any other value).
  const std::uint8_t option1[17] = {110, 84, 82, 90, 90, 90, 96, 104, 110, 110, 110, 110, 110, 110, 110, 110, 110};
  const std::uint8_t option2[17] = {110, 80, 82, 86, 86, 90, 100, 102, 106, 110, 110, 110, 110, 110, 110, 110, 110};
  for (std::uint8_t pql = 0; pql <= 16; ++pql) {
    SCOPED_TRACE(static_cast<int>(pql));
    PTP2_ClockItf_T_setPql(pql);
    PTP2_ClockItf_T_setSsmOption(1);
    EXPECT_EQ(PTP2_ClockItf_T_ssmClockClass(), option1[pql]);
    for (std::uint8_t option : {0, 2, 9}) {
      PTP2_ClockItf_T_setSsmOption(option);
      EXPECT_EQ(PTP2_ClockItf_T_ssmClockClass(), option2[pql]);
    }
  }
  // setPql stores any octet, so the class lookup itself has to cope with values far beyond the
  // table and falls back to 110.
  PTP2_ClockItf_T_setPql(255);
  EXPECT_EQ(PTP2_ClockItf_T_ssmClockClass(), 110);
}

TEST_F(ClockItfTest, ConfiguredAndAnnouncedCopies) {
  PTP2_ClockItf_T_setUtcOffsetValid(1);
  EXPECT_EQ(PTP2_ClockItf_T_isUtcOffsetValid(), 1);  // both copies at once
  PTP2_ClockItf_T_setPtpTimescale(1);
  PTP2_ClockItf_T_setTimeSource(PTP2_TIME_SOURCE_GPS);
  EXPECT_EQ(PTP2_ClockItf_T_isPtpTimescale(), 0);
  EXPECT_EQ(PTP2_ClockItf_T_getTimeSource(), PTP2_TIME_SOURCE_HAND_SET);
  PTP2_ClockItf_T_setSystemMode(PTP2_MODE_WARMUP);
  PTP2_ClockItf_T_applySystemMode();  // W, other profiles: configured timescale and source
  EXPECT_EQ(PTP2_ClockItf_T_isPtpTimescale(), 1);
  EXPECT_EQ(PTP2_ClockItf_T_getTimeSource(), PTP2_TIME_SOURCE_GPS);

  // Starts at 9 so that a getter that wrote nothing would be noticed. The time-valid input is
  // reduced to 0 or 1 (5 reads back as 1), unlike the pql further down.
  std::uint8_t v = 9;
  PTP2_ClockItf_T_setTimeValid(5);
  PTP2_ClockItf_T_getTimeValid(&v);
  EXPECT_EQ(v, 1);
  PTP2_ClockItf_T_setTimeQuestionable(0);
  PTP2_ClockItf_T_getTimeQuestionable(&v);
  EXPECT_EQ(v, 0);
  PTP2_ClockItf_T_setPql(200);  // stored unchanged
  PTP2_ClockItf_T_getPql(&v);
  EXPECT_EQ(v, 200);
}

TEST_F(ClockItfTest, OverrideSlotsOutsideZeroToFiveAreIgnored) {
  const ClockOverrideParams five = {7, 0x22, 0x4E5D, 0x20, 1, 1, 1, 1};
  PTP2_ClockItf_T_setOverrideParams(5, &five);
  const ClockOverrideParams other = {99, 0x99, 0x9999, 0x99, 9, 9, 9, 9};
  PTP2_ClockItf_T_setOverrideParams(6, &other);
  ClockOverrideParams out = other;
  PTP2_ClockItf_T_getOverrideParams(6, &out);
  EXPECT_EQ(out.clockClass, 99);  // untouched
  // Slot 5 is the last valid one. Reading it after the write to slot 6 shows that the ignored
  // write did not spill into its neighbour.
  PTP2_ClockItf_T_getOverrideParams(5, &out);
  EXPECT_EQ(out.clockClass, 7);
  EXPECT_EQ(out.offsetScaledLogVariance, 0x4E5D);
  const std::uint8_t states[6] = {0, 1, 0, 0, 1, 2};
  PTP2_ClockItf_T_setOverrideStates(states);
  std::uint8_t back[6] = {};
  PTP2_ClockItf_T_getOverrideStates(back);
  EXPECT_EQ(std::memcmp(back, states, 6), 0);
}

struct PortDs {
  std::int8_t logAnnounceInterval = 0;
  std::uint8_t announceReceiptTimeout = 0;
  std::int8_t logSyncInterval = 0;
  std::uint8_t delayMechanism = 0;
  std::int8_t logMinPdelayReqInterval = 0;
  std::uint8_t versionNumber = 0;
  std::uint8_t portState = 0xAA;  // not part of the stored configuration
};

TEST_F(ClockItfTest, StoredDataSetConfiguration) {
  PTP2_ClockItf_T_initDsConfig();
  PortDs port;
  PTP2_ClockItf_T_getPortDsConfig(1, &port);
  EXPECT_EQ(port.logAnnounceInterval, 1);
  EXPECT_EQ(port.announceReceiptTimeout, 10);
  EXPECT_EQ(port.logSyncInterval, 0);
  EXPECT_EQ(port.delayMechanism, 1);
  EXPECT_EQ(port.logMinPdelayReqInterval, 0);
  EXPECT_EQ(port.versionNumber, 2);
  port.logSyncInterval = -7;
  port.delayMechanism = 2;
  PTP2_ClockItf_T_setPortDsConfig(1, &port);
  // A second, fresh structure makes the values come from the record rather than from the one just
  // edited. Its portState keeps 0xAA only if the getter stops after six fields.
  PortDs back;
  PTP2_ClockItf_T_getPortDsConfig(1, &back);
  EXPECT_EQ(back.logSyncInterval, -7);
  EXPECT_EQ(back.delayMechanism, 2);
  EXPECT_EQ(back.portState, 0xAA);

  PTP2_DefaultDS_T ds;
  PTP2_DefaultDS_T_init(&ds);
  ds.priority1 = 10;
  ds.priority2 = 20;
  ds.domainNumber = 4;
  ds.slaveOnly = 1;
  PTP2_ClockItf_T_setDefaultDsConfig(&ds);
  // Resets the local copy to its defaults, so the 10, 20, 4 and 1 read next can only have come
  // from the record.
  PTP2_DefaultDS_T_init(&ds);
  EXPECT_EQ(ds.priority1, 128);
  PTP2_ClockItf_T_getDefaultDsConfig(&ds);
  EXPECT_EQ(ds.priority1, 10);
  EXPECT_EQ(ds.priority2, 20);
  EXPECT_EQ(ds.domainNumber, 4);
  EXPECT_EQ(ds.slaveOnly, 1);
  PTP2_ClockItf_T_initDsConfig();
  PTP2_ClockItf_T_getDefaultDsConfig(&ds);
  EXPECT_EQ(ds.priority1, 128);
  EXPECT_EQ(ds.domainNumber, 0);
}

// Gives each test its own empty directory as the card root, so that opening the hardware clock
// device never reaches the host's real device.
class HardwareClockTest : public ClockItfTest {
 protected:
  void SetUp() override {
    ClockItfTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ptpcoreXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::set_card_root(root_);
  }
  void TearDown() override {
    ClockItfTest::TearDown();
    plat::set_card_root("");
    // Removal goes from the inside out, because rmdir only takes an empty directory. "dev" may be
    // a directory, a plain file or already gone, depending on the test, so both calls are made and
    // their results ignored.
    std::remove((root_ + "/dev/fpga_pci").c_str());
    rmdir((root_ + "/dev").c_str());
    std::remove((root_ + "/dev").c_str());
    rmdir(root_.c_str());
  }
  static std::int64_t now_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  }
  std::string root_;
};

TEST_F(HardwareClockTest, ReadsTheModelsTimeOfDay) {
  plat::fpga::Model* model = plat::fpga::Model::attach();
  ASSERT_NE(model, nullptr);
  // A time of day far from the host's: 0x80000000 seconds.
  const std::int64_t target = 0x80000000LL;
  // The model's offset is relative to the host's clock, hence the subtraction. The target,
  // 2147483648, is one more than a signed 32-bit integer holds, so the seconds must survive a
  // wider path.
  model->set_tod_offset_ns((target - now_s()) * 1000000000LL);
  PTP2_Time_T t{1, 2, 0};
  ASSERT_EQ(PTP2_ClockItf_T_getTime(&t), 0);
  EXPECT_EQ(t.positive, 1);
  EXPECT_LT(t.nanoseconds, 1000000000u);
  // Generous bound: only the seconds that pass between the two reads.
  EXPECT_GE(t.seconds, static_cast<std::uint64_t>(target) - 1);
  EXPECT_LE(t.seconds, static_cast<std::uint64_t>(target) + 60);

  // A failed request leaves the caller's time alone.
  model->fail_request(plat::fpga::kTimeOfDay, 1);
  // One request is set to fail. The first call must return -1 and keep 7 seconds and the sign 0;
  // the second call succeeds, so a failure does not linger.
  PTP2_Time_T kept{7, 8, 0};
  EXPECT_EQ(PTP2_ClockItf_T_getTime(&kept), -1);
  EXPECT_EQ(kept.seconds, 7u);
  EXPECT_EQ(kept.positive, 0);
  EXPECT_EQ(PTP2_ClockItf_T_getTime(&kept), 0);
}

TEST_F(HardwareClockTest, OpenFailureIsTriedAgainOnTheNextCall) {
  // "dev" as a plain file: the device cannot be opened.
  std::FILE* f = std::fopen((root_ + "/dev").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  PTP2_Time_T t{3, 4, 0};
  EXPECT_EQ(PTP2_ClockItf_T_getTime(&t), -1);
  EXPECT_EQ(t.seconds, 3u);
  EXPECT_EQ(PTP2_ClockItf_T_getTime(&t), -1);
  // Removing the plain file clears the obstacle. The next call succeeds only because a failed open
  // is not remembered and each call tries again until the device is open.
  ASSERT_EQ(std::remove((root_ + "/dev").c_str()), 0);
  EXPECT_EQ(PTP2_ClockItf_T_getTime(&t), 0);
  EXPECT_GT(t.seconds, 1000000000u);  // the model's time of day (the host's, no offset)
  EXPECT_EQ(t.positive, 1);
}

TEST_F(ClockItfTest, EnablePortPausesAndReleasesTheEngine) {
  EXPECT_EQ(PTP2_ClockItf_T_enablePort(1), -1);  // no engine linked
  ptp2::testing::FakeClockItfLinks links;
  ptp2::ClockItf linked(ptp2::testing::kTestClockBuild, links);
  // The latest binding wins, so the accessors now reach the linked clock. Locals are destroyed in
  // reverse order: the binding goes first, then the clock, then the links it refers to. Keep this
  // declaration order.
  ptp2::StackBinding use({.clock = &linked});
  EXPECT_EQ(PTP2_ClockItf_T_enablePort(1), 0);
  // Any non-zero argument releases the engine, so 1 and 7 count as two releases; 0 pauses it. The
  // link's own result is handed back to the caller.
  EXPECT_EQ(PTP2_ClockItf_T_enablePort(7), 0);
  EXPECT_EQ(links.releases, 2);
  links.result = -1;
  EXPECT_EQ(PTP2_ClockItf_T_enablePort(0), -1);
  EXPECT_EQ(links.pauses, 1);
}

TEST_F(ClockItfTest, DescriptionAndIdentities) {
  ptp2::testing::FakeClockItfLinks links;
  links.mac = {0x00, 0x1B, 0x2c, 0x0A, 0xff, 0x05};
  ptp2::ClockItf linked(ptp2::testing::kTestClockBuild, links);
  ptp2::StackBinding use({.clock = &linked});
  PTP2_ClockItf_T_buildDescription();
  PTP2_ClockItf_T_buildDescription();  // built again: the first texts are not leaked
  PTP2_Text_T* text = nullptr;
  ASSERT_EQ(PTP2_ClockItf_T_getManufacturerIdentity(&text), 1);
  ASSERT_NE(text, nullptr);
  // The last part is the links' MAC address as twelve upper-case hex digits without separators:
  // 0x2c becomes 2C and 0x05 keeps its leading zero.
  EXPECT_STREQ(text->text, "KORVANTELIX;QL7700;001B2C0AFF05");
  ASSERT_EQ(PTP2_ClockItf_T_getProductDescription(&text), 1);
  EXPECT_STREQ(text->text, "Tempovaleric;Grandmaster");
  ASSERT_EQ(PTP2_ClockItf_T_getPhysicalLayerProtocol(&text), 1);
  EXPECT_STREQ(text->text, "IEEE 802.3");
  ASSERT_EQ(PTP2_ClockItf_T_getRevisionData(&text), 1);
  EXPECT_STREQ(text->text, "R;1.2;1.2");

  std::uint16_t length = 0;
  // This returns an allocated copy of the links' address, which the caller must free. The field
  // getter below instead points at the address stored in the record, which keeps its default even
  // after the description is built and must not be freed.
  std::uint8_t* mac = PTP2_ClockItf_T_getPhysicalAddress(&length);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(std::memcmp(mac, links.mac.data(), 6), 0);
  std::free(mac);

  const std::uint8_t* field = nullptr;
  ASSERT_EQ(PTP2_ClockItf_T_getPhysicalAddressField(&field), 1);
  const std::uint8_t stored[6] = {0x0A, 0x7C, 0x3E, 0x00, 0x00, 0x1B};
  EXPECT_EQ(std::memcmp(field, stored, 6), 0);

  std::uint8_t profile_id[6] = {};
  PTP2_ClockItf_T_getProfileIdentity(profile_id);
  const std::uint8_t default_id[6] = {0x00, 0x1B, 0x19, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(profile_id, default_id, 6), 0);
  PTP2_ClockItf_T_setProfile(6);
  PTP2_ClockItf_T_getProfileIdentity(profile_id);
  const std::uint8_t other_id[6] = {0x00, 0x1B, 0x19, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(profile_id, other_id, 6), 0);

  PTP2_ClockItf_T_freeDescription();
  PTP2_ClockItf_T_getRevisionData(&text);
  EXPECT_EQ(text, nullptr);
}

TEST_F(ClockItfTest, ProtocolAddressComesFromTheInterfaceTable) {
  ptp2::testing::FakeDaemonApi daemon;
  daemon.ifaces[0].configured = true;
  daemon.ifaces[0].ipv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  ptp2::ScopedDaemonApi use(daemon);
  PortAddress a{};
  EXPECT_EQ(PTP2_ClockItf_T_getProtocolAddress(0, &a), 1);
  EXPECT_EQ(a.networkProtocol, 2);
  EXPECT_EQ(a.addressLength, 16);
  EXPECT_EQ(a.address[0], 0x20);
  EXPECT_EQ(a.address[15], 0x42);
  // Interface 1 was never configured in the fake table, so the lookup reports 0.
  EXPECT_EQ(PTP2_ClockItf_T_getProtocolAddress(1, &a), 0);

  // Another build's networkProtocol and address length (UDP/IPv4, 4 octets).
  ptp2::ClockItf ipv4({.maxClients = 2005, .networkProtocol = 1, .addressLength = 4});
  // The interface table is unchanged here; only the bound clock differs. Protocol 1 and length 4
  // therefore come from the clock's build settings, not from the table.
  ptp2::StackBinding useIpv4({.clock = &ipv4});
  PortAddress b{};
  EXPECT_EQ(PTP2_ClockItf_T_getProtocolAddress(0, &b), 1);
  EXPECT_EQ(b.networkProtocol, 1);
  EXPECT_EQ(b.addressLength, 4);
}

// The reflector's settings as stored, and the keep-alive filter value its Sync-Delay interval
// gives.
TEST_F(ClockItfTest, ReflectorSettings) {
  PTP2_ClockItf_T_setReflectorAnnounceInterval(-3);
  PTP2_ClockItf_T_setReflectorTimeout(65535);
  EXPECT_EQ(PTP2_ClockItf_T_getReflectorAnnounceInterval(), -3);
  EXPECT_EQ(PTP2_ClockItf_T_getReflectorTimeout(), 65535);
  const struct {
    std::int8_t syncDelay;
    std::uint16_t value;
  } cases[] = {{-7, 4094}, {-6, 2046}, {-5, 1022}, {-4, 510}, {-3, 1022}, {0, 1022}};
  // From -7 to -4 the value is 2^(5 - interval) - 2: -7 gives 4096 - 2 = 4094 and -4 gives 512 - 2
  // = 510. The tested intervals above -4 fall back to 1022, the same value as for -5.
  for (const auto& c : cases) {
    PTP2_ClockItf_T_setReflectorSyncDelayInterval(c.syncDelay);
    EXPECT_EQ(PTP2_ClockItf_T_getReflectorSyncDelayInterval(), c.syncDelay);
    EXPECT_EQ(PTP2_ClockItf_T_getKeepAliveFilterValue(), c.value) << int(c.syncDelay);
  }
}

TEST_F(ClockItfTest, FreshRecordAndIdentity) {
  std::uint8_t cls = 0, acc = 0;
  std::uint16_t var = 0;
  PTP2_ClockItf_T_getClockQuality(&cls, &acc, &var);
  EXPECT_EQ(cls, 52);
  EXPECT_EQ(acc, 0xFE);
  EXPECT_EQ(var, 0x6400);
  EXPECT_EQ(PTP2_ClockItf_T_getUtcOffset(), 34);
  EXPECT_EQ(PTP2_ClockItf_T_getMcastClientTimeout(), 300u);
  EXPECT_EQ(PTP2_ClockItf_T_getMcastSyncInterval(), -1);
  EXPECT_EQ(PTP2_ClockItf_T_getNumberPorts(), 1);
  const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  PTP2_ClockItf_T_setClockIdentity(id);
  std::uint8_t out[8] = {};
  PTP2_ClockItf_T_getClockIdentity(out);
  EXPECT_EQ(std::memcmp(out, id, 8), 0);
  PTP2_ClockItf_T_getClockIdentity(nullptr);  // copies nothing
  // Sets only the class and the accuracy; the variance must keep its 0x6400.
  PTP2_ClockItf_T_setClockQuality(6, 0x21);
  PTP2_ClockItf_T_getClockQuality(&cls, &acc, &var);
  EXPECT_EQ(cls, 6);
  EXPECT_EQ(acc, 0x21);
  EXPECT_EQ(var, 0x6400);
}

}  // namespace
