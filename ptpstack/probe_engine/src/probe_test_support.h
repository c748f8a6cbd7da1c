// Fixture of the probe family's driver tests: the grandmaster driver's fixture (private card root
// with its FPGA model, a fresh driver on engine 0, the error lines logged) with the layer-2
// probe's build of one card (MAC 02:00:00:00:00:11, clock identity 02 00 00 FF FE 00 00 11,
// domain 4) and its engine control.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "probeengine/engine_control.h"
#include "probeengine/l2_probe.h"

namespace probeengine::test {

inline constexpr std::array<std::uint8_t, 6> kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
inline constexpr std::array<std::uint8_t, 8> kOwnIdentity = {0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x11};
inline constexpr std::uint8_t kDomain = 4;
// The engine's memory map as the driver's tests know it.
using ptpengine::test::kClientRam;
using ptpengine::test::kFilters;
using ptpengine::test::kScheduler;

class ProbeEngineTest : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    build_ = std::make_unique<L2ProbeBuild>(L2ProbeSources{
        .vlanMode = [this] { return vlan_; },
        .macAddress = [] { return kOwnMac; },
        .clockIdentity = [] { return kOwnIdentity; },
        .domainNumber = [] { return kDomain; },
    });
    control_ = std::make_unique<EngineControl>(*build_);
  }

  void initAndStart(std::uint16_t engine = 0, std::uint8_t vlan = 0, std::uint8_t enable = 1) {
    vlan_ = vlan;
    ASSERT_EQ(control_->packetEngineInit(engine, 0), 0);
    ASSERT_EQ(control_->packetEngineStart(enable, vlan, 0, 0), 0);
    model_->reset_counts();
    clearErrors();
  }

  // The grandmaster of the tests: MAC 02:00:00:00:01:00, Announce every 2 s, Sync every 62.5 ms,
  // Delay_Req every 125 ms.
  static GrandmasterEngineRecord grandmaster(std::uint16_t vlanTag = 0) {
    GrandmasterEngineRecord gm;
    gm.mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    gm.vlanTag = vlanTag;
    gm.logAnnounceInterval = 1;
    gm.logSyncInterval = -4;
    gm.logDelayRespInterval = -3;
    return gm;
  }

  std::vector<std::uint32_t> words(std::uint32_t address, std::size_t count) const {
    std::vector<std::uint32_t> w;
    for (std::size_t i = 0; i < count; ++i) {
      w.push_back(word(address + 4 * static_cast<std::uint32_t>(i)));
    }
    return w;
  }

  std::uint8_t vlan_ = 0;
  std::unique_ptr<L2ProbeBuild> build_;
  std::unique_ptr<EngineControl> control_;
};

// The words of a transmit-capture FIFO entry as the engine leaves them.
inline std::array<std::uint32_t, 6> captureEntry(std::uint16_t sequenceId, std::uint64_t seconds,
                                                 std::uint32_t nanoseconds) {
  return {0x01010000u | sequenceId,
          0x00020000u | static_cast<std::uint32_t>((seconds >> 32) & 0xFFFF),
          0x00030000u | static_cast<std::uint32_t>((seconds >> 16) & 0xFFFF),
          0x00040000u | static_cast<std::uint32_t>(seconds & 0xFFFF),
          0x00050000u | (nanoseconds >> 16),
          0x00060000u | (nanoseconds & 0xFFFF)};
}

}  // namespace probeengine::test
