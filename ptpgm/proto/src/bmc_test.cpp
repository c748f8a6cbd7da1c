// The best master comparison and the passive/master state it drives.
#include "ptpgm/bmc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptpgm/ptp_messages.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/debug_mask.h"
#include "ptpstack/testing/test_clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ptpgm::testing::FakeLink;

// The compared values of one clock.
struct Clock {
  // The defaults equal the fixture's own clock, so a test that changes one field knows that this
  // field decides.
  std::uint8_t priority1 = 128;
  std::uint8_t clockClass = 6;
  std::uint8_t accuracy = 0x21;
  std::uint16_t variance = 0x4E5D;
  std::uint8_t priority2 = 128;
  std::uint8_t identity[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03};
};

// Builds a 64-byte Announce with the compared fields at their places on the wire and zeros
// elsewhere. The variance is big-endian: 0x4E5D becomes 0x4E in byte 50 and 0x5D in byte 51.
Bytes announceOf(const Clock& c) {
  Bytes b(64, 0);
  b[0] = 0x0B;
  b[1] = 0x02;
  b[47] = c.priority1;
  b[48] = c.clockClass;
  b[49] = c.accuracy;
  b[50] = static_cast<std::uint8_t>(c.variance >> 8);
  b[51] = static_cast<std::uint8_t>(c.variance);
  b[52] = c.priority2;
  std::memcpy(&b[53], c.identity, 8);
  return b;
}

class Bmc : public ::testing::Test {
 protected:
  // Declared before clockBound, which takes its address; members are destroyed in reverse order,
  // so the clock outlives the binding.
  ptp2::ClockItf clockItf{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  void SetUp() override {
    PTP2_Debug_setMask(0);
    setOwn(Clock{});
    // Starting undecided lets the first Announce cause a transition in either direction.
    link.ds.pauseState = PTP2_BMC_UNDECIDED;
    PTP2_PTPMessages_T_init(&layer, nullptr);
  }

  void setOwn(const Clock& c) {
    link.ds.priority1 = c.priority1;
    link.ds.clockQuality = {c.clockClass, c.accuracy, c.variance};
    link.ds.priority2 = c.priority2;
    std::memcpy(link.ds.clockIdentity, c.identity, 8);
  }
  // Calls the comparison alone. The message may point into the local vector because the comparison
  // does not free it.
  int better(const Clock& other) {
    Bytes b = announceOf(other);
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    msg.data = b.data();
    msg.dataLength = static_cast<std::uint32_t>(b.size());
    return PTP2_BMC_isAnnounceBetter(link, &msg);
  }
  // Sends the Announce through the message layer. The bytes are copied to malloc memory because
  // rxAnnounce frees the message, which must not happen to the vector's storage.
  void rx(const Clock& other) {
    Bytes b = announceOf(other);
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 11, 2, 0);
    PTP2_PTPMessages_T_rxAnnounce(link, &layer, &msg);
  }

  FakeLink link;
  PTP2_PTPMessages_T layer{};
};

TEST_F(Bmc, ComparisonTable) {
  struct Case {
    const char* what;
    void (*change)(Clock&);
    int better;
  };
  // Each row changes a copy of the own clock. A variance of 0xFFFF read as signed would be -1 and
  // win, and so would the identity byte 0x9B as a signed char; both must lose. The row that raises
  // the first identity byte and lowers the last shows that the earlier byte decides.
  const Case cases[] = {
      {"equal in every field", [](Clock&) {}, 1},
      {"priority1 smaller", [](Clock& c) { c.priority1 = 127; }, 1},
      {"priority1 greater", [](Clock& c) { c.priority1 = 129; }, 0},
      {"priority1 decides before clockClass", [](Clock& c) { c.priority1 = 127, c.clockClass = 248; }, 1},
      {"clockClass smaller", [](Clock& c) { c.clockClass = 5; }, 1},
      {"clockClass greater", [](Clock& c) { c.clockClass = 7; }, 0},
      {"accuracy smaller", [](Clock& c) { c.accuracy = 0x20; }, 1},
      {"accuracy greater", [](Clock& c) { c.accuracy = 0xFE; }, 0},
      {"variance as unsigned 16 bits", [](Clock& c) { c.variance = 0xFFFF; }, 0},
      {"variance smaller", [](Clock& c) { c.variance = 0x4E5C; }, 1},
      {"priority2 smaller", [](Clock& c) { c.priority2 = 0; }, 1},
      {"priority2 greater", [](Clock& c) { c.priority2 = 255; }, 0},
      {"identity first byte greater", [](Clock& c) { c.identity[0] = 0x01; }, 0},
      {"identity first byte decides", [](Clock& c) { c.identity[0] = 0x01, c.identity[7] = 0x00; }, 0},
      {"identity last byte smaller", [](Clock& c) { c.identity[7] = 0x02; }, 1},
      {"identity byte above 0x7F", [](Clock& c) { c.identity[1] = 0x9B; }, 0},
  };
  for (const Case& c : cases) {
    Clock other;
    c.change(other);
    EXPECT_EQ(better(other), c.better) << c.what;
  }
}

// priority1 points the other way from clockClass in both halves. If it were compared, 1 against
// 128 would win and 255 would lose; the expected results follow clockClass, 7 and then 5 against
// the own 6.
TEST_F(Bmc, TelecomProfileLeavesPriority1Out) {
  PTP2_ClockItf_T_setProfile(6);
  Clock other;
  other.priority1 = 1;
  other.clockClass = 7;
  EXPECT_EQ(better(other), 0);
  other.priority1 = 255;
  other.clockClass = 5;
  EXPECT_EQ(better(other), 1);
}

// An Announce equal in all fields, identity included, runs through the whole comparison and counts
// as better, so the clock ends up passive. 20061 in the expected text is 0x4E5D in decimal.
TEST_F(Bmc, EqualIdentityIsReported) {
  ptp2::testing::ScopedDebugMask mask(PTP2_DEBUG_INFO | PTP2_DEBUG_BMC);
  ::testing::internal::CaptureStdout();
  rx(Clock{});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nBMC: Priority_1: System: 128  Announce: 128\n"), std::string::npos) << out;
  EXPECT_NE(out.find("BMC: Variance: System: 20061  Announce: 20061\n"), std::string::npos) << out;
  EXPECT_NE(out.find("BMC: 6. Clock ID is the same. ERROR!!! \n"), std::string::npos) << out;
  EXPECT_EQ(link.ds.pauseState, PTP2_BMC_PASSIVE);
}

// Walks one link through the roles. Command lines and reported states may appear only when the
// role changes, and the receipt timer may restart only for the better clock.
TEST_F(Bmc, PassiveAndMasterTransitions) {
  Clock betterClock;
  betterClock.priority1 = 100;
  Clock worseClock;
  worseClock.priority1 = 200;
  const std::vector<std::string> goPassive = {"u 0:1b:21:ff:fe:1:2:3 a p", "m"};
  const std::vector<std::string> goMaster = {"u 0:1b:21:ff:fe:1:2:3 a r"};

  rx(betterClock);  // undecided -> passive
  EXPECT_EQ(link.ds.pauseState, PTP2_BMC_PASSIVE);
  EXPECT_EQ(link.lines, goPassive);
  // 7 is the passive port state and 6, expected further down, the master state.
  EXPECT_EQ(link.reportedStates, std::vector<int>{7});
  EXPECT_EQ(link.receiptTimerRestarts, 1);

  link.lines.clear();
  rx(betterClock);  // passive: only the timer restarts
  EXPECT_TRUE(link.lines.empty());
  EXPECT_EQ(link.receiptTimerRestarts, 2);

  rx(worseClock);  // passive -> master
  EXPECT_EQ(link.ds.pauseState, PTP2_BMC_MASTER);
  EXPECT_EQ(link.lines, goMaster);
  EXPECT_EQ(link.reportedStates, (std::vector<int>{7, 6}));
  EXPECT_EQ(link.receiptTimerRestarts, 2);

  link.lines.clear();
  rx(worseClock);  // master stays master
  EXPECT_TRUE(link.lines.empty());

  // Set back by hand, since no Announce leads to undecided again; this covers the direct step from
  // undecided to master.
  link.ds.pauseState = PTP2_BMC_UNDECIDED;
  rx(worseClock);  // undecided -> master
  EXPECT_EQ(link.ds.pauseState, PTP2_BMC_MASTER);
  EXPECT_EQ(link.lines, goMaster);
}

}  // namespace
