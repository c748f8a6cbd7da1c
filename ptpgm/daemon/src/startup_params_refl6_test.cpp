// The reflector build's PreParam: its three reflector settings take the place of the
// reflector-mode test, which is always on, and the engine's extended mode is never read.
#include <gtest/gtest.h>

#include "platform/fpga.h"
#include "ptpgm/startup_params.h"
#include "ptpgm/testing/startup_rig.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

struct Rig : testing::StartupRig<IfaceTable, StartupParams> {
  Rig() {
    fake.fpga.handler = [](unsigned req, void* arg) {
      // This status matches a valid UTC offset with no leap second pending, so the leap-second
      // step of PreParam has nothing to announce.
      if (req == plat::fpga::kTimeStatus) {
        *static_cast<std::uint32_t*>(arg) = 0x20;
        return 0;
      }
      // Midnight UTC of the chosen day plus 37 leap seconds, as the hardware clock runs on the PTP
      // timescale.
      if (req == plat::fpga::kTimeOfDay) {
        *static_cast<plat::fpga::TimeOfDay*>(arg) = {1796601600u + 37u, 0};
        return 0;
      }
      return -1;
    };
    params.set(kParamReflectorAnnounceInterval, "-2");
    params.set(kParamReflectorSyncDelayInterval, "-6");
    params.set(kParamReflectorTimeout, "45");
    params.set(kParamMaxClients, "1500");
  }
};

TEST(ReflectorStartupTest, ReadsTheReflectorSettingsAndIsAlwaysAReflector) {
  const struct {
    const char* maxClients;
    // Under the client-limit test only the first case would give a reflector: 100 is not above
    // 500, and extended mode rules out the third.
    const char* extended;
  } cases[] = {{"1500", "0"}, {"100", "0"}, {"1500", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxClients << " clients, extended " << c.extended);
    Rig r;
    r.params.set(kParamMaxClients, c.maxClients);
    r.params.set(kParamExtendedMode, c.extended);
    // The stack's settings outlive a rig, so a 45 left by an earlier case would otherwise satisfy
    // the check below.
    PTP2_ClockItf_T_setReflectorTimeout(0);
    ASSERT_EQ(r.startup->PreParam(), 0);
    EXPECT_EQ(PTP2_ClockItf_T_getReflectorAnnounceInterval(), -2);
    EXPECT_EQ(PTP2_ClockItf_T_getReflectorSyncDelayInterval(), -6);
    EXPECT_EQ(PTP2_ClockItf_T_getReflectorTimeout(), 45);
    EXPECT_EQ(r.shell.reflectorMode, 1);
    EXPECT_EQ(r.shell.extendedMode, 0) << "the extended mode is never the reflector's";
  }
}

TEST(ReflectorStartupTest, TheExtendedModeIsNotRead) {
  Rig r;
  // A read of this parameter would now fail and stop the start, so a result of 0 proves that it is
  // skipped.
  r.params.fail(kParamExtendedMode);
  EXPECT_EQ(r.startup->PreParam(), 0);
  EXPECT_EQ(r.shell.extendedMode, 0);
}

TEST(ReflectorStartupTest, AMissingReflectorSettingStopsTheStart) {
  for (int id : {kParamReflectorAnnounceInterval, kParamReflectorSyncDelayInterval, kParamReflectorTimeout}) {
    SCOPED_TRACE(id);
    Rig r;
    // Settings read before the failing one are already in the stack: when the timeout fails, -2
    // and -6 have been stored.
    r.params.fail(id);
    EXPECT_EQ(r.startup->PreParam(), -1);
  }
}

}  // namespace
}  // namespace ptpgm
