#include "probe/engine_ops.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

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

// The IPv4 builds' records take the grandmaster's address from its text: only the bytes the
// address length names, and 0 for a text that is no IPv4 address.
TEST(ProbeEngineRecord, GrandmasterAddressTextBecomesTheRecordsIpv4Address) {
  struct Case {
    const char* text;
    std::uint16_t length;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"192.0.2.1", 9, 0xC0000201},
      {"224.0.1.129", 11, 0xE0000181},
      {"192.0.2.100", 9, 0xC0000201},
      {"255.255.255.255", 15, 0xFFFFFFFF},
      {"gm.example", 10, 0},
      {"1111111111111111", 16, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PTP2_GmSignalingDS_T gm;
    PTP2_GmSignalingDS_T_init(&gm);
    gm.address.networkProtocol = 1;
    gm.address.addressLength = c.length;
    std::memcpy(gm.address.address, c.text, std::strlen(c.text));
    EXPECT_EQ(ProbeEngineOps::engineRecord(gm).ipv4Address, c.address);
  }
}

// The IPv6 build's records take the grandmaster's 16 address bytes as they are, whatever they
// read as text, and no IPv4 address; the offsets the engine gave come back with the record.
TEST(ProbeEngineRecord, Ipv6GrandmasterBytesBecomeTheRecordsIpv6Address) {
  PTP2_GmSignalingDS_T gm;
  PTP2_GmSignalingDS_T_init(&gm);
  // fd00:1::100, whose first bytes are no address text.
  const std::array<std::uint8_t, 16> address = {0xFD, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
  gm.address.networkProtocol = 2;
  gm.address.addressLength = 16;
  std::memcpy(gm.address.address, address.data(), address.size());
  gm.clientRamOffset = 0x40;
  gm.schedulerOffset = 0x80;
  gm.hashRecordOffset = 0xC0;
  const probeengine::GrandmasterEngineRecord r = ProbeEngineOps::engineRecord(gm);
  EXPECT_EQ(r.ipv6Address, address);
  EXPECT_EQ(r.ipv4Address, 0u);
  EXPECT_EQ(r.clientRamOffset, 0x40u);
  EXPECT_EQ(r.schedulerOffset, 0x80u);
  EXPECT_EQ(r.hashRecordOffset, 0xC0u);
  // Text that reads as an IPv4 address in a UDP/IPv6 record stays bytes.
  std::memcpy(gm.address.address, "192.0.2.1\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(ProbeEngineOps::engineRecord(gm).ipv4Address, 0u);
}

}  // namespace
}  // namespace probe
