/*
 * Checks which debug words are printed under a given mask, how single categories are switched, and
 * what the print function writes. A word carries its severity in the top bits and its category in
 * the low bits; the mask holds a severity threshold and the enabled categories in the same layout.
 * Mask and current category are process-wide, so each test sets what it needs and the fixture
 * clears the mask afterwards.
 */
#include "ptpstack/debug.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class DebugTest : public ::testing::Test {
 protected:
  void TearDown() override { PTP2_Debug_setMask(0); }
};

TEST_F(DebugTest, EnabledTruthTable) {
  struct Case {
    std::uint32_t mask;
    std::uint32_t word;
    int want;
  };
  // Apart from errors, a word needs both a severity at or above the threshold and a category bit
  // shared with the mask. Mask 0x80000020 thus refuses 0x40000020 on severity, and mask 0x40000020
  // refuses 0x40000040 on category.
  const Case cases[] = {
      {0x00000000, 0xE0000000, 1},  // errors always print
      {0x00000000, 0xE0004000, 1}, {0xE0000000, 0xE0000020, 1},
      {0x40000000, 0x40000020, 0},                               // start-up mask: no category enabled
      {0x40000020, 0x40000020, 1}, {0x40000020, 0x80000020, 1},  // severity above the threshold
      {0x40000020, 0x40000040, 0},                               // other category
      {0x80000020, 0x40000020, 0},                               // severity below the threshold
      {0x80000020, 0x80000020, 1}, {0x00000020, 0x00000020, 1},  // severity 0 with a 0 threshold
      {0xC0000020, 0x80000020, 0}, {0x5FFFFFFF, 0x40100000, 1},  // the highest named category
      {0x40000000, 0x40000000, 0},                               // a word without a category
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "mask 0x" << c.mask << " word 0x" << c.word);
    PTP2_Debug_setMask(c.mask);
    EXPECT_EQ(PTP2_Debug_isEnabled(c.word), c.want);
  }
}

TEST_F(DebugTest, ToggleSwitchesOneCategory) {
  PTP2_Debug_setMask(0x40000000);
  EXPECT_EQ(PTP2_Debug_isEnabled(0x40000020), 0);
  // The toggle is an exclusive or, so the severity threshold in the top bits stays as it was and a
  // second call with the same bit undoes the first.
  PTP2_Debug_toggleMask(0x20);
  EXPECT_EQ(PTP2_Debug_getMask(), 0x40000020u);
  EXPECT_EQ(PTP2_Debug_isEnabled(0x40000020), 1);
  PTP2_Debug_toggleMask(0x20);
  EXPECT_EQ(PTP2_Debug_isEnabled(0x40000020), 0);
}

TEST_F(DebugTest, CategoryAndNames) {
  PTP2_Debug_setCategory(0x40004000);
  EXPECT_EQ(PTP2_Debug_getCategory(), 0x40004000u);
  // Resets the current category only; the mask is not touched.
  PTP2_Debug_init();
  EXPECT_EQ(PTP2_Debug_getCategory(), 0u);
  EXPECT_STREQ(PTP2_Debug_categoryName(0), "PTP Environment");
  EXPECT_STREQ(PTP2_Debug_categoryName(9), "PTP Managemnet");
  EXPECT_STREQ(PTP2_Debug_categoryName(20), "PTP Packet Engine");
  // There are 21 names, so 20 is the last valid bit number and 21 the first that yields null.
  EXPECT_EQ(PTP2_Debug_categoryName(21), nullptr);
}

TEST_F(DebugTest, PrintWritesTheTextAndCutsItAt271Characters) {
  struct Case {
    std::size_t length;
    std::size_t printed;
  };
  // The lengths sit on both sides of the limit: 271 characters fit beside the terminator, 272 lose
  // one. A cut text still returns 0.
  const Case cases[] = {{0, 0}, {270, 270}, {271, 271}, {272, 271}, {1000, 271}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PTP2_Debug_print("%s", text.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(c.printed, 'x'));
  }
  ::testing::internal::CaptureStdout();
  PTP2_Debug_print("TIME: %d %s\n", 42, "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "TIME: 42 ok\n");
}

TEST_F(DebugTest, MessagePatternPrintsOnlyEnabledWords) {
  PTP2_Debug_setMask(0x40000000);
  ::testing::internal::CaptureStdout();
  // The mask enables no category, so this word is refused, while the next one passes on its error
  // severity alone.
  PTP2_DEBUG(0x40000040, "Timer: hidden\n");
  PTP2_DEBUG(0xE0000040, "Timer: shown\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Timer: shown\n");
  EXPECT_EQ(PTP2_Debug_getCategory(), 0xE0000040u);
}

}  // namespace
