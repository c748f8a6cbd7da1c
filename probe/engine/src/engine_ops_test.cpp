#include "probe/engine_ops.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "probe_test_support.h"

namespace probe {
namespace {

// The probe's engine with the packet engine of the FPGA model.
struct ProbeOnEngineModel : probeengine::test::ProbeEngineTest {
  void SetUp() override {
    ProbeEngineTest::SetUp();
    initAndStart();
    ops = std::make_unique<ProbeEngineOps>(*control_, *build_, cache);
    deps = std::make_unique<ProbeEnv>(
        ProbeEnv{*ops, fake.measurement, fake.report, fake.net, fake.stack, fake.flags, fake.clock});
    api = std::make_unique<ProbeApi>(*deps, messaging);
    PTP2_Api_start(api.get(), 1);
    PTP2_Api_enablePort(api.get(), 1);
    PTP2_Api_setLinkState(api.get(), 1, 1);
    PTP2_Api_processEvents(api.get());
    port = PTP2_Env_T_getPort(&api->env, 1);
    port->gm.mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
  }
  void TearDown() override {
    api.reset();
    ProbeEngineTest::TearDown();
  }

  testing::FakeProbeEnv fake;
  probeengine::TxTimestampCache cache;
  // The engine's control exists from SetUp on.
  std::unique_ptr<ProbeEngineOps> ops;
  std::unique_ptr<ProbeEnv> deps;
  testing::RecordingMessaging messaging;
  std::unique_ptr<ProbeApi> api;
  PTP2_Port_T* port = nullptr;
};

TEST_F(ProbeOnEngineModel, ADelayRespRequestMakesTheEngineSendDelayReqToTheGrandmaster) {
  PTP2_Port_T_requestUnicast(port, PTP2_MSG_DELAY_RESP, -3, 30, 1);
  EXPECT_EQ(port->timers[kTimerDelayRespLease].timeout, 2000u);
  EXPECT_EQ(port->timers[kTimerDelayRespLease].running, 1);
  ASSERT_EQ(port->gm.clientRamOffset, 64u);
  ASSERT_EQ(port->gm.schedulerOffset, 8u);
  // The client record is valid and holds the grandmaster's MAC; the scheduler entry sends at -3.
  EXPECT_EQ(words(0x40040, 4), (std::vector<std::uint32_t>{0x80000000, 0, 0x00000200, 0x0100}));
  EXPECT_EQ(words(0x30008, 1), (std::vector<std::uint32_t>{0x800001FD}));

  PTP2_Port_T_cancelUnicast(port, PTP2_MSG_DELAY_RESP);
  EXPECT_EQ(port->gm.schedulerOffset, 0u);
  EXPECT_EQ(words(0x30008, 1)[0] & 0x80000000u, 0u);
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace probe
