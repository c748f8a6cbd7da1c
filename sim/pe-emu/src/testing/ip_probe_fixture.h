// The IP probes' side of the engine stand-in over engine memory that the probe family's driver
// programmed: the probe's build started on engine 0 of a private card, the grandmaster's
// Delay_Req programmed, and the emulator serving the engine's schedule at the test's times.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine_doubles.h"
#include "engine_test_support.h"
#include "peemu/emulator.h"
#include "probe_test_support.h"
#include "probeengine/engine_control.h"
#include "probeengine/ipv4_probe.h"
#include "probeengine/ipv6_probe.h"
#include "probeengine/tx_timestamps.h"

namespace peemu::testing {

inline constexpr std::int64_t kProbeStart = 1'700'000'000'000'000'000;
inline constexpr std::int64_t kProbePeriod = 125'000'000;  // Delay_Req interval -3

// An IP probe's build over the card of the probe family's driver tests, its grandmaster at MAC 02:00:00:00:01:00, and
// the emulator on its engine.
class IpProbeSideTest : public ptpengine::test::EngineTest {
 protected:
  virtual std::unique_ptr<probeengine::IpProbeBuild> makeBuild() = 0;
  virtual void putAddress(probeengine::GrandmasterEngineRecord& gm) const = 0;

  void SetUp() override {
    EngineTest::SetUp();
    build_ = makeBuild();
    control_ = std::make_unique<probeengine::EngineControl>(*build_);
  }

  // The engine started and the grandmaster's Delay_Req programmed; the emulator has seen the
  // entry.
  void start(std::uint16_t tag) {
    vlan_ = tag != 0 ? 1 : 0;
    ASSERT_EQ(control_->packetEngineInit(0, 0), 0);
    ASSERT_EQ(control_->packetEngineStart(1, vlan_, 0, 0), 0);
    gm_ = probeengine::GrandmasterEngineRecord{};
    gm_.mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    gm_.vlanTag = tag;
    gm_.logAnnounceInterval = 1;
    gm_.logSyncInterval = -4;
    gm_.logDelayRespInterval = -3;
    putAddress(gm_);
    ASSERT_EQ(probeengine::packetEngineClientProgram(*control_, *build_, gm_, probeengine::kMsgDelayReq, 0), 0);
    window_ = std::make_unique<ModelWindow>(*model_);
    tod_.now = kProbeStart;
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
    emu_->run_schedule();
  }

  void run(int periods) {
    for (int i = 0; i < periods; ++i) {
      tod_.now += kProbePeriod;
      emu_->run_schedule();
    }
  }

  // The transmit times of sequenceIds 0 to count - 1, as the driver drains them from the FIFO.
  void expectCapturedTimes(std::int32_t count) {
    probeengine::TxTimestampCache cache;
    EXPECT_EQ(cache.collectTxTimestamps(*control_), 0);
    for (std::int32_t seq = count - 1; seq >= 0; --seq) {
      std::uint32_t s = 0;
      std::uint32_t ns = 0;
      ASSERT_EQ(cache.getTxTimestamp(seq, &s, &ns), 0) << seq;
      const std::int64_t sent = kProbeStart + (seq + 1) * kProbePeriod;
      EXPECT_EQ(s, static_cast<std::uint32_t>(sent / 1'000'000'000));
      EXPECT_EQ(ns, static_cast<std::uint32_t>(sent % 1'000'000'000));
    }
  }

  std::uint8_t vlan_ = 0;
  probeengine::GrandmasterEngineRecord gm_;
  std::unique_ptr<probeengine::IpProbeBuild> build_;
  std::unique_ptr<probeengine::EngineControl> control_;
  FakeTod tod_;
  CaptureWire wire_;
  std::unique_ptr<ModelWindow> window_;
  std::unique_ptr<Emulator> emu_;
};

// The IPv4 probe of the card at 192.0.2.10 (DSCP byte 0xB8) with the grandmaster 192.0.2.1.
class Ipv4ProbeSideTest : public IpProbeSideTest {
 protected:
  std::unique_ptr<probeengine::IpProbeBuild> makeBuild() override {
    return std::make_unique<probeengine::Ipv4ProbeBuild>(probeengine::Ipv4ProbeSources{
        .vlanMode = [this] { return vlan_; },
        .macAddress = [] { return probeengine::test::kOwnMac; },
        .clockIdentity = [] { return probeengine::test::kOwnIdentity; },
        .domainNumber = [] { return probeengine::test::kDomain; },
        .dscp = [] { return std::uint8_t{0xB8}; },
        .ownAddress = [] { return std::string("192.0.2.10"); },
        .multicastMode = [this] { return multicast_; },
        .paddedFrames = [this] { return padded_; },
    });
  }
  void putAddress(probeengine::GrandmasterEngineRecord& gm) const override { gm.ipv4Address = 0xC0000201; }

  bool multicast_ = false;
  bool padded_ = false;
};

// The IPv6 probe of the card at 2001:db8::10 (DSCP byte 0xB8) with the grandmaster 2001:db8::1.
class Ipv6ProbeSideTest : public IpProbeSideTest {
 protected:
  std::unique_ptr<probeengine::IpProbeBuild> makeBuild() override {
    return std::make_unique<probeengine::Ipv6ProbeBuild>(probeengine::Ipv6ProbeSources{
        .vlanMode = [this] { return vlan_; },
        .macAddress = [] { return probeengine::test::kOwnMac; },
        .clockIdentity = [] { return probeengine::test::kOwnIdentity; },
        .domainNumber = [] { return probeengine::test::kDomain; },
        .dscp = [] { return std::uint8_t{0xB8}; },
        .ownAddress = [] { return std::string("2001:db8::10"); },
    });
  }
  void putAddress(probeengine::GrandmasterEngineRecord& gm) const override {
    gm.ipv6Address = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  }
};

}  // namespace peemu::testing
