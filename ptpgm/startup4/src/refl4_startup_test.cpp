// The IPv4 reflector's start-up: profiles 0, 3, 6 and 99 in Unicast addressing only, without the
// multicast intervals and without reading the extended mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ptpgm/ipv4_startup.h"
#include "ptpgm/testing/ipv4_startup_rig.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

// Stops the build if these tests are compiled with other traits, where profiles 1 and 2 would be
// accepted.
static_assert(BuildTraits::kReflector && BuildTraits::kIpVersion == 4);

using testing::Ipv4StartupRig;

// Each row checks the return value together with the printed line, so a refusal must also name the
// profile it refused.
TEST(Refl4Startup, ProfilesOfUnicastAddressingOnly) {
  const struct {
    const char* profile;
    int result;
    const char* trace;
  } cases[] = {
      {"0", 0, "PreParam: Addressing: Unicast"},
      {"3", 0, "PreParam: Addressing: Unicast"},
      {"6", 0, "PreParam: Addressing: Unicast"},
      {"99", 0, "PreParam: Addressing: Unicast"},
      {"1", -1, "PreParam: Error, incorrect ptp profile. Profile = 1\n"},
      {"2", -1, "PreParam: Error, incorrect ptp profile. Profile = 2\n"},
      {"4", -1, "PreParam: Error, incorrect ptp profile. Profile = 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Ipv4StartupRig r;
    r.shell.debug = 1;
    r.params.set(kParamProfile, c.profile);
    r.params.set(kParamDomain, c.profile == std::string("6") ? "44" : "4");
    // As a previous profile of Hybrid addressing left it.
    PTP2_ClockItf_T_setAddressingMode(2);
    ::testing::internal::CaptureStdout();
    // The result is kept and checked only after the capture has ended, so that a failure report
    // cannot end up in the captured text.
    const int result = r.startup->PreParam();
    std::fflush(stdout);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // A substring search, since other lines may be printed around the expected one; the full
    // output is shown on failure.
    EXPECT_NE(output.find(c.trace), std::string::npos) << output;
    EXPECT_EQ(r.params.reads(kParamExtendedMode), 0);
    EXPECT_EQ(r.params.reads(kParamMcastAnnounceIntv), 0);
    EXPECT_EQ(r.params.reads(kParamMcastSyncIntv), 0);
    EXPECT_EQ(r.params.reads(kParamMcastDelayIntv), 0);
    if (c.result == 0) {
      EXPECT_EQ(r.startup->state().addressingMode, kAddressingUnicast);
      // The mode was set to 2 before the call, so this passes only if PreParam really writes
      // Unicast and does not rely on what was there.
      EXPECT_EQ(PTP2_ClockItf_T_getAddressingMode(), kAddressingUnicast);
      EXPECT_EQ(r.shell.extendedMode, 0);
    } else {
      EXPECT_EQ(r.params.reads(Ipv4IfaceTable::kParamIpConfig), 0) << "the start-up stops at the profile";
    }
  }
}

}  // namespace
}  // namespace ptpgm
