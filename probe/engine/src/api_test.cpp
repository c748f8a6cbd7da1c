/*
 * Exercises the PTP2_Api_* calls and injectCommandLine against a fake environment, checking both
 * the answers and the state they leave behind. The fixture supplies the api object, env(), port()
 * and a fake platform whose recorded calls and wake counts the tests read. While the engine runs,
 * a setter that answers 1 has only been accepted, so its effect is checked after process(). Two
 * tests go from start(false) to PTP2_Api_enablePort to see the stopped and the running behaviour
 * on one object.
 */
#include "probe/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine_fixture.h"

namespace probe {
namespace {

using testing::EngineFixture;

TEST_F(EngineFixture, BeforeStartEveryCallButSetDomainAnswersZero) {
  ProbeApi* a = api.get();
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  PortAddress address{};
  const std::uint8_t id[8] = {};
  // The lambdas keep the calls from running while the table is built; the loop then makes them one
  // at a time and can name the one that fails.
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"processEvents", [&] { return PTP2_Api_processEvents(a); }},
      {"isRunning", [&] { return PTP2_Api_isRunning(a); }},
      {"enablePort", [&] { return PTP2_Api_enablePort(a, 1); }},
      {"setPortEnabled", [&] { return PTP2_Api_setPortEnabled(a, 1, 1); }},
      {"isPortEnabled", [&] { return PTP2_Api_isPortEnabled(a, 1, &u8); }},
      {"setLinkState", [&] { return PTP2_Api_setLinkState(a, 1, 1); }},
      {"setDithering", [&] { return PTP2_Api_setDithering(a, 1); }},
      {"getDithering", [&] { return PTP2_Api_getDithering(a, &u8); }},
      {"getPriority1", [&] { return PTP2_Api_getPriority1(a, &u8); }},
      {"setPriority1", [&] { return PTP2_Api_setPriority1(a, 1); }},
      {"setSlaveOnly", [&] { return PTP2_Api_setSlaveOnly(a, 1); }},
      {"getClockQuality", [&] { return PTP2_Api_getClockQuality(a, &u8, &u8, &u16); }},
      {"getAnnounceInterval", [&] { return PTP2_Api_getAnnounceInterval(a, 1, &i8); }},
      {"setSyncInterval", [&] { return PTP2_Api_setSyncInterval(a, 1, 0); }},
      {"setDelayAsym", [&] { return PTP2_Api_setDelayAsym(a, 1, 5); }},
      {"getDelayAsym", [&] { return PTP2_Api_getDelayAsym(a, 1, &i32); }},
      {"saveNvm", [&] { return PTP2_Api_saveNvm(a); }},
      {"setUnicastMaster", [&] { return PTP2_Api_setUnicastMaster(a, 1, id, address); }},
      {"requestUnicast", [&] { return PTP2_Api_requestUnicast(a, 1, 0, -4, 30); }},
      {"cancelUnicast", [&] { return PTP2_Api_cancelUnicast(a, 1, 0); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), 0) << name;
  }
  // The exception answers 1, and the domain is in defaultDS without a process() in between.
  EXPECT_EQ(PTP2_Api_setDomain(a, 44), 1);
  EXPECT_EQ(env().defaultDS.domainNumber, 44);
}

TEST_F(EngineFixture, SettersApplyAtOnceWhileStoppedAndThroughTheDispatcherWhileRunning) {
  start(false);
  EXPECT_EQ(PTP2_Api_setPriority1(api.get(), 7), 1);
  EXPECT_EQ(env().defaultDS.priority1, 7);
  // Unlike the priority, dithering is refused while stopped, and the empty call list shows that
  // nothing reached the fake engine.
  EXPECT_EQ(PTP2_Api_setDithering(api.get(), 1), 0);
  EXPECT_TRUE(fake.engine.calls.empty());

  PTP2_Api_enablePort(api.get(), 1);
  EXPECT_EQ(PTP2_Api_setPriority1(api.get(), 9), 1);
  // Still 7 although the setter answered 1: the 9 waits for process().
  EXPECT_EQ(env().defaultDS.priority1, 7);
  EXPECT_EQ(PTP2_Api_setDithering(api.get(), 1), 1);
  process();
  EXPECT_EQ(env().defaultDS.priority1, 9);
  EXPECT_EQ(fake.engine.calls, (std::vector<std::string>{"setDithering 1"}));
}

// The stored value has 16 fractional bits: -100 ns times 65536 is -6553600, and the getter turns
// that back into -100.
TEST_F(EngineFixture, DelayAsymIsKeptScaledAndReadBackInNanoseconds) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    api = std::make_unique<ProbeApi>(fake.env, messaging);
    start(running);
    EXPECT_EQ(PTP2_Api_setDelayAsym(api.get(), 1, -100), 1);
    process();
    EXPECT_EQ(port()->delayAsym, -6553600);
    std::int32_t ns = 0;
    EXPECT_EQ(PTP2_Api_getDelayAsym(api.get(), 1, &ns), 1);
    EXPECT_EQ(ns, -100);
  }
}

TEST_F(EngineFixture, OnlyPortOneExists) {
  start();
  std::int8_t interval = 0;
  EXPECT_EQ(PTP2_Api_getAnnounceInterval(api.get(), 2, &interval), 0);
  EXPECT_EQ(PTP2_Api_getAnnounceInterval(api.get(), 1, &interval), 1);
  EXPECT_EQ(interval, 1);
}

TEST_F(EngineFixture, CommandLinesAreQueuedOnlyWhileTheEngineRuns) {
  start(false);
  injectCommandLine(api.get(), "z", 1, 0);
  EXPECT_EQ(PTP2_EnvQueue_isEmpty(&env().queue), 1);
  // No wake and an empty queue mean the line was dropped, not held back for later. The single wake
  // expected further down therefore belongs to the second line alone.
  EXPECT_EQ(fake.flags.wakes, 0);

  PTP2_Api_enablePort(api.get(), 1);
  port()->gm.lostSyncEvents = 5;
  injectCommandLine(api.get(), "z", 1, 0);
  EXPECT_EQ(fake.flags.wakes, 1);
  process();
  EXPECT_EQ(port()->gm.lostSyncEvents, 0);
}

TEST_F(EngineFixture, TheGrandmasterRecordReachesThePort) {
  start();
  PortAddress address{};
  address.networkProtocol = 1;
  // The address travels as text here, and 11 is its length without a terminator.
  address.addressLength = 11;
  std::memcpy(address.address, "224.0.1.129", 11);
  const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  fake.net.vlanId = 100;
  fake.net.vlanPriority = 5;
  ASSERT_EQ(PTP2_Api_setUnicastMaster(api.get(), 1, id, address), 1);
  process();
  const PTP2_GmSignalingDS_T& gm = port()->gm;
  EXPECT_EQ(std::memcmp(gm.clockIdentity, id, 8), 0);
  EXPECT_EQ(std::memcmp(gm.address.address, "224.0.1.129", 11), 0);
  EXPECT_EQ(gm.mac, fake.net.mac);
  // The priority sits above bit 13 and the VLAN id below it: 5 * 8192 + 100 = 41060.
  EXPECT_EQ(gm.vlanTag, (5 << 13) | 100);
}

}  // namespace
}  // namespace probe
