#include "ptpengine/stack_sources.h"

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/templates.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/test_port.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

class StackSourcesTest : public EngineTest {
 protected:
  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
  ptp2::net::Udp6Transport transport_{ptp2::testing::kTestPortSlots};
  ptp2::net::PortItf port_{transport_, ptp2::testing::kTestReceivePacing};
  ptp2::StackBinding portBound_{{.port = &port_}};
};

// The values the stack holds reach the templates and the scheduler through the sources.
TEST_F(StackSourcesTest, StackValuesReachTheEngine) {
  const std::uint8_t identity[8] = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x07};
  PTP2_ClockItf_T_setClockIdentity(identity);
  PTP2_ClockItf_T_setDscp(0xB8);
  PTP2_ClockItf_T_setTwoStep(1);
  PTP2_PortItf_T_storeHopLimit(32);
  PTP2_PortItf_T_setVlanMode(1);
  PTP2_ClockItf_T_setReflectorAnnounceInterval(-2);
  PTP2_ClockItf_T_setReflectorSyncDelayInterval(-5);
  api_.domain = 44;
  useSources(stackEngineSources());

  EXPECT_EQ(engineReflectorIntervals().announce, -2);
  EXPECT_EQ(engineReflectorIntervals().syncDelay, -5);
  EXPECT_EQ(engineVlanMode(), 1);
  EXPECT_EQ(engineDomain(), 44);
  EXPECT_EQ(engineTwoStep(), 1);
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  ASSERT_EQ(writeSyncTemplate(), 0);
  // The tagged Sync image in page 1: traffic class, hop limit, domain and clock identity.
  const std::uint32_t image = 0x18000 + kTemplateSlotSync + 16;
  auto byteAt = [&](std::uint32_t offset) {
    const std::uint32_t w = word(image + 4 * (offset / 4));
    const std::uint16_t unit = static_cast<std::uint16_t>((offset / 2) % 2 == 0 ? w : w >> 16);
    return static_cast<std::uint8_t>(offset % 2 == 0 ? unit >> 8 : unit);
  };
  EXPECT_EQ(word(0x18000 + kTemplateSlotSync) & 0xFFFF, 0x8760u);
  EXPECT_EQ(byteAt(18), 0x6B);
  EXPECT_EQ(byteAt(19), 0x80);
  EXPECT_EQ(byteAt(25), 32);
  EXPECT_EQ(byteAt(70), 44);
  EXPECT_EQ(byteAt(93), 0x07);

  ASSERT_EQ(schedulerInit(), 0);
  PacketEngineClient c;
  c.clientRamOffset = 64;
  ASSERT_EQ(schedulerAddEntry(c, kMsgSync, 8), 0);
  EXPECT_EQ(word(0x30008) & kSchTwoStep, kSchTwoStep);
}

// A set whose daemon values the caller gives carries those, not the ones the hooks hold, and
// still takes interface 0's address and VLAN from the hooks.
TEST_F(StackSourcesTest, CallersDaemonValuesReplaceTheHooks) {
  api_.priority1 = 1;
  api_.priority2 = 2;
  api_.domain = 3;
  api_.syncCorrection = 4;
  api_.delayCorrection = 5;
  api_.ifaces[0].configured = true;
  api_.ifaces[0].ipv6[15] = 0x11;
  api_.ifaces[1].configured = true;
  api_.ifaces[1].ipv6[15] = 0x22;
  api_.ifaces[1].vlanId = 7;
  useSources(stackEngineSources());

  const TemplateValues v = engineTemplateValues(TemplateDaemonValues{
      .priority1 = 10, .priority2 = 20, .domain = 30, .syncCorrection = 40, .delayCorrection = 50});
  EXPECT_EQ(v.priority1, std::optional<std::uint8_t>(10));
  EXPECT_EQ(v.priority2, std::optional<std::uint8_t>(20));
  EXPECT_EQ(v.domain, std::optional<std::uint8_t>(30));
  EXPECT_EQ(v.syncCorrection, 40);
  EXPECT_EQ(v.delayCorrection, 50);
  ASSERT_TRUE(v.ownAddress.has_value());
  EXPECT_EQ((*v.ownAddress)[15], 0x11);
  ASSERT_TRUE(v.ptpAddress.has_value());
  EXPECT_EQ((*v.ptpAddress)[15], 0x22) << "the PTP interface's, for the reflector-set templates";
  ASSERT_TRUE(v.ptpVlan.has_value());
  EXPECT_EQ(v.ptpVlan->id, 7);

  // A caller whose protocol environment is not running gives none: the templates keep their bytes.
  const TemplateValues none = engineTemplateValues(TemplateDaemonValues{});
  EXPECT_FALSE(none.priority1.has_value());
  EXPECT_FALSE(none.domain.has_value());
}

}  // namespace
}  // namespace ptpengine::test
