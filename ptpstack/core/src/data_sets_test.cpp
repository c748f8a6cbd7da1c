/*
 * Checks the current, default, parent and time-properties data sets, their printed text and the
 * message buffers. Values mostly go in through the setters of the bound clock interface, an init
 * or update call carries them into a data set, and the test then reads the fields or the captured
 * standard output. The times of the offset computation and the delay filter are process-wide and
 * outlive any one data set, so the fixture resets the filter before each test. Intervals are
 * written as nanoseconds times kNs throughout.
 */
#include "ptpstack/data_sets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clock_itf_state.h"
#include "data_sets_state.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/message.h"
#include "ptpstack/testing/test_clock.h"

namespace {

// A TimeInterval counts in units of 2^-16 ns, so 400 ns is 26214400. The 64-bit type keeps
// products such as 2 s, about 1.3e14, in range.
constexpr std::int64_t kNs = 65536;  // one nanosecond as a TimeInterval

class DataSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialising a data set leaves the filter alone, so without this reset a test would start
    // with the warm-up samples and rejection count of the one before it.
    ptp2::detail::delayFilterState() = ptp2::detail::DelayFilterState{};
    // With mask 0 only error messages are enabled, which keeps debug text out of the captured
    // output.
    PTP2_Debug_setMask(0);
  }
  void TearDown() override { PTP2_Debug_setMask(0); }

  // Declared before bound_ because members are built in declaration order and the binding takes
  // this object's address; on destruction the binding goes first.
  ptp2::ClockItf clock_{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding bound_{{.clock = &clock_}};
};

TEST_F(DataSetsTest, DelayFilterSequence) {
  // Each step feeds one delay (ns) with the previous output as the average, as the mean path
  // delay is fed back, and checks the output and the rejection count.
  struct Step {
    const char* what;
    std::int64_t delayNs;
    std::int64_t outNs;
    int rejects;
  };
  // The warm-up samples average 100000 ns, yet the sixth step is measured against the last output,
  // 105000: 60001 ns away and outside the first 50 us window. Slot 0 then changes from 90000 to
  // 195000, giving 605000 / 5 = 121000, and slot 1 from 110000 to 121000, giving 616000 / 5 =
  // 123200. The last row lies 20040000 ns from the signed output; measured against its magnitude
  // it would be only 40000 ns away and would pass.
  const Step steps[] = {
      {"warm-up passes each delay", 90000, 90000, 0},
      {"warm-up", 110000, 110000, 0},
      {"warm-up", 100000, 100000, 0},
      {"warm-up, a negative delay enters as its magnitude", -95000, 95000, 0},
      {"warm-up", 105000, 105000, 0},
      {"60 us away: rejected, average kept", 165001, 105000, 1},
      {"90 us away, window now 100 us: accepted into slot 0", 195000, 121000, 0},
      {"negative delay as its magnitude, into slot 1", -121000, 123200, 0},
      {"above one second: average kept, count cleared", 1500000000, 123200, 0},
      {"rejection 1 (window 50 us)", 10000000, 123200, 1},
      {"rejection 2 (window 100 us)", 10000000, 123200, 2},
      {"rejection 3 (window 200 us)", 10000000, 123200, 3},
      {"rejection 4 (window 400 us)", 10000000, 123200, 4},
      {"rejection 5: the raw delay, signed, goes out", -10000000, -10000000, 0},
      {"the next delay is measured against that signed output", 10040000, -10000000, 1},
  };
  // Starts at 0, and the first delay of 90000 still passes although it is 90 us away: the warm-up
  // does not compare with the average.
  std::int64_t mean = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::int64_t fresh = s.delayNs * kNs;
    // One variable serves as average and output, so the filter must be done reading the average
    // before it stores the result.
    PTP2_CurrentDS_T_filterDelay(&fresh, &mean, &mean);
    EXPECT_EQ(mean, s.outNs * kNs);
    EXPECT_EQ(ptp2::detail::delayFilterState().rejectCount, s.rejects);
  }
}

TEST_F(DataSetsTest, DelayFilterRejectsADelayInALaterSecond) {
  // Five samples complete the warm-up; with fewer, the delay under test would pass unchecked.
  for (int i = 0; i < 5; ++i) {
    std::int64_t d = 999999000 * kNs;
    std::int64_t out = 0;
    PTP2_CurrentDS_T_filterDelay(&d, &out, &out);
  }
  // 1000 ns away, but in the next whole second of the average.
  std::int64_t avg = 999999000 * kNs;
  // The distance alone is well inside the window, so the rejection has to come from the whole
  // seconds: 0 for the average, 1 for this delay.
  std::int64_t fresh = 1000000000 * kNs;
  std::int64_t out = 0;
  PTP2_CurrentDS_T_filterDelay(&fresh, &avg, &out);
  EXPECT_EQ(out, avg);
  // A count of 1 tells this rejection from a delay above one second, which also keeps the average
  // but leaves the count at 0.
  EXPECT_EQ(ptp2::detail::delayFilterState().rejectCount, 1);
}

TEST_F(DataSetsTest, OffsetAndDelayUpdates) {
  PTP2_ClockItf_T_init();
  PTP2_CurrentDS_T ds;
  PTP2_CurrentDS_T_init(&ds);
  const PTP2_Time_T t1{10, 0, 1};
  const PTP2_Time_T t2{10, 500, 1};
  const std::int64_t mpd = 100 * kNs;
  // The receive time comes before the master time in the argument list; swapped, the 500 ns path
  // would turn into -500 ns.
  PTP2_CurrentDS_T_updateOffset(&ds, &t2, &t1, &mpd, 0, 0, 0);
  EXPECT_EQ(ds.offsetFromMaster, 400 * kNs);  // 500 ns path minus 100 ns delay
  // A reference into the process-wide state, so the checks further down see later updates without
  // fetching it again.
  const auto& t = ptp2::detail::currentDsTimes();
  EXPECT_EQ(t.masterTime.seconds, 10u);
  EXPECT_EQ(t.masterTime.nanoseconds, 100u);
  EXPECT_EQ(t.masterToSlaveDelay.nanoseconds, 500u);
  EXPECT_EQ(t.syncReceiveTime.nanoseconds, 500u);

  // Corrections are summed first and count against the path.
  const PTP2_Time_T t1b{11, 0, 1};
  const PTP2_Time_T t2b{11, 300, 1};
  // The corrections add up to 75 ns, which leaves 225 of the 300 ns as master-to-slave delay and,
  // after the path delay of 100 ns, an offset of 125 ns. The times of the first call move to the
  // previous fields.
  PTP2_CurrentDS_T_updateOffset(&ds, &t2b, &t1b, &mpd, 50 * kNs, 25 * kNs, 0);
  EXPECT_EQ(ds.offsetFromMaster, 125 * kNs);  // 300 - 75 - 100
  EXPECT_EQ(t.previousMasterTime.nanoseconds, 100u);
  EXPECT_EQ(t.previousSyncReceiveTime.seconds, 10u);
  EXPECT_EQ(t.masterTime.seconds, 11u);
  EXPECT_EQ(t.masterTime.nanoseconds, 175u);  // t1 + corrections + delay
  EXPECT_EQ(t.masterToSlaveDelay.nanoseconds, 225u);

  // Path delay: ((t4 - t3) - correction + master-to-slave) / 2, through the filter.
  const PTP2_Time_T t3{12, 0, 1};
  const PTP2_Time_T t4{12, 1000, 1};
  // Uses the 225 ns stored by the last offset update, so that call has to come first. The 600 ns
  // result leaves the filter unchanged because it is the first warm-up sample, the one still
  // counted after the init below.
  PTP2_CurrentDS_T_updateDelay(&ds, &t4, &t3, 25 * kNs);
  EXPECT_EQ(ds.meanPathDelay, 600 * kNs);  // (1000 - 25 + 225) / 2

  // Initialisation clears the data set and its times, not the filter.
  PTP2_CurrentDS_T_init(&ds);
  EXPECT_EQ(ds.meanPathDelay, 0);
  EXPECT_EQ(t.masterTime.seconds, 0u);
  EXPECT_EQ(ptp2::detail::delayFilterState().sampleCount, 1);
}

TEST_F(DataSetsTest, DefaultDataSetFromTheClockInterface) {
  const std::uint8_t id[8] = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x0A, 0x0B, 0x0C};
  // The setters run before the init, which copies their values into the data set; a later change
  // would need another init to show up.
  PTP2_ClockItf_T_setClockIdentity(id);
  PTP2_ClockItf_T_setTwoStep(1);
  PTP2_ClockItf_T_setClockQuality(6, 0x21);
  PTP2_DefaultDS_T ds;
  PTP2_DefaultDS_T_init(&ds);
  EXPECT_EQ(ds.twoStepFlag, 1);
  EXPECT_EQ(std::memcmp(ds.clockIdentity, id, 8), 0);
  EXPECT_EQ(ds.clockQuality.clockClass, 6);
  EXPECT_EQ(ds.clockQuality.offsetScaledLogVariance, 0x6400);
  EXPECT_EQ(ds.minLogInterval[PTP2_UNICAST_ANNOUNCE], -4);
  EXPECT_EQ(ds.minLogInterval[PTP2_UNICAST_DELAY_RESP], -7);
  EXPECT_EQ(ds.maxDuration[PTP2_UNICAST_SYNC], 1000u);
  EXPECT_EQ(ds.maxClients, 1005u);
  EXPECT_EQ(ds.maxMessageRate, 0x0FFFFFFFu);
  EXPECT_EQ(ds.pauseState, -1);
  EXPECT_EQ(ds.announceReceiptTimeout, 10);

  // A second initialisation puts counters and limits back.
  ds.clientCount = 17;
  ds.messageRate = 12.5;
  ds.maxClients = 3;
  ds.priority1 = 5;
  PTP2_DefaultDS_T_setDomain(&ds, 24);
  EXPECT_EQ(ds.domainNumber, 24);
  // Identity, two-step flag and clock quality come from the clock interface again, which is why
  // the print below still shows them while the fields changed by hand are back at their defaults.
  PTP2_DefaultDS_T_init(&ds);
  EXPECT_EQ(ds.clientCount, 0u);
  EXPECT_EQ(ds.messageRate, 0.0);
  EXPECT_EQ(ds.maxClients, 1005u);
  EXPECT_EQ(ds.priority1, 128);
  EXPECT_EQ(ds.domainNumber, 0);

  ::testing::internal::CaptureStdout();
  PTP2_DefaultDS_T_print(&ds);
  // Identity octets print in hex without leading zeros and with a space after each, so 0x0A
  // becomes A and the line ends in a space. The variance 0x6400 prints in decimal as 25600.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** Default data set ***\n{\n Two step clock: TRUE\n Clock identity: 0 1B 19 FF FE A B C \n"
            " Number of ports: 1\n Clock quality:\n  Clock class: 6\n  Clock accuracy: 0x21\n"
            "  Offset scaled log variance: 25600\n Priority 1: 128\n Priority 2: 128\n Domain number: 0\n"
            " Slave only: FALSE\n}\n");
}

// A daemon's build hands its client bound to the clock interface it creates; every
// initialisation of the default data set takes it, also after the limit was changed in between.
TEST_F(DataSetsTest, DefaultDataSetTakesTheClientBoundHandedToTheClockInterface) {
  ptp2::ClockItf clock({.maxClients = 250, .networkProtocol = 2, .addressLength = 16});
  // Takes the place of the fixture's binding for this test. Declared after clock, it is destroyed
  // before the object it points to.
  ptp2::StackBinding bound({.clock = &clock});
  PTP2_DefaultDS_T ds;
  PTP2_DefaultDS_T_init(&ds);
  EXPECT_EQ(ds.maxClients, 250u);
  ds.maxClients = 3;
  PTP2_DefaultDS_T_init(&ds);
  EXPECT_EQ(ds.maxClients, 250u);
}

TEST_F(DataSetsTest, ParentDataSetAndItsPrint) {
  const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  PTP2_ClockItf_T_setClockIdentity(id);
  PTP2_DefaultDS_T ds;
  PTP2_DefaultDS_T_init(&ds);
  // Changed in the data set only, so 77 in the parent shows that the value comes from the record
  // passed in and not from the clock interface.
  ds.priority2 = 77;
  PTP2_ParentDS_T parent;
  PTP2_ParentDS_T_init(&parent, &ds);
  EXPECT_EQ(parent.grandmasterPriority2, 77);
  ::testing::internal::CaptureStdout();
  PTP2_ParentDS_T_print(&parent);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** Parent data set ***\n{\n Parent port identity:\n  Clock identity: 1 2 3 4 5 6 7 8 \n"
            "  Port number: 0\n Parent stats: FALSE\n Observed parent offset scaled log variance: -1\n"
            " Observed parent clock phase change rate: 2147483647\n Grandmaster identity: 1 2 3 4 5 6 7 8 \n"
            " Grandmaster clock quality:\n  Clock class: 52\n  Clock accuracy: 0xfe\n"
            "  Offset scaled log variance: 25600\n Grandmaster priority 1: 128\n Grandmaster priority 2: 77\n}\n");
}

TEST_F(DataSetsTest, TimePropertiesAndCurrentPrints) {
  PTP2_ClockItf_T_setUtcOffset(37);
  PTP2_ClockItf_T_setUtcOffsetValid(1);
  PTP2_ClockItf_T_setLeap61(1);
  PTP2_ClockItf_T_setTimeSource(PTP2_TIME_SOURCE_GPS);
  PTP2_ClockItf_T_setPtpTimescale(1);
  PTP2_ClockItf_T_setSystemMode(PTP2_MODE_NORMAL);
  PTP2_ClockItf_T_setRefMode(0);
  PTP2_ClockItf_T_setTimeValid(1);
  PTP2_ClockItf_T_setTimeQuestionable(0);
  // Works on the inputs set above, so it follows them, and it precedes the update that carries the
  // result into tp.
  PTP2_ClockItf_T_applySystemMode();  // N2: traceable, GPS
  PTP2_TimePropertiesDS_T tp;
  PTP2_TimePropertiesDS_T_update(&tp);
  ::testing::internal::CaptureStdout();
  PTP2_TimePropertiesDS_T_print(&tp);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** Global time Properties data set ***\n{\n Current UTC offset: 37\n Current UTC offset valid: TRUE\n"
            " Leap 59: FALSE\n Leap 61: TRUE\n Time traceable: TRUE\n Frequency traceable: TRUE\n"
            " PTP timescale: TRUE\n Time source: 0x20\n}\n");

  PTP2_CurrentDS_T cur;
  PTP2_CurrentDS_T_init(&cur);
  // The seconds part is 0 here and cannot carry a sign of its own, so the expected text shows the
  // minus in front of it as -0.
  cur.offsetFromMaster = -1500 * kNs;
  cur.meanPathDelay = 2 * 1000000000LL * kNs;
  ::testing::internal::CaptureStdout();
  PTP2_CurrentDS_T_print(&cur);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** Current Data set ***\n{\n Steps removed: 0\n Offset from master: sec: -0 nsec: 000001500\n"
            " Mean path delay: sec: 2 nsec: 000000000\n}\n");
}

TEST_F(DataSetsTest, MessageBuffers) {
  // The structs must be exactly as long as their messages, since a padding byte would shift or
  // lengthen what is sent.
  EXPECT_EQ(sizeof(PTP2_Announce_T), 64u);
  EXPECT_EQ(sizeof(PTP2_Sync_T), 44u);
  EXPECT_EQ(sizeof(PTP2_FollowUp_T), 44u);
  EXPECT_EQ(sizeof(PTP2_DelayResp_T), 54u);
  EXPECT_EQ(sizeof(PTP2_PdelayResp_T), 54u);
  EXPECT_EQ(sizeof(PTP2_PdelayRespFollowUp_T), 54u);

  PTP2_Announce_T* a = PTP2_Announce_T_new();
  ASSERT_NE(a, nullptr);
  for (std::uint8_t b : a->octets) {
    ASSERT_EQ(b, 0);
  }
  a->octets[0] = 0x0B;
  // Marking the last octet shows that the copy and the later clearing reach the full 64 octets.
  a->octets[63] = 0x7F;
  PTP2_Announce_T* copy = PTP2_Announce_T_dup(a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy->octets, a->octets, 64), 0);
  PTP2_Announce_T_init(a);
  EXPECT_EQ(a->octets[63], 0);
  PTP2_Announce_T_free(a);
  PTP2_Announce_T_free(nullptr);

  // A message descriptor takes a buffer and releases it.
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  // The descriptor takes over the buffer made by the dup call, so PTP2_Message_free releases it;
  // an extra PTP2_Announce_T_free on copy would release it twice.
  PTP2_Message_set(&msg, copy->octets, PTP2_Announce_T::kLength, PTP2_Announce_T::kMessageType, 2, 0);
  PTP2_Message_free(&msg);

  PTP2_DelayResp_T* d = PTP2_DelayResp_T_new();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(PTP2_DelayResp_T::kMessageType, 9);
  PTP2_DelayResp_T_free(d);
}

}  // namespace
