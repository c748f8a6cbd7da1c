/*
 * Checks three small pieces on plain values, without threads: the first header byte built from the
 * service state, the index limit of the port record getters, and the integer reading of
 * parameters. The refusal cases also check that the caller's output keeps its old value.
 */
#include "ntp/service_state.h"

#include <gtest/gtest.h>

#include "ntp/testing/fake_env.h"

namespace ntp {
namespace {

TEST(LiVnMode, LeapIndicatorVersionAndModeMakeTheFirstHeaderByte) {
  struct Case {
    std::uint8_t synchronised;
    std::uint8_t leapBits;
    std::uint8_t mode;
    int version;
    std::uint8_t first;
  };
  const Case cases[] = {
      {1, kLeapNone, kNtpModeServer, 4, 0x24},
      {1, kLeapInsert, kNtpModeServer, 4, 0x64},
      {1, kLeapDelete, kNtpModeServer, 3, 0x9C},
      {0, kLeapInsert, kNtpModeServer, 4, 0xE4},  // not synchronised: alarm whatever the leap
      {1, kLeapNone, kNtpModeClient, 4, 0x23},
      {1, kLeapNone, kNtpModeServer, 2, 0x24},  // any version but 3 is version 4
  };
  for (const Case& c : cases) {
    NtpServiceState s;
    s.synchronised = c.synchronised;
    s.leapBits = c.leapBits;
    s.ntpMode = c.mode;
    EXPECT_EQ(getLiVnMode(s, c.version), c.first) << int(c.first);
    // The leap bits are the top two of the byte, so one expected value serves both functions.
    EXPECT_EQ(getLeapStatus(s), c.first & 0xC0) << int(c.first);
  }
}

// Index 2 is accepted and 3 refused, which tests both sides of the table's limit.
TEST(PortRecord, AccessorsRefuseAnIndexBeyondTheTable) {
  NtpPortTable ports{};
  ports[2].vlanId = 0x2064;  // bits above 0x1FFF are not the tag's
  ports[2].vlanPriority = 5;
  ports[2].mac = {1, 2, 3, 4, 5, 6};
  std::uint16_t tag = 0;
  ASSERT_EQ(getPortVlanTag(ports, 2, &tag), 0);
  EXPECT_EQ(tag, (5 << 13) | 0x0064);
  std::array<std::uint8_t, 6> mac{};
  ASSERT_EQ(getPortMac(ports, 2, mac), 0);
  EXPECT_EQ(mac, ports[2].mac);
  // A marker value: the refused read below must not overwrite it.
  mac.fill(9);
  EXPECT_EQ(getPortMac(ports, 3, mac), -1);
  EXPECT_EQ(mac[0], 9);
  EXPECT_EQ(getPortVlanTag(ports, 3, &tag), -1);
}

TEST(ReadParamInt, TakesTheLeadingNumberOfAReadThatSucceeded) {
  testing::TableParams params;
  params.set(1123, 0, 1, 0, "64");
  // Reading stops at the comma and gives 46, while the text without a leading number below gives 0
  // and still counts as a success.
  params.set(1121, 0, 0, 0, "46,x");
  params.set(1047, 0, 0, 0, "none");
  params.fail(1126);
  long v = -5;
  EXPECT_EQ(readParamInt(params, 1123, 0, 1, 0, &v), 0);
  EXPECT_EQ(v, 64);
  EXPECT_EQ(readParamInt(params, 1121, 0, 0, 0, &v), 0);
  EXPECT_EQ(v, 46);
  EXPECT_EQ(readParamInt(params, 1047, 0, 0, 0, &v), 0);
  EXPECT_EQ(v, 0);
  // Set again so that the two failing reads can be seen to leave v alone.
  v = -5;
  EXPECT_EQ(readParamInt(params, 1126, 0, 0, 0, &v), -1);
  EXPECT_EQ(readParamInt(params, 1123, 0, 0, 0, &v), -1);  // another row than the one set
  EXPECT_EQ(v, -5);
}

}  // namespace
}  // namespace ntp
